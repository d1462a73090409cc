// Whether a game already has the dependencies a Modrinth version declares, judged from the
// program's own install records only (no files, no network): the same version, another version
// of the project, nothing, or something that cannot be judged. One records query per check,
// matched through indexes keyed by id text. Reads manager.db under its lock.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/app_error.hpp"
#include "records/dependency.hpp"
#include "storage/db/connection.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::install_dependencies {

inline constexpr std::size_t kMaxMatchesPerCheck = 4;
inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxDeclarations = 128;

inline constexpr std::string_view kMalformedRequestText = "游戏、替换项或依赖声明格式无效";
inline constexpr std::string_view kGameNotRegisteredText = "目标游戏未登记";
inline constexpr std::string_view kPendingTransactionText = "有待处理的文件事务，暂不能核对依赖";
inline constexpr std::string_view kReplacedVersionChangedText = "待替换的版本已变化，需重新选择";

// One index entry: how many qualifying records hit it and, for project and version entries, the
// first few of them by install id.
struct IndexEntry {
  std::uint64_t hits = 0;
  std::vector<records::DependencyMatch> matches;
};

struct RecordIndexes {
  std::unordered_map<std::string, IndexEntry> by_project;
  std::unordered_map<std::string, IndexEntry> by_version;
  std::unordered_map<std::string, IndexEntry> by_pair;  // project id, NUL, version id
};

// 1 to 128 bytes of UTF-8 without control characters: a game, install or artifact id of a request.
bool is_request_id(std::string_view text);
// 1 to 32 ASCII letters or digits.
bool is_source_id(std::string_view text);
// At most 128 declarations, each naming a project, a version or a file; ids are source ids; a
// file name is not blank, at most 255 bytes, not "." or "..", without "/", "\", ":" or control
// characters.
bool validate_dependency_declarations(std::span<const records::ModDependency> declarations);

// The game must be registered; with `check_pending` no file transaction may be applying, rolling
// back or failed in recovery. The caller holds the database lock.
Status check_dependency_scope(db::Connection& conn, std::string_view game_id, bool check_pending);

struct ExpectedOrigin {
  std::string project_id;
  std::string version_id;
};
// The replaced install must be a qualifying record with status "enabled" (and, with an expected
// origin, of the same project on another version). The caller holds the database lock.
Status check_replaced_install(db::Connection& conn, std::string_view game_id, const std::optional<std::string>& install_id,
                              const std::optional<ExpectedOrigin>& expected);

// One records query over the game's installs (leaving out `excluded`), indexed against the
// declarations, then one check per declaration in order. The caller holds the database lock.
Result<std::vector<records::DependencyCheck>> find_dependency_records(db::Connection& conn, std::string_view game_id,
                                                                      std::span<const records::ModDependency> declarations,
                                                                      const std::optional<std::string>& excluded,
                                                                      const std::stop_token& cancel);

records::DependencyCheck classify_dependency(const records::ModDependency& declaration, const RecordIndexes& indexes);

// The whole check: validation, then the scope, the replaced install and the records under the
// database lock. Shared by the command and the agent's tool.
Result<records::DependencyCheckResult> check_declared_dependencies(const db::ManagerDb& db,
                                                                   const records::CheckRequest& request,
                                                                   const std::stop_token& cancel);

}  // namespace vlm::install_dependencies
