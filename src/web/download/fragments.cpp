#include "web/download/fragments.hpp"

#include "core/json/record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/logging/logging.hpp"
#include "core/platform/fd_io.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/uuid.hpp"
#include "web/download/folder_checks.hpp"
#include "web/sources/reply_checks.hpp"

namespace vlm::download {
namespace {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void warn_cleanup_failed() {
  // Logged once where it is handled; the download's own outcome is what the caller sees.
  logging::log(logging::Level::Warn, "download", "未能清理未完成下载片段");
}

Result<std::uint64_t> fd_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_from_errno(errno, "fstat"));
  return static_cast<std::uint64_t>(st.st_size);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Removes `path` when it still is the file with `identity` (renamed aside first so that a file
// put in its place meanwhile is never removed).
void remove_if_same(const fs::path& folder, const fs::path& path, const platform::FileIdentity& identity) {
  const fs::path aside = folder / ("discard-" + util::new_uuid_v4());
  if (!safe_fs::move_path_no_replace(path.string(), aside.string(), identity)) {
    warn_cleanup_failed();
    return;
  }
  auto now = safe_fs::stat_path(aside.string());
  if (now && *now && **now == identity) {
    ::unlink(aside.c_str());
  } else {
    warn_cleanup_failed();
  }
}

// Removes a small side file (sidecar) after checking what is there is a plain file.
void remove_side_file(const fs::path& folder, const fs::path& path) {
  auto id = safe_fs::stat_path(path.string());
  if (!id || !*id) return;
  if (!stat_cache_file(path)) return;
  remove_if_same(folder, path, **id);
}

}  // namespace

std::string partial_meta_json(const PartialMeta& meta) { return json::write(meta); }

std::optional<PartialMeta> parse_partial_meta(std::string_view text) { return records::read_partial_meta(text); }

Result<Fragment> create_fragment(const fs::path& downloads_dir, const fs::path& folder, const std::string& fingerprint,
                                 const std::optional<std::string>& etag, std::optional<std::uint64_t> planned_size) {
  if (auto s = check_download_folder(downloads_dir, folder); !s) return fail(s.error());
  Fragment f;
  f.meta = PartialMeta{util::new_uuid_v4(), fingerprint, etag.value_or(""), planned_size};
  f.path = folder / (f.meta.id + ".part");
  auto fd = safe_fs::open_file_read_write(f.path.string(), true);
  if (!fd) return fail(fd.error());
  f.fd = std::move(*fd);
  const fs::path sidecar = folder / (f.meta.id + ".json");
  auto side = safe_fs::create_file_new(sidecar.string());
  if (!side) return fail(side.error());
  if (auto w = platform::write_all(side->get(), partial_meta_json(f.meta)); !w) return fail(w.error());
  if (::fsync(side->get()) != 0) return fail(AppError::io_from_errno(errno, "fsync " + sidecar.string()));
  return f;
}

Result<std::optional<Fragment>> resume_scan(const fs::path& folder, const std::string& fingerprint,
                                            std::uint64_t max_bytes) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return fail(AppError::io_from_errno(errno, "list " + folder.string()));
  std::vector<std::string> names;
  errno = 0;
  while (auto* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);
  if (errno != 0) return fail(AppError::io_from_errno(errno, "list " + folder.string()));

  std::optional<Fragment> best;
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (!util::is_uuid_text(stem)) continue;
    if (exists_no_follow(folder / (stem + ".rejected"))) continue;
    if (!exists_no_follow(folder / (stem + ".part"))) continue;
    auto side_st = stat_cache_file(folder / name);
    if (!side_st) return fail(side_st.error());
    if (static_cast<std::uint64_t>(side_st->st_size) > kMaxSidecarBytes) continue;
    auto side = safe_fs::open_file_read((folder / name).string());
    if (!side) return fail(side.error());
    std::string text;
    if (auto r = platform::read_up_to(side->get(), kMaxSidecarBytes + 1, text); !r) return fail(r.error());
    if (text.size() > kMaxSidecarBytes) continue;
    auto meta = parse_partial_meta(text);
    if (!meta || meta->fingerprint != fingerprint || meta->id != stem) continue;
    if (!sources::parse_strong_etag(meta->etag)) continue;
    const fs::path part = folder / (stem + ".part");
    auto part_st = stat_cache_file(part);
    if (!part_st) return fail(part_st.error());
    const auto length = static_cast<std::uint64_t>(part_st->st_size);
    if (length == 0 || (meta->total && length >= *meta->total) || length > max_bytes) continue;
    if (best && best->resume_offset >= length) continue;
    auto fd = safe_fs::open_file_read_write(part.string(), false);
    if (!fd) return fail(fd.error());
    const auto end = ::lseek(fd->get(), 0, SEEK_END);
    if (end < 0 || static_cast<std::uint64_t>(end) != length)
      return fail(AppError::denied("下载文件长度在续传扫描期间已变化"));
    best = Fragment{std::move(*meta), part, std::move(*fd), length};
  }
  return best;
}

bool validate_resumed_reply(const Fragment& fragment, const DownloadTarget& target, const http::ResponseHead& reply) {
  if (reply.status != 206) return false;
  const auto etag = sources::parse_strong_etag(reply.headers.first("etag"));
  if (!etag || *etag != fragment.meta.etag) return false;
  const auto range = sources::parse_content_range(reply.headers.first("content-range"));
  if (!range || range->end != range->total - 1 || range->start != fragment.resume_offset) return false;
  if (fragment.meta.total && *fragment.meta.total != range->total) return false;
  if (target.expected_size && *target.expected_size != range->total) return false;
  if (reply.content_length && *reply.content_length != range->total - range->start) return false;
  return true;
}

Status write_rejection_marker(const fs::path& downloads_dir, const fs::path& folder, const std::string& fragment_id,
                              std::string_view reason) {
  if (auto s = check_download_folder(downloads_dir, folder); !s) return s;
  const fs::path marker = folder / (fragment_id + ".rejected");
  auto fd = safe_fs::create_file_new(marker.string());
  if (!fd) return fail(fd.error());
  if (auto w = platform::write_all(fd->get(), reason); !w) return w;
  if (::fsync(fd->get()) != 0) return fail(AppError::io_from_errno(errno, "fsync " + marker.string()));
  return {};
}

void discard_fragment(const fs::path& downloads_dir, const fs::path& folder, Fragment& fragment) {
  if (!check_download_folder(downloads_dir, folder)) return;
  const platform::UniqueFd fd = std::move(fragment.fd);
  if (!exists_no_follow(fragment.path)) return;
  auto identity = safe_fs::query_handle_identity(fd.get());
  if (!identity) {
    warn_cleanup_failed();
    return;
  }
  remove_if_same(folder, fragment.path, *identity);
  remove_side_file(folder, folder / (fragment.meta.id + ".json"));
}

Status commit_download(const fs::path& folder, Fragment& fragment, const fs::path& final_path,
                       std::uint64_t verified_length) {
  const platform::UniqueFd fd = std::move(fragment.fd);  // closed in every case
  auto on_path = safe_fs::stat_path(fragment.path.string());
  if (!on_path) return fail(on_path.error());
  if (!*on_path) return fail(AppError::denied("下载片段已被移动或替换"));
  auto length = fd_length(fd.get());
  if (!length) return fail(length.error());
  auto identity = safe_fs::query_handle_identity(fd.get());
  if (!identity) return fail(identity.error());
  if (*length != verified_length) return fail(AppError::denied("验证后的下载文件长度已变化"));
  if (**on_path != *identity) return fail(AppError::denied("下载片段已被移动或替换"));
  if (auto moved = safe_fs::move_path_no_replace(fragment.path.string(), final_path.string(), *identity); !moved) {
    return moved;
  }
  // Tidy the folder: the committed fragment's sidecar, and leftovers no scan will ever resume
  // now that the file is here. Quarantined fragments and their markers stay for review.
  remove_side_file(folder, folder / (fragment.meta.id + ".json"));
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return {};
  std::vector<std::string> names;
  while (auto* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);
  for (const auto& name : names) {
    std::string stem;
    if (name.ends_with(".part")) stem = name.substr(0, name.size() - 5);
    if (name.ends_with(".json")) stem = name.substr(0, name.size() - 5);
    if (stem.empty() || !util::is_uuid_text(stem) || exists_no_follow(folder / (stem + ".rejected"))) continue;
    remove_side_file(folder, folder / name);
  }
  return {};
}

Status sync_fragment(const Fragment& fragment) {
  if (::fsync(fragment.fd.get()) != 0) return fail(AppError::io_from_errno(errno, "fsync " + fragment.path.string()));
  return {};
}

}  // namespace vlm::download
