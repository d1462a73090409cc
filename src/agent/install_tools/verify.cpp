// verify_install_files and check_modrinth_dependencies: two read-only tools of their own. The
// verification holds the file-transaction lock while it hashes the recorded files within the
// evidence budgets; the dependency check reads only the game's install records.
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/install_tools/arguments.hpp"
#include "agent/install_tools/bodies.hpp"
#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "games/registry/game_record.hpp"
#include "mods/install_dependencies/check.hpp"
#include "mods/install_dependencies/graph_review.hpp"
#include "mods/install_evidence/evidence.hpp"
#include "mods/installs/install_queries.hpp"
#include "records/dependency.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::agent {
namespace {

// Checks the arguments and the game's place in the workspace first, then does the reading. For a
// verification, verify_install_files validates the ids, takes the file lock, rules out pending
// transactions and installs that are not enabled, and only then collects evidence against a
// deadline. The preview and the execution each make the argument and workspace checks, because the
// state can change between them. The deadline comes from a clock that test builds can replace.
constexpr std::string_view kInvalidIdsText = "游戏或安装记录 ID 无效";
constexpr std::string_view kPendingVerifyTransactionText = "有待处理的文件事务，暂不能核验安装文件";
constexpr std::string_view kNoInstallTransactionText = "目标游戏没有此安装事务记录";
constexpr std::string_view kNotDeployedText = "安装记录不是完整部署状态";
constexpr std::string_view kVerifyFailedText = "核验安装文件失败";

// Guards verify_clock, which a test may replace while another thread reads it.
std::mutex clock_mutex;
// Empty means that the real steady clock is used.
std::function<std::chrono::steady_clock::time_point()> verify_clock;

// The replacement clock is called with clock_mutex held. It must not call verify_now or set the
// clock itself, because std::mutex cannot be locked twice by one thread.
std::chrono::steady_clock::time_point verify_now() {
  std::lock_guard lock(clock_mutex);
  return verify_clock ? verify_clock() : std::chrono::steady_clock::now();
}

Result<nlohmann::json> verify_install_files(const transaction::TransactionContext& ctx, const std::stop_token& cancel,
                                            const std::string& game_id, const std::string& install_id) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  if (!install_dependencies::is_request_id(game_id) || !install_dependencies::is_request_id(install_id)) {
    return fail(AppError::invalid(std::string(kInvalidIdsText)));
  }
  // Held until the function returns, so the transaction check, the status check and the hashing
  // all happen under one hold of the lock. Releasing it earlier would let files change between the
  // check and the hashing.
  auto files = storage_location::lock_global_state();
  // Asked again because waiting for the lock can take long, and the request may have been
  // cancelled meanwhile.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto game = games::load_registered_game_locked(ctx.db, game_id);
  if (!game) return fail(std::move(game.error()));
  {
    // Both queries run under one database guard and so judge the same state. The block ends the
    // guard before the evidence is collected, which keeps the database free during the hashing.
    auto guard = ctx.db.lock();
    auto pending = installs::unresolved_transaction_exists(guard.conn());
    if (!pending) return fail(std::move(pending.error()));
    // A pending transaction is reported before the install is looked up, so the caller gets this
    // conflict even when the install id is unknown.
    if (*pending) return fail(AppError::conflict(std::string(kPendingVerifyTransactionText)));
    // The install is sought by its id and the game's id together. No match is reported as not
    // found, while a match with a status other than "enabled" is a conflict.
    auto status = installs::linked_install_status(guard.conn(), install_id, game_id);
    if (!status) return fail(std::move(status.error()));
    if (!*status) return fail(AppError::not_found(std::string(kNoInstallTransactionText)));
    if (**status != "enabled") return fail(AppError::conflict(std::string(kNotDeployedText)));
  }
  auto evidence_context = install_evidence::new_evidence_context(ctx.db, *game, game_id);
  if (!evidence_context) return fail(std::move(evidence_context.error()));
  // The time limit starts here, after the lock has been obtained, so time spent waiting for it
  // does not shorten the collection.
  evidence_context->deadline = verify_now() + install_evidence::kEvidenceTimeLimit;
  evidence_context->cancel = cancel;
  auto evidence = install_dependencies::collect_install_evidence(*evidence_context, install_id, ctx.paths.data_root);
  if (!evidence) return fail(std::move(evidence.error()));
  // A cancellation that arrives during the collection discards the evidence, even if it was
  // returned as a success.
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return nlohmann::json{{"evidence", json::to_value(*evidence)}, {"gameId", game_id}, {"installId", install_id}};
}

}  // namespace

#ifdef VLM_TEST_BUILD
// Passing an empty function brings back the real clock.
void set_verify_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex);
  verify_clock = std::move(clock);
}
#endif

namespace install_tools_detail {

// Does no hashing: it proves that the arguments can be read and the game is allowed, then shows
// the arguments as they came.
Result<ToolPreview> preview_verify_tool(const nlohmann::json& arguments, const ToolContext& context,
                                        const transaction::TransactionContext& ctx) {
  auto args = read_install_target_args(arguments);
  if (!args) return fail(std::move(args.error()));
  if (auto ok = check_target_game_in_workspace(ctx.db, context, args->game_id); !ok) return fail(std::move(ok.error()));
  return ToolPreview{arguments, kReadOnlyEffect};
}

Result<nlohmann::json> execute_verify_tool(const nlohmann::json& arguments, const ToolContext& context,
                                           const transaction::TransactionContext& ctx) {
  auto args = read_install_target_args(arguments);
  if (!args) return fail(std::move(args.error()));
  if (auto ok = check_target_game_in_workspace(ctx.db, context, args->game_id); !ok) return fail(std::move(ok.error()));
  // A body that ends without a result tells no more than that the check did not finish.
  return run_guarded_as("verify_install", AppError::other(std::string(kVerifyFailedText)),
                        [&] { return verify_install_files(ctx, context.cancel, args->game_id, args->install_id); });
}

Result<nlohmann::json> check_dependencies_tool(const nlohmann::json& arguments, const ToolContext& context,
                                               const transaction::TransactionContext& ctx) {
  auto args = json::record_from_value<records::DependencyCheckArgs>(arguments);
  if (!args) return fail(std::move(args.error()));
  // The game id sits inside the parsed request, so the record must be read before the workspace
  // can be checked. The same request then goes to the dependency check, which keeps both steps on
  // one game.
  if (auto ok = check_target_game_in_workspace(ctx.db, context, args->request.game_id); !ok) {
    return fail(std::move(ok.error()));
  }
  auto report = install_dependencies::check_declared_dependencies(ctx.db, args->request, context.cancel);
  if (!report) return fail(std::move(report.error()));
  return json::to_value(*report);
}

}  // namespace install_tools_detail

}  // namespace vlm::agent
