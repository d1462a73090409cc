// The review of a downloaded Modrinth version's whole dependency graph against a Minecraft Java
// game: every edge of the graph is matched against the game's install records, and every install
// that a selected edge reaches exactly is backed by evidence that its files are still on disk and
// unchanged. Three stages: the scope (records under the database lock), the graph (through the
// given resolver, no lock held), the records and the evidence (under the file-transaction lock,
// taken by trying so that a wait stays cancellable). Reads only; changes no record and no file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/registry/game_record.hpp"
#include "mods/install_evidence/evidence.hpp"
#include "records/dependency.hpp"
#include "records/evidence.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::install_dependencies {

inline constexpr std::string_view kMalformedReviewText = "归档、目标游戏或待替换记录格式无效";
inline constexpr std::string_view kNoModrinthOriginText = "下载归档没有可核对的 Modrinth 项目及版本记录";
inline constexpr std::string_view kMinecraftJavaRequiredText = "Modrinth 传递依赖核对需要已确认 Minecraft Java 适配包的游戏";
inline constexpr std::string_view kScopeTaskFailedText = "读取依赖核对范围失败";
inline constexpr std::string_view kRecordsTaskFailedText = "读取依赖安装记录失败";

inline constexpr std::string_view kMinecraftJavaSlug = "minecraft-java";
inline constexpr std::string_view kModrinthSourceId = "modrinth";
// A stored file list longer than this is not read for evidence.
inline constexpr std::int64_t kMaxEvidenceFileListBytes = 524288;

// Resolves the dependency graph of one exact version; honours the token.
using GraphResolver =
    std::function<Result<records::DependencyGraph>(const records::DependencyGraphRequest&, std::stop_token)>;

// What a review reads besides its request.
struct ReviewEnvironment {
  db::ManagerDb db;
  // The program's data root: no recorded file inside it (or containing it) is judged.
  std::filesystem::path data_root;
};

// The Modrinth project and version of the reviewed download.
struct ReviewOrigin {
  std::string project_id;
  std::string version_id;
};

// The registered game, which must be bound to the Minecraft Java adapter (Unsupported otherwise).
// Takes the database lock for the one query.
Result<games::GameRecord> require_minecraft_java_game(const db::ManagerDb& db, std::string_view game_id);

// The first stage: the request's ids, the download's own Modrinth origin, the game, the scope
// (no pending file transaction) and the replaced install (enabled, same project, another
// version). Takes the database lock per step.
Result<ReviewOrigin> load_review_scope(const ReviewEnvironment& env, const records::GraphReviewRequest& request,
                                       const std::stop_token& cancel);

// The evidence for one install's recorded files, each judged at most once, within the context's
// budgets. Takes the database lock for the one read of the install row; hashes without it. The
// caller holds the file-transaction lock. Fails only when cancelled or when the database fails.
Result<records::FileEvidence> collect_install_evidence(install_evidence::EvidenceContext& ctx, std::string_view install_id,
                                                       const std::filesystem::path& data_root);

// The final stage for a resolved graph: takes the file-transaction lock (trying every 20 ms while
// it is held elsewhere, Cancelled once the token is raised), checks the game and the scope again,
// matches every edge against the records and collects the evidence of exactly recorded installs.
Result<records::GraphReviewResult> finish_graph_review(const ReviewEnvironment& env,
                                                       const records::GraphReviewRequest& request,
                                                       const ReviewOrigin& origin, records::DependencyGraph graph,
                                                       const std::stop_token& cancel);

// The whole review: the first stage, the graph through `resolver` (its errors as they come), the
// final stage. A stage that ends abnormally is the Other error of that stage.
Result<records::GraphReviewResult> review_dependency_graph(const ReviewEnvironment& env,
                                                           const records::GraphReviewRequest& request,
                                                           const GraphResolver& resolver, const std::stop_token& cancel);

}  // namespace vlm::install_dependencies
