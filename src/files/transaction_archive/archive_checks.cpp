/*
 * Decides whether archive entries of a plan may run, working on path text and never on the disk.
 * Entry names, compress sources and compress targets are each reduced to one last component and
 * tested, with the source check ending in the entry-name check. The plan-wide check turns paths
 * into component keys, gathers those the plan writes in ordered sets, then looks up each archive
 * entry's source and target for equal, enclosing and enclosed paths.
 */
#include "files/transaction_archive/archive_checks.hpp"

#include <filesystem>
#include <iterator>
#include <algorithm>
#include <set>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/utf8.hpp"
#include "files/archive/catalog.hpp"
#include "files/transaction/plan_ops.hpp"

namespace vlm::transaction_archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8Text = "归档条目名必须是 UTF-8";
constexpr std::string_view kSeparatorText = "归档条目名不能包含路径分隔符";
constexpr std::string_view kPlainFolderText = "压缩源必须是普通文件夹";
constexpr std::string_view kTargetExtensionText = "压缩目标必须以 .zip 或 .7z 结尾";
constexpr std::string_view kPlanTouchesArchiveText = "归档的源或目标不能同时被本计划修改";

// A plan path as a comparison key: its components in full Unicode lower case, so that names the
// game's case-insensitive view takes for one are one key, and an ancestor orders right before the
// paths inside it.
using PathKey = std::vector<std::string>;

// The root and the empty component of a trailing slash are skipped, so "/Game/Mods/" and
// "/game/mods" both become {"game", "mods"}.
PathKey path_key(std::string_view path) {
  PathKey key;
  for (const auto& component : fs::path(std::string(path))) {
    if (component.empty() || component == "/") continue;
    key.push_back(archive::lower_unicode(component.native()));
  }
  return key;
}

bool is_prefix(const PathKey& prefix, const PathKey& key) {
  return prefix.size() <= key.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Whether the set holds a path strictly inside `key`: the smallest key after it starts with it.
bool holds_inside(const std::set<PathKey>& set, const PathKey& key) {
  // Looking at one neighbour is enough because keys compare component by component: after {"a"}
  // comes {"a", "b"} and then {"a-b"}. As plain text "a-b" would sort before "a/b" and hide it.
  auto next = set.upper_bound(key);
  return next != set.end() && next->size() > key.size() && is_prefix(key, *next);
}

bool holds_proper_ancestor(const std::set<PathKey>& set, const PathKey& key) {
  PathKey prefix;
  // The bound leaves out the full key, so an equal path does not count as its own ancestor, and an
  // empty key runs no step.
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    prefix.push_back(key[i]);
    if (set.contains(prefix)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> validate_archive_entry_name(std::string_view name) {
  if (!util::is_valid_utf8(name)) return fail(AppError::invalid(std::string(kNotUtf8Text)));
  auto checked = paths::validate_relative_path_text({}, name);
  if (!checked) return fail(std::move(checked.error()));
  // The rules accept "a/b" as two components; an entry name must stand for exactly itself.
  if (std::distance(checked->begin(), checked->end()) != 1 || checked->native() != name) {
    return fail(AppError::denied(std::string(kSeparatorText)));
  }
  return std::string(name);
}

Result<std::string> compress_source_name(std::string_view source) {
  const fs::path path{std::string(source)};
  const std::string last = path.filename().native();
  // A trailing slash leaves an empty last component, so "/a/b/" is refused here just like "/" and
  // "..".
  if (last.empty() || last == "." || last == "..") return fail(AppError::invalid(std::string(kPlainFolderText)));
  return validate_archive_entry_name(last);
}

Result<std::string> check_compress_target_extension(std::string_view target) {
  const std::string last = fs::path(std::string(target)).filename().native();
  const auto dot = last.rfind('.');
  // A dot in first place does not start an extension: ".zip" is refused, while "Mod.v2.7Z" gives
  // "7z".
  if (dot == std::string::npos || dot == 0) return fail(AppError::invalid(std::string(kTargetExtensionText)));
  const std::string extension = util::ascii_lowercase(std::string_view(last).substr(dot + 1));
  if (extension == "7z" || extension == "zip") return extension;
  return fail(AppError::invalid(std::string(kTargetExtensionText)));
}

Status check_archive_op_conflicts(const std::vector<records::PlannedEntry>& entries) {
  bool any_archive = false;
  for (const auto& entry : entries) any_archive = any_archive || transaction::is_archive_op(entry.operation);
  if (!any_archive) return {};

  std::set<PathKey> written;
  std::set<PathKey> repeated;
  const auto add = [&](std::string_view path) {
    auto key = path_key(path);
    // The key is copied into the first set because it is still needed when the insert finds a
    // duplicate.
    if (!written.insert(key).second) repeated.insert(std::move(key));
  };
  for (const auto& entry : entries) {
    add(transaction::operation_target(entry.operation));
    // A move also changes the place it takes the file from. The source of an archive entry is not
    // added, so two entries may read the same one.
    if (const auto* move = std::get_if<records::MoveOp>(&entry.operation)) add(move->src);
  }

  for (const auto& entry : entries) {
    if (!transaction::is_archive_op(entry.operation)) continue;
    const PathKey source = path_key(*transaction::operation_source(entry.operation));
    const PathKey target = path_key(transaction::operation_target(entry.operation));
    // The archive entry's own target is in the set too, so packing "/a" into "/a/x.zip" is refused
    // as a write inside the source.
    const bool around_source = written.contains(source) || holds_proper_ancestor(written, source) ||
                               holds_inside(written, source);
    // Each target is already in `written` through its own entry, so testing that set for equality
    // would refuse every archive entry; `repeated` tells whether the path was added a second time.
    if (around_source || repeated.contains(target) || holds_proper_ancestor(written, target) ||
        holds_inside(written, target)) {
      return fail(AppError::conflict(std::string(kPlanTouchesArchiveText)));
    }
  }
  return {};
}

}  // namespace vlm::transaction_archive
