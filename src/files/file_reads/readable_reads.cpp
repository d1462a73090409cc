#include "files/file_reads/readable_reads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "files/file_reads/directory_entries.hpp"
#include "files/file_reads/text_page.hpp"

namespace vlm::file_reads {

namespace {

constexpr std::string_view kTextKeysOnDirectoryText = "文本分页参数不能用于目录";
// read_file reads one byte past what it shows, to know whether the file holds more.
constexpr std::size_t kPlainReadBytes = kMaxPageBytes + 1;

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(AppError::io_from_errno(errno, "read"));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Result<AgentPathRead> read_agent_path(const ReadablePathResolver& resolve, const AgentPathRequest& request,
                                      std::stop_token stop) {
  auto path = resolve(request.path);
  if (!path) return fail(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return fail(AppError::io_from_errno(errno, paths::display_path(*path)));

  if (S_ISDIR(st.st_mode)) {
    if (request.start_line || request.byte_offset || request.max_lines || request.max_bytes) {
      return fail(AppError::invalid(std::string(kTextKeysOnDirectoryText)));
    }
    auto listing = read_agent_directory_listing(*path, request.offset, request.limit, stop);
    if (!listing) return fail(listing.error());
    return AgentPathRead(std::move(*listing));
  }

  const auto text_keys = request.text_keys();
  if (auto ok = check_text_page_request(text_keys, request.offset || request.limit); !ok) return fail(ok.error());
  auto file = safe_fs::open_file_read(*path);
  if (!file) return fail(file.error());
  auto page = read_text_page(file->get(), text_keys, stop);
  if (!page) return fail(page.error());
  return AgentPathRead(std::move(*page));
}

Result<AgentDirectoryPage> read_dir_page(const ReadablePathResolver& resolve, const AgentDirectoryRequest& request,
                                         std::stop_token stop) {
  auto path = resolve(request.path);
  if (!path) return fail(path.error());
  return read_directory_info_page(*path, request.offset, request.limit, stop);
}

Result<TextFileLines> read_text_file_lines(const ReadablePathResolver& resolve, std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return fail(resolved.error());
  auto file = safe_fs::open_file_read(*resolved);
  if (!file) return fail(file.error());
  auto bytes = read_up_to(file->get(), kPlainReadBytes);
  if (!bytes) return fail(bytes.error());
  const std::string_view shown = std::string_view(*bytes).substr(0, kMaxPageBytes);
  if (auto ok = reject_nul_bytes(shown); !ok) return fail(ok.error());
  TextFileLines result;
  result.lines = split_text_lines(shown, 1, kMaxPageLines + 1);
  result.truncated = result.lines.size() > kMaxPageLines || bytes->size() > kMaxPageBytes;
  if (result.lines.size() > kMaxPageLines) result.lines.resize(kMaxPageLines);
  return result;
}

Result<std::vector<DirectoryEntryInfo>> list_readable_directory(const ReadablePathResolver& resolve, std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return fail(resolved.error());
  return list_directory_entries(*resolved, kMaxPageEntries);
}

}  // namespace vlm::file_reads
