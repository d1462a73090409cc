// Where a standalone skill lives in the data root and how its files are reached: every skill path
// passes one guard (inside the data root, no link on the way, not redirected), the skill folder
// holds exactly SKILL.md, and an installed skill is read as its exact text with its digest. Reads
// the disk only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "skills/records/deployment_record.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kSkillDocumentName = "SKILL.md";
inline constexpr std::string_view kSkillScratchFolder = "skill-scratch";
// "skill_" and 32 lower-case hexadecimal digits.
inline constexpr std::string_view kSkillOperationPrefix = "skill_";
// The cap of a bounded plain read (a trash manifest).
inline constexpr std::uint64_t kPlainReadCap = 65'536;

// The guard of every skill path: the data root is still itself; the path is absolute, inside the
// data root and without ".." (else PathEscape with the path); no existing prefix is a link (Denied
// "拒绝 Skill 路径中的符号链接"); its canonical form lies in the data root and equals it (Denied
// "Skill 路径已被重定向"). Components still missing are allowed.
Status check_skill_path(const storage_location::ManagedRoots& roots, const fs::path& path);

// skills/<name>/SKILL.md without any check; the text the skills rows store as location.
fs::path skill_md_place(const storage_location::ManagedRoots& roots, std::string_view name);

// The slug rules on `name`, then skills/<name>/SKILL.md through the guard.
Result<fs::path> skill_md_path(const storage_location::ManagedRoots& roots, std::string_view name);

// staging/skill-scratch/<operation id>/<name>/SKILL.md through the guard; Invalid
// "Skill 操作 ID 无效" for anything but "skill_" and 32 lower-case hexadecimal digits.
Result<fs::path> skill_scratch_path(const storage_location::ManagedRoots& roots, std::string_view operation_id,
                                    std::string_view name);

// A new operation id.
std::string new_skill_operation_id();

// The text of a plain file (no folder, no link: Invalid "Skill/适配文件须为普通文件"), with the
// guard before and after the read; `capped` limits it to kPlainReadCap bytes.
Result<std::string> check_import_file_plain(const storage_location::ManagedRoots& roots, const fs::path& path, bool capped);

// Whether the folder of a skill document is missing or empty. Invalid "Skill 目录被普通文件替换"
// when something else than a plain folder stands there.
Result<bool> skill_dir_vacant(const storage_location::ManagedRoots& roots, const fs::path& document);

// The installed skill of `name`: a plain folder (else Invalid "Skill 所在位置不是普通目录") that
// holds exactly SKILL.md (else Denied "Skill 目录含未声明资产；仅接受规定的声明文件"), its text
// parsed under the name.
Result<Content> read_installed_skill(const storage_location::ManagedRoots& roots, std::string_view name);

}  // namespace vlm::skills
