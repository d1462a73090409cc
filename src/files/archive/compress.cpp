/*
 * Packs one folder into a new archive by running 7-Zip as a child process. Both paths are
 * normalised and checked first, then the folder is walked to work out how much disk the job may
 * need, and nothing is written until that figure fits the space available at the output's parent.
 * 7-Zip then writes into a freshly named folder in that parent, and the finished archive is moved
 * from there to the output path. Identities recorded along the way let later steps notice a folder
 * that was swapped.
 */
#include "files/archive/compress.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/logging/logging.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"
#include "files/archive/catalog.hpp"
#include "files/archive/seven_zip.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

// A relative path is joined to the current directory, so the result depends on the process's
// working directory at the time of the call.
Result<fs::path> absolute_normalized_path(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return fail(AppError::io(ec.message()));
    absolute = here / path;
  }
  return paths::normalize_path_components(absolute);
}

// Looks only at the last component of the path. That is empty for a root or a path ending in a
// slash, and both are refused; the label merely names the offending argument in the message.
Result<std::string> compress_path_name(const fs::path& path, std::string_view label) {
  const std::string name = path.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) {
    return fail(AppError::invalid(fmt::format("{} 必须包含有效的 UTF-8 文件名", label)));
  }
  auto checked = paths::validate_relative_path_text({}, name);
  if (!checked) return fail(checked.error());
  // The name has to stay a single component, because the source's name becomes the top folder in
  // the archive and part of the 7-Zip argument.
  if (std::distance(checked->begin(), checked->end()) != 1) {
    return fail(AppError::invalid(fmt::format("{} 必须是普通路径名", label)));
  }
  return name;
}

Result<platform::FileIdentity> require_plain_directory(const fs::path& path) {
  auto identity = safe_fs::stat_path(path.string());
  if (!identity) return fail(identity.error());
  if (!*identity) return fail(AppError::denied("目录不存在或不是普通目录: " + paths::display_path(path)));
  // The listing is opened only to prove that the folder can be opened under the identity just
  // taken; its contents are not read here.
  auto listing = safe_fs::open_verified_dir_listing(path.string(), **identity);
  if (!listing) return fail(listing.error());
  return **identity;
}

// Returns the bytes that must be free: the file sizes, 2 percent of them as margin, 3 bytes per
// name byte plus 192 for each entry, and 65,536 on top. A folder "data" holding one file "a.bin"
// of 1,000,000 bytes gives 1,000,000 + 20,000 + (204 + 222) + 65,536 = 1,085,962.
Result<std::uint64_t> check_compress_budget(const fs::path& source, std::string_view name) {
  if (auto s = check_entry_path_depth(ArchiveEntry{std::string(name), 0, 0, true}); !s) return fail(s.error());
  std::uint64_t metadata = 3 * static_cast<std::uint64_t>(name.size()) + 192;
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
  if (ec) return fail(AppError::io(ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec.message()));
    ++count;
    if (count > kCompressMaxEntries) return fail(AppError::invalid("目录条目数量超过压缩预算"));
    // The status is taken without following links, so a link is judged as itself and refused, not
    // measured as its target.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(AppError::io(ec.message()));
    const bool is_dir = fs::is_directory(status);
    if (fs::is_symlink(status) || (!is_dir && !fs::is_regular_file(status))) {
      return fail(AppError::denied("事务快照包含链接或特殊文件"));
    }
    const std::string relative = it->path().lexically_relative(source).generic_string();
    if (!util::is_valid_utf8(relative)) return fail(AppError::invalid("事务快照包含非 UTF-8 路径名"));
    // Names are measured as they will stand in the archive, below the source folder's own name, so
    // the depth check and the metadata sum count that prefix too.
    const std::string entry_name = std::string(name) + "/" + normalize_entry_path(relative);
    std::uint64_t size = 0;
    if (!is_dir) {
      size = it->file_size(ec);
      if (ec) return fail(AppError::io(ec.message()));
    }
    if (auto s = check_entry_path_depth(ArchiveEntry{entry_name, size, 0, is_dir}); !s) return fail(s.error());
    if (__builtin_add_overflow(total, size, &total)) return fail(AppError::invalid("目录总大小溢出"));
    if (__builtin_add_overflow(metadata, 3 * static_cast<std::uint64_t>(entry_name.size()) + 192, &metadata) ||
        metadata > kCompressMetadataBudget) {
      return fail(AppError::invalid("目录条目元数据超过压缩预算"));
    }
  }
  const std::uint64_t margin = total / 50;
  std::uint64_t required = 0;
  // Each addition is checked, and the last comparison leaves room for the fixed 65,536 added in
  // the return, so the result cannot wrap.
  if (__builtin_add_overflow(total, margin, &required) || __builtin_add_overflow(required, metadata, &required) ||
      required > ~std::uint64_t{0} - 65'536) {
    return fail(AppError::invalid("压缩磁盘预算溢出"));
  }
  return required + 65'536;
}

namespace {

// The private folder beside the output, removed at the end while it is still ours.
struct OwnedStaging {
  std::string path;
  platform::FileIdentity identity;
  // Runs on every return after the folder was recorded, success included, when the archive has
  // already been moved out. A destructor cannot return a status, so a failed removal is only
  // logged.
  ~OwnedStaging() {
    if (path.empty()) return;
    if (auto s = safe_fs::remove_dir_tree_if_same(path, identity); !s) {
      logging::log(logging::Level::Warn, "vlm::archive", "could not clean owned staging",
                   {{"path", path}, {"error", s.error().debug()}});
    }
  }
};

}  // namespace

Status compress_with_7zip(const fs::path& source_in, const fs::path& output_in, std::string_view format,
                          std::stop_token cancel) {
  if (format != "zip" && format != "7z") return fail(AppError::invalid("压缩格式只能是 zip 或 7z"));
  auto source = absolute_normalized_path(source_in);
  if (!source) return fail(source.error());
  auto output = absolute_normalized_path(output_in);
  if (!output) return fail(output.error());
  auto name = compress_path_name(*source, "压缩快照目录");
  if (!name) return fail(name.error());
  if (auto out_name = compress_path_name(*output, "压缩输出"); !out_name) return fail(out_name.error());
  const fs::path parent = output->parent_path();
  if (parent.empty() || parent == *output) return fail(AppError::invalid("压缩输出必须有父目录"));
  // With the output inside the source, the staging folder made in the output's parent would lie
  // within the tree being packed, and 7-Zip would meet its own unfinished archive.
  if (paths::path_starts_with_components(*source, *output) || paths::path_starts_with_components(*output, *source)) {
    return fail(AppError::denied("压缩快照与输出路径不能重叠"));
  }
  auto source_identity = require_plain_directory(*source);
  if (!source_identity) return fail(source_identity.error());
  if (auto p = require_plain_directory(parent); !p) return fail(p.error());
  struct stat st {};
  if (::lstat(output->c_str(), &st) == 0) return fail(AppError::conflict("压缩输出对象已存在"));
  if (errno != ENOENT) return fail(AppError::io_from_errno(errno, "stat " + output->string()));
  // The identity is compared once more before the walk, so a source folder replaced during the
  // checks above is refused.
  auto again = safe_fs::stat_path(source->string());
  if (!again || !*again || **again != *source_identity) return fail(AppError::conflict("压缩快照目录已被替换"));
  auto required = check_compress_budget(*source, *name);
  if (!required) return fail(required.error());
  auto available = available_disk_budget(parent.string());
  if (!available) return fail(available.error());
  if (*available < *required) return fail(disk_space_error(*required, *available));

  // Staging lies in the output's parent, so the space measured above is the space 7-Zip fills.
  auto held = safe_fs::create_dir_existing_parent((parent / (".vlm-compress-" + util::new_uuid_v4())).string());
  if (!held) return fail(held.error());
  auto held_identity = safe_fs::held_directory_identity(*held);
  if (!held_identity) return fail(held_identity.error());
  OwnedStaging owned{held->path, held_identity->first};

  const fs::path archive = fs::path(held->path) / (format == "zip" ? "payload.zip" : "payload.7z");
  auto command = locate_7zip();
  if (!command) return fail(command.error());
  // 7-Zip runs in the source's parent and gets a relative name, so entries start at the folder's
  // own name and not at the filesystem root. The "--" and the "./" keep a name that begins with a
  // dash or an @ from being read as an option or a list file.
  command->working_dir = source->parent_path().string();
  command->args = {"a",         format == "zip" ? "-tzip" : "-t7z", "-mx=1", "-bd", "-y", "-r", "--", archive.string(),
                   "./" + *name};
  auto child = platform::spawn_child(*command);
  if (!child) return fail(child.error());
  platform::ChildWatch watch(*child, cancel, seven_zip_time_limit(*required));
  const auto outcome = watch.join();
  // Cancellation is tested first, so a caller that asked to stop gets that answer even if the
  // child also reported an error.
  if (outcome.stopped == platform::WatchStop::Cancelled) return fail(AppError::cancelled());
  if (outcome.error) return fail(*outcome.error);
  if (outcome.stopped == platform::WatchStop::TimedOut || !outcome.exit) {
    return fail(AppError::other("7-Zip 压缩失败: 运行超过时间限制，已停止"));
  }
  if (!outcome.exit->success()) return fail(AppError::other("7-Zip 压缩失败: " + outcome.exit->status_text()));

  {
    auto fd = safe_fs::open_file_read(archive.string());
    if (!fd) return fail(fd.error());
    auto identity = safe_fs::query_regular_file_identity(fd->get(), archive.string());
    if (!identity) return fail(identity.error());
    auto status = platform::query_fd_status(fd->get());
    if (!status) return fail(status.error());
    if (status->size == 0) return fail(AppError::unsafe_archive("7-Zip 生成了空归档"));
  }
  if (auto s = safe_fs::verify_held_directory(*held); !s) return s;
  auto archive_identity = safe_fs::stat_path(archive.string());
  if (!archive_identity) return fail(archive_identity.error());
  // The earlier lstat cannot exclude an object created at the output path while 7-Zip ran, so the
  // move itself must refuse to replace one.
  if (auto s = safe_fs::move_path_no_replace(archive.string(), output->string(), *archive_identity); !s) return s;
  return {};
}

}  // namespace vlm::archive
