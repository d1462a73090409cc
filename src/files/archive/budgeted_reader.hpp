// The only way a format reader touches an archive file: every byte read is charged against a
// re-read budget of four times the file plus 128 KiB, no read or seek passes the length the file
// had when the read began, and the caller's cancellation and the program's end are checked before
// each access.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "core/platform/unique_fd.hpp"
#include "files/archive/catalog.hpp"

namespace vlm::archive {

// 4 × length + 131,072, saturating.
std::uint64_t reread_budget_for(std::uint64_t length);

class BudgetedReader final : public ByteReader {
 public:
  // Borrows the descriptor.
  BudgetedReader(int fd, std::uint64_t length, std::stop_token cancel);
  // Owns the descriptor (the RAR pass reads its own handle of the private copy).
  BudgetedReader(platform::UniqueFd owned, std::uint64_t length, std::stop_token cancel);

  // One read of at most min(length − position, budget, request) bytes.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Status exact(std::span<std::uint8_t> buffer);
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  enum class From { Start, End, Current };
  Result<std::uint64_t> seek(From from, std::int64_t offset);

  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t budget() const { return budget_; }
  const std::stop_token& cancel() const { return cancel_; }
  // The caller cancelled, or the program's end was asked for.
  bool cancelled() const;
  int fd() const { return fd_; }

 private:
  Result<std::size_t> read_once(std::span<std::uint8_t> buffer);
  platform::UniqueFd owned_;
  int fd_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::uint64_t budget_;
  std::stop_token cancel_;
};

AppError offset_out_of_range_error();
AppError reread_budget_error();

}  // namespace vlm::archive
