// Where adapter packages live in the data root and how their files are reached: every package
// path is proven to lie in the data root with no link or redirected folder on the way, a package
// folder holds exactly adapter.json and SKILL.md, and the two texts travel with their digests.
// Also whether an external package may take a slug. Reads the disk; only check_slug_ownership and
// find_plugin_by_slug take the database lock, for their own statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/adapters/plugin_list.hpp"
#include "records/deployment.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::adapter_packages {

namespace fs = std::filesystem;

// The folder of the installed package of a slug: plugins/games/<slug>.
fs::path installed_package_dir(const storage_location::ManagedRoots& roots, std::string_view slug);

// The same path once proven safe: the data root is still itself; the path is absolute, inside the
// data root, without ".." (else PathEscape with the path); no existing prefix is a link (Denied
// "拒绝包路径符号链接: {prefix}"); its canonical form lies in the data root and equals it name for
// name (Denied "包路径已被重定向"). Missing trailing components are allowed.
Result<fs::path> resolve_package_path(const storage_location::ManagedRoots& roots, const fs::path& path);

// The slug rules, then the resolved installed package folder of the slug.
Result<fs::path> check_adapter_slug_for_install(const storage_location::ManagedRoots& roots, std::string_view slug);

// Whether an external package may take the slug: not a system skill name (Denied
// "系统 Skill slug 已保留，请使用新 slug"), and any plugins or skills row of it external (else
// Conflict "保留已有 {table} 来源，不接管: {slug}").
Status check_slug_ownership(const db::ManagerDb& db, std::string_view slug);

// The registry row of the slug, or NotFound "适配包: {slug}".
Result<adapters::PluginSummary> find_plugin_by_slug(const db::ManagerDb& db, std::string_view slug);

// A plain folder holding exactly adapter.json and SKILL.md. Invalid "包路径不是普通目录", Denied
// "声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件", Invalid "声明包必须恰好包含两个文件".
Status check_package_directory(const storage_location::ManagedRoots& roots, const fs::path& folder);

// The text of a package file read within `limit`, with its path resolved before and after.
Result<std::string> read_package_file_guarded(const storage_location::ManagedRoots& roots, const fs::path& path,
                                              std::optional<std::uint64_t> limit);

// The two texts of a checked package folder with their SHA-256 digests.
Result<records::Content> read_package_contents(const storage_location::ManagedRoots& roots, const fs::path& folder,
                                               std::optional<std::uint64_t> adapter_limit,
                                               std::optional<std::uint64_t> skill_limit);

}  // namespace vlm::adapter_packages
