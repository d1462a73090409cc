/*
 * Reviews a download's dependency graph against a game's install records. review_dependency_graph
 * first has load_review_scope turn the request into the download's project and version, then gives
 * these to the resolver, and finally passes the graph to finish_graph_review. The last stage
 * checks the scope again, because no lock spans the resolver call, then turns each edge into a
 * declaration and matches it with the records. Installs matched exactly go through
 * collect_install_evidence, which compares their files on disk. One evidence context serves the
 * whole review, so all its installs draw on the same file, byte and time budgets.
 */
#include "mods/install_dependencies/graph_review.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/logging/guarded.hpp"
#include "core/paths/paths.hpp"
#include "mods/install_dependencies/check.hpp"
#include "mods/installs/install_queries.hpp"
#include "records/install.hpp"
#include "storage/location/file_transaction_lock.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::install_dependencies {
namespace {

namespace fs = std::filesystem;

using records::FileEvidence;
using records::FileState;

constexpr std::size_t kSha256HexDigits = 64;

// A stage that ends abnormally (an exception escaping a library) is that stage's Other error, as
// a failed blocking task would be.
template <typename F>
auto run_stage(std::string_view failure_text, F&& body) -> decltype(body()) {
  return run_guarded_as("dependency review stage", AppError::other(std::string(failure_text)), std::forward<F>(body));
}

// Both letter cases pass, as the later digest comparison ignores ASCII case.
bool is_sha256_hex(std::string_view text) {
  return text.size() == kSha256HexDigits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A recorded path that names a place only after "." or ".." are resolved is not taken at its word.
bool has_dot_component(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == "." || part == ".."; });
}

// Evidence that judged nothing: no row, an empty or unreadable list, or a list over the cap.
FileEvidence unjudged_evidence(bool limit_reached) {
  FileEvidence evidence;
  evidence.status = records::EvidenceStatus::Unverified;
  evidence.limit_reached = limit_reached;
  return evidence;
}

// The file's state when it cannot be judged from its record alone; none when it is to be compared.
std::optional<FileState> unjudgeable_state(const records::InstalledFile& file, const fs::path& path,
                                           const fs::path& install_root, const fs::path& root, const fs::path& data_root,
                                           std::unordered_set<std::string>& seen) {
  // Dot components are refused before the prefix tests below, because a path such as
  // /g/mods/../../x begins with the components of /g yet leads outside it.
  if (!path.is_absolute() || has_dot_component(path)) return FileState::Unverified;
  if (!paths::path_starts_with_components_exact(install_root, path) ||
      !paths::path_starts_with_components_exact(root, path)) {
    return FileState::Unverified;
  }
  // The key is the recorded string, entered only once the path tests above have passed. When a
  // list names one path twice, the first entry goes on to be compared and the second is
  // Unverified, so a single file cannot count as two matches.
  if (!seen.insert(file.path).second) return FileState::Unverified;
  // Tested in both directions: the first call catches a file inside the data root, the second a
  // recorded path that is the data root itself or one of its parent folders.
  if (paths::path_starts_with_components_exact(data_root, path) ||
      paths::path_starts_with_components_exact(path, data_root)) {
    return FileState::Unverified;
  }
  // A malformed digest could never equal a computed one, so comparing it would report Modified.
  // Stopping here keeps a bad record from looking like a changed file.
  if (!is_sha256_hex(file.sha256)) return FileState::Unverified;
  return std::nullopt;
}

// Translates between two separate enums that share their state names. A new state in
// install_evidence needs a case here, or it falls through to Unverified.
FileState judged_state(install_evidence::FileState state) {
  switch (state) {
    case install_evidence::FileState::Matched: return FileState::Matched;
    case install_evidence::FileState::Modified: return FileState::Modified;
    case install_evidence::FileState::Missing: return FileState::Missing;
    case install_evidence::FileState::Unverified: return FileState::Unverified;
  }
  return FileState::Unverified;
}

// Issues name a file relative to its install root where the record places it there.
std::string issue_path(const fs::path& path, const fs::path& install_root) {
  // With install root /g/mc, the file /g/mc/mods/a.jar becomes "mods/a.jar". A path equal to the
  // install root is left out of this branch, since its relative form would be just "."; it is
  // reported in full, like paths outside the root.
  if (path.is_absolute() && !has_dot_component(path) && paths::path_starts_with_components_exact(install_root, path) &&
      !paths::path_components_equal(install_root, path)) {
    return path.lexically_relative(install_root).generic_string();
  }
  return path.native();
}

// The scope checks both stages run: the game registered, no file transaction pending, the
// replaced install still the enabled other version of the same project.
// The caller holds the database lock.
Status check_review_scope(db::Connection& conn, const records::GraphReviewRequest& request, const ReviewOrigin& origin) {
  if (auto s = check_dependency_scope(conn, request.game_id, true); !s) return s;
  return check_replaced_install(conn, request.game_id, request.replace_install_id,
                                ExpectedOrigin{origin.project_id, origin.version_id});
}

// One declaration per edge, in edge order: a selected edge stands for the version it selected and
// the project of that version's node (none when the graph has no such node).
std::vector<records::ModDependency> edge_declarations(const records::DependencyGraph& graph) {
  // Positions matter: finish_graph_review reads checks[i] as the answer for graph.edges[i], so no
  // edge may be skipped or reordered here. An edge without a selected version keeps its
  // declaration as it was.
  std::vector<records::ModDependency> declarations;
  declarations.reserve(graph.edges.size());
  for (const records::GraphEdge& edge : graph.edges) {
    records::ModDependency declaration = edge.declaration;
    if (edge.selected_version_id) {
      declaration.version_id = edge.selected_version_id;
      const auto node = std::ranges::find(graph.nodes, *edge.selected_version_id, &records::GraphNode::version_id);
      // The project id is overwritten even when no node is found. Keeping the declared project
      // would pair it with a selected version that the graph does not tie to it.
      declaration.project_id = node == graph.nodes.end() ? std::nullopt : std::optional<std::string>(node->project_id);
    }
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

}  // namespace

// Both callers run this before they lock the database themselves, since the load takes that lock
// on its own.
Result<games::GameRecord> require_minecraft_java_game(const db::ManagerDb& db, std::string_view game_id) {
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  if (game->adapter_slug != kMinecraftJavaSlug) return fail(AppError::unsupported(std::string(kMinecraftJavaRequiredText)));
  return std::move(*game);
}

Result<ReviewOrigin> load_review_scope(const ReviewEnvironment& env, const records::GraphReviewRequest& request,
                                       const std::stop_token& cancel) {
  // Checked before anything is read, so a malformed id costs no query. An absent
  // replace_install_id is valid and means that no install is being replaced.
  const bool valid = is_request_id(request.artifact_id) && is_request_id(request.game_id) &&
                     (!request.replace_install_id || is_request_id(*request.replace_install_id));
  if (!valid) return fail(AppError::invalid(std::string(kMalformedReviewText)));

  auto row = download_tasks::read_download_artifact(env.db, request.artifact_id);
  if (!row) return fail(std::move(row.error()));
  // A missing row, a row from another source and a receipt naming a different artifact give the
  // same error: in each case the row cannot vouch for a Modrinth project and version.
  if (!*row || (*row)->source_id != kModrinthSourceId || (*row)->receipt.artifact.id != request.artifact_id) {
    return fail(AppError::invalid(std::string(kNoModrinthOriginText)));
  }
  ReviewOrigin origin{(*row)->project_id, (*row)->version_id};

  if (auto game = require_minecraft_java_game(env.db, request.game_id); !game) return fail(std::move(game.error()));
  {
    auto locked = env.db.lock();
    if (auto s = check_review_scope(locked.conn(), request, origin); !s) return fail(std::move(s.error()));
  }
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  return origin;
}

Result<FileEvidence> collect_install_evidence(install_evidence::EvidenceContext& ctx, std::string_view install_id,
                                              const fs::path& data_root) {
  // The lambda confines the database lock to this one read. Parsing the list and hashing the files
  // happen after it is released.
  auto row = [&] {
    auto locked = ctx.db->lock();
    return installs::read_install_files_capped(locked.conn(), install_id, ctx.game_id, kMaxEvidenceFileListBytes);
  }();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return unjudged_evidence(false);
  // The row exists but its list was withheld by the size cap, so this counts as a limit reached,
  // unlike a missing row or a list that is unreadable or empty.
  if (!(*row)->files_json) return unjudged_evidence(true);
  auto files = records::read_installed_files(*(*row)->files_json);
  if (!files || files->empty()) return unjudged_evidence(false);

  records::FileEvidenceTally tally(files->size());
  // A row without an install root reads as an empty one.
  const std::optional<fs::path> install_root = (*row)->install_root.empty() ? std::nullopt
                                                                            : std::optional<fs::path>((*row)->install_root);
  // Takes the first root that contains the install root, in context order with the game's own root
  // first. With roots /g and /g/x, an install in /g/x/mods is judged below /g.
  const auto root_path = !install_root ? ctx.roots.end() : std::ranges::find_if(ctx.roots, [&](const std::string& root) {
    return paths::path_starts_with_components_exact(root, *install_root);
  });
  // Outside every root of the game nothing can be opened safely: every file stays unjudged.
  if (root_path == ctx.roots.end()) return tally.finish();
  // A failure to open is not returned. It stays in `root`, and the loop then gives Unverified to
  // files that would otherwise be compared, so an unreachable root does not make them look
  // missing.
  auto root = install_evidence::open_evidence_root(*root_path);

  std::unordered_set<std::string> seen;
  for (const records::InstalledFile& file : *files) {
    if (ctx.cancel && ctx.cancel->stop_requested()) return fail(AppError::cancelled());
    // The file budget spans installs: of 256, an install listing 200 files leaves 56, so a second
    // one listing 100 stops before its 57th. Files after the stop are not recorded one by one.
    if (ctx.remaining_files == 0 || std::chrono::steady_clock::now() >= ctx.deadline) {
      tally.stop_at_budget();
      break;
    }
    // Spent before the path is examined, so entries that turn out to be unjudgeable also use up
    // the file budget.
    --ctx.remaining_files;
    const fs::path path(file.path);
    auto state = unjudgeable_state(file, path, *install_root, *root_path, data_root, seen);
    if (!state && !root) state = FileState::Unverified;
    if (!state) {
      bool limit_reached = false;
      auto compared = install_evidence::compare_installed_file(ctx, *root, file, limit_reached);
      // The loop goes on after this. When the byte budget was too small for one file, a smaller
      // one later in the list may still fit; when the deadline passed, the test at the top of the
      // next turn ends the loop.
      if (limit_reached) tally.stop_at_budget();
      if (compared) {
        state = judged_state(*compared);
      } else if (compared.error().kind() == ErrorKind::Cancelled) {
        return fail(std::move(compared.error()));
      } else {
        // Only a "not found" error counts as Missing. Other failures, such as a denied open or a
        // path that is no regular file, say nothing about the content and do not end the run.
        state = compared.error().os_kind() == "not found" ? FileState::Missing : FileState::Unverified;
      }
    }
    tally.record(issue_path(path, *install_root), *state);
  }
  return tally.finish();
}

Result<records::GraphReviewResult> finish_graph_review(const ReviewEnvironment& env,
                                                       const records::GraphReviewRequest& request,
                                                       const ReviewOrigin& origin, records::DependencyGraph graph,
                                                       const std::stop_token& cancel) {
  // Held to the end, so that no apply, rollback or recovery changes the files while they are read.
  auto held = storage_location::lock_global_state(cancel);
  if (!held) return fail(std::move(held.error()));

  // The game may have been changed or removed while the graph was being resolved, so the first
  // stage's answer is not reused.
  auto game = require_minecraft_java_game(env.db, request.game_id);
  if (!game) return fail(std::move(game.error()));
  const std::vector<records::ModDependency> declarations = edge_declarations(graph);
  std::vector<records::DependencyCheck> checks;
  {
    // This block ends the database lock before any hashing; collect_install_evidence takes it
    // again briefly for each install.
    auto locked = env.db.lock();
    if (auto s = check_review_scope(locked.conn(), request, origin); !s) return fail(std::move(s.error()));
    auto found = find_dependency_records(locked.conn(), request.game_id, declarations, request.replace_install_id, cancel);
    if (!found) return fail(std::move(found.error()));
    checks = std::move(*found);
  }

  // Created after the waiting and matching are done, because its deadline starts running here. It
  // is shared by the installs below, so later ones may find the budgets already spent.
  auto ctx = install_evidence::new_evidence_context(env.db, *game, request.game_id);
  if (!ctx) return fail(std::move(ctx.error()));
  ctx->cancel = cancel;
  std::map<std::string, FileEvidence> evidence;
  // Bounds the index by the shorter list, as checks[i] and edges[i] are read together.
  const std::size_t judged = std::min(graph.edges.size(), checks.size());
  for (std::size_t i = 0; i < judged; ++i) {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    // Evidence is gathered only where one edge leads to one install without doubt. An exact status
    // with two matches is skipped, as neither install can be singled out.
    if (graph.edges[i].state != records::EdgeState::Selected ||
        checks[i].status != records::DependencyStatus::RecordedExact || checks[i].matches.size() != 1) {
      continue;
    }
    const std::string& install_id = checks[i].matches.front().install_id;
    // Several edges can reach the same install. Its first evidence is reused, which also avoids
    // spending the budgets on the same files twice.
    if (evidence.contains(install_id)) continue;
    auto record = collect_install_evidence(*ctx, install_id, env.data_root);
    if (!record) return fail(std::move(record.error()));
    evidence.emplace(install_id, std::move(*record));
  }
  if (cancel.stop_requested()) return fail(AppError::cancelled());

  // The graph and the checks are moved out only now, as the loop above still reads both.
  return records::GraphReviewResult{request.artifact_id, request.game_id,  request.replace_install_id, request.game_version,
                                    request.loader,      std::move(graph), std::move(checks),          std::move(evidence)};
}

Result<records::GraphReviewResult> review_dependency_graph(const ReviewEnvironment& env,
                                                           const records::GraphReviewRequest& request,
                                                           const GraphResolver& resolver, const std::stop_token& cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto origin = run_stage(kScopeTaskFailedText, [&] { return load_review_scope(env, request, cancel); });
  if (!origin) return fail(std::move(origin.error()));

  // The resolver is called outside run_stage, so the errors it returns are passed on unchanged.
  auto graph = resolver(records::DependencyGraphRequest{origin->project_id, origin->version_id, request.game_version,
                                                        request.loader, request.project_pins},
                        cancel);
  if (!graph) return fail(std::move(graph.error()));

  if (cancel.stop_requested()) return fail(AppError::cancelled());
  // The graph is moved out inside the body, so the body can run only once; a second call would
  // find a moved-from graph.
  return run_stage(kRecordsTaskFailedText,
                   [&] { return finish_graph_review(env, request, *origin, std::move(*graph), cancel); });
}

}  // namespace vlm::install_dependencies
