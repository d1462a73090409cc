/*
 * Checks adapter-package texts and turns them into values: a package is accepted only when the
 * expected slug, the manifest and the skill text pass together. File text comes from a read that
 * takes a snapshot of the open descriptor before and after, and refuses the text if the two
 * differ. The remaining functions work on records and texts already in memory. The first failing
 * check ends a call and its error is returned.
 */
#include "games/adapters/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/detail/text_read.hpp"
#include "games/adapters/skill_markdown.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::adapters {
namespace {

constexpr std::string_view kSlugMismatch = "adapter slug 与目录不一致";
constexpr std::string_view kOverLimit = "文本文件超过读取上限";
constexpr std::string_view kChangedWhileRead = "文本文件在读取期间改变";
constexpr std::string_view kBadCoverUrl = "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址";

struct SizeAndTime {
  std::uint64_t size = 0;
  struct timespec mtime {};
};

Result<SizeAndTime> size_and_time(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_from_errno(errno, "stat package file"));
  return SizeAndTime{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// Nanoseconds count too, since two writes can fall within the same second.
bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

Result<AdapterPackage> load_adapter_package(std::string_view slug, std::string_view adapter_json,
                                            std::string_view skill_markdown) {
  if (auto ok = validate_adapter_slug(slug); !ok) return fail(std::move(ok.error()));
  auto adapter = records::read_game_adapter(adapter_json);
  if (!adapter) return fail(std::move(adapter.error()));
  if (auto ok = validate_adapter_manifest(*adapter); !ok) return fail(std::move(ok.error()));
  // The manifest may be valid on its own and still belong to another folder, so its slug is
  // compared only after it has passed validation.
  if (adapter->slug != slug) return fail(AppError::invalid(std::string(kSlugMismatch)));
  auto skill = parse_skill_markdown(skill_markdown, slug);
  if (!skill) return fail(std::move(skill.error()));
  return AdapterPackage{std::move(*adapter), std::move(skill->name), std::move(skill->description),
                        std::string(skill_markdown)};
}

namespace detail {

Result<std::string> read_text_file_checked(std::string_view path, std::optional<std::uint64_t> limit,
                                           const std::function<void()>& before_read) {
  auto fd = safe_fs::open_file_read(path);
  if (!fd) return fail(std::move(fd.error()));
  // Only success matters here; the identity itself is dropped. The same check runs again after the
  // read.
  if (auto identity = safe_fs::query_regular_file_identity(fd->get(), path); !identity) {
    return fail(std::move(identity.error()));
  }
  // Size and time come from the descriptor, not the path, so they describe the very file being
  // read even if the path is replaced meanwhile.
  auto before = size_and_time(fd->get());
  if (!before) return fail(std::move(before.error()));
  // The limit is inclusive: with a limit of 100, a file of 100 bytes passes and one of 101 is
  // refused.
  if (limit && before->size > *limit) return fail(AppError::invalid(std::string(kOverLimit)));
  // Calling an empty std::function would throw, and read_adapter_text_file passes an empty one.
  if (before_read) before_read();

  // One byte more than the size, so a file that grew since the stat shows up as a longer read.
  std::string buffer(before->size + 1, '\0');
  // With a size of 10 the buffer holds 11 bytes: a grown file can fill all 11, while one cut to 4
  // ends at 4, and neither equals 10. An empty file gets a one-byte buffer and ends with a total
  // of 0.
  std::size_t total = 0;
  while (total < buffer.size()) {
    // pread may return fewer bytes than asked, so each round continues at offset total until the
    // buffer is full or the file ends.
    const ssize_t got = ::pread(fd->get(), buffer.data() + total, buffer.size() - total, static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read package file"));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }

  if (auto identity = safe_fs::query_regular_file_identity(fd->get(), path); !identity) {
    return fail(std::move(identity.error()));
  }
  auto after = size_and_time(fd->get());
  if (!after) return fail(std::move(after.error()));
  // The sizes and the byte count catch growth and truncation; the modification time is what can
  // reveal a rewrite of the same length.
  if (after->size != before->size || total != before->size || !same_time(after->mtime, before->mtime)) {
    return fail(AppError::conflict(std::string(kChangedWhileRead)));
  }
  // Drops the spare byte before the check; a zero byte is valid UTF-8 and would otherwise stay in
  // the text.
  buffer.resize(total);
  if (!util::is_valid_utf8(buffer)) return fail(AppError::io("stream did not contain valid UTF-8", "invalid_data"));
  return buffer;
}

}  // namespace detail

Result<std::string> read_adapter_text_file(std::string_view path, std::optional<std::uint64_t> limit) {
  return detail::read_text_file_checked(path, limit, {});
}

Result<bool> parse_adapter_json(const std::optional<std::string>& stored, const records::GameAdapter& adapter) {
  if (!stored) return false;
  auto parsed = records::read_game_adapter(*stored);
  if (!parsed) return fail(std::move(parsed.error()));
  // Both sides go through the same serializer, so the layout of the stored text cannot influence
  // the comparison.
  return records::serialize_game_adapter(*parsed) == records::serialize_game_adapter(adapter);
}

Result<std::optional<std::string>> validate_publication_cover_url(const records::GameAdapter& adapter) {
  if (!adapter.cover_url) return std::optional<std::string>{};
  if (!validate_https_url(*adapter.cover_url)) return fail(AppError::invalid(std::string(kBadCoverUrl)));
  return std::optional<std::string>{*adapter.cover_url};
}

records::PublicationFile make_publication_file(std::string_view name, std::string text) {
  records::PublicationFile file;
  file.name = std::string(name);
  // Size and hash must be taken before the text is moved into the record below.
  file.size = text.size();
  file.sha256 = util::hex_encode(util::sha256(text));
  file.text = std::move(text);
  return file;
}

}  // namespace vlm::adapters
