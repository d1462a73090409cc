#include "files/archive/budgeted_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/util/program_stop.hpp"

namespace vlm::archive {

std::uint64_t reread_budget_for(std::uint64_t length) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (length > (kMax - 131'072) / 4) return kMax;
  return 4 * length + 131'072;
}

AppError offset_out_of_range_error() { return AppError::io(std::string(kOffsetOutOfRange), "invalid input"); }
AppError reread_budget_error() { return AppError::io(std::string(kRereadBudgetSpent), "other"); }

namespace {
AppError unexpected_eof() { return AppError::io("unexpected end of file", "unexpected end of file"); }
}  // namespace

BudgetedReader::BudgetedReader(int fd, std::uint64_t length, std::stop_token cancel)
    : fd_(fd), length_(length), budget_(reread_budget_for(length)), cancel_(std::move(cancel)) {}

BudgetedReader::BudgetedReader(platform::UniqueFd owned, std::uint64_t length, std::stop_token cancel)
    : owned_(std::move(owned)),
      fd_(owned_.get()),
      length_(length),
      budget_(reread_budget_for(length)),
      cancel_(std::move(cancel)) {}

bool BudgetedReader::cancelled() const { return util::job_stopping(cancel_); }

Result<std::size_t> BudgetedReader::read_once(std::span<std::uint8_t> buffer) {
  const std::uint64_t want = std::min<std::uint64_t>(
      {length_ - position_, budget_, static_cast<std::uint64_t>(buffer.size())});
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), static_cast<std::size_t>(want), static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read archive"));
    }
    position_ += static_cast<std::uint64_t>(n);
    budget_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> BudgetedReader::read(std::span<std::uint8_t> buffer) {
  if (cancelled()) return fail(AppError::cancelled());
  if (buffer.empty() || position_ >= length_) return 0;
  if (budget_ == 0) return fail(reread_budget_error());
  return read_once(buffer);
}

Status BudgetedReader::exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (cancelled()) return fail(AppError::cancelled());
    if (position_ >= length_) return fail(unexpected_eof());
    if (budget_ == 0) return fail(reread_budget_error());
    auto n = read_once(buffer.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(unexpected_eof());
    done += *n;
  }
  return {};
}

Status BudgetedReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (cancelled()) return fail(AppError::cancelled());
  if (offset > length_) return fail(offset_out_of_range_error());
  position_ = offset;
  return exact(buffer);
}

Result<std::uint64_t> BudgetedReader::seek(From from, std::int64_t offset) {
  if (cancelled()) return fail(AppError::cancelled());
  const std::uint64_t base = from == From::Start ? 0 : from == From::End ? length_ : position_;
  std::uint64_t target = 0;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target)) return fail(offset_out_of_range_error());
  } else {
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return fail(offset_out_of_range_error());
    target = base - back;
  }
  if (target > length_) return fail(offset_out_of_range_error());
  position_ = target;
  return target;
}

}  // namespace vlm::archive
