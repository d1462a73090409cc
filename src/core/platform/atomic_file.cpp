#include "core/platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/platform/fd_io.hpp"
#include "core/platform/io_events.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::platform {

namespace {

constexpr std::size_t kTempSuffixBytes = 6;

Result<std::string> random_suffix() {
  std::array<std::uint8_t, kTempSuffixBytes> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return fail(AppError::io("no random name for a temporary file"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : random) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace

Status write_new_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(AppError::io_from_errno(errno, "create " + file.string()));
  note_io_change(IoChange::Create, AT_FDCWD, file.native());
  // The file is ours from the exclusive create on: a half-written one goes again, or a later
  // reader would take a torn file for a real one.
  auto written = write_all(fd.get(), bytes);
  if (written) note_io_change(IoChange::Write, fd.get(), {});
  if (written && ::fsync(fd.get()) != 0) written = fail(AppError::io_from_errno(errno, "flush " + file.string()));
  if (written) note_io_change(IoChange::FileFlush, fd.get(), {});
  if (written) written = close_checked(fd, file);
  if (!written && ::unlink(file.c_str()) == 0) note_io_change(IoChange::Remove, AT_FDCWD, file.native());
  return written;
}

Status replace_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  auto suffix = random_suffix();
  if (!suffix) return fail(std::move(suffix.error()));
  const auto temp = file.parent_path() / ("." + file.filename().string() + "." + *suffix);
  if (auto ok = write_new_file(temp, bytes, mode); !ok) return ok;
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    if (::unlink(temp.c_str()) == 0) note_io_change(IoChange::Remove, AT_FDCWD, temp.native());
    return fail(AppError::io_from_errno(err, "replace " + file.string()));
  }
  note_io_change(IoChange::Rename, AT_FDCWD, temp.native(), AT_FDCWD, file.native());
  // The new content is complete and flushed and now stands at the file's name, so the write has
  // happened: a failing flush of the folder entry must not turn that into a reported failure.
  UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && ::fsync(dir.get()) == 0) note_io_change(IoChange::FolderFlush, dir.get(), {});
  return {};
}

}  // namespace vlm::platform
