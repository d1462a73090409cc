// The review of a downloaded Modrinth version's dependency graph through the dispatcher, on a
// Minecraft Java game, its download and its installs seeded in the real manager.db and the
// installs' files on disk: the per-edge checks, the evidence of exactly recorded installs, the
// refusals, the wait for the file-transaction lock and the real graph walk on the sites' fake.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/json/record.hpp"
#include "core/util/digest.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/source_sites_fake.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A test seeds rows and files, puts a graph in place with resolve_to or lets the application's own
// resolver fetch one, sends the request through review and reads the JSON answer. The review
// refuses bad input first, then resolves the graph, and in its final stage takes the
// file-transaction lock to compare edges and files with the recorded installs. The resolver
// callback and the test body share asked_ and resolved_, which are therefore guarded by a mutex
// and made atomic. GraphReviewLock holds the lock itself, to stop a review between the resolved
// graph and its final stage.
constexpr std::string_view kOperationId = "0b9e7c3a-5d2f-4a61-8e47-3c1f2a9d6b80";

// Common ground for the reviews: a Minecraft game with a mods folder, a second game with another
// adapter, and the download art1. Its project ROOTP and version rootv are the root that the graphs
// built here start from.
class GraphReviewCommands : public DispatcherTest {
 protected:
  // The base set-up comes first because the rows go into the database of the application it
  // starts. The game root is canonical, so symbolic links in the temporary path can't make
  // recorded paths differ from resolved ones.
  void SetUp() override {
    DispatcherTest::SetUp();
    game_root_ = fs::canonical(dir_.path()) / "mc";
    fs::create_directories(game_root_ / "mods");
    exec(
        "INSERT INTO games (id,name,slug,root_path,adapter_slug,created_at,updated_at) "
        "VALUES ('mc','Minecraft','minecraft',?1,'minecraft-java','t','t')",
        {game_root_.string()});
    // This game exists for its adapter slug, which the refusal test needs; its folder is not
    // created here.
    exec(
        "INSERT INTO games (id,name,slug,root_path,adapter_slug,created_at,updated_at) "
        "VALUES ('sky','Other','other',?1,'skyrim-se','t','t')",
        {(dir_.path() / "sky").string()});
    artifact("art1", "modrinth", "ROOTP", "rootv");
  }

  AppState& state() { return *app_->try_state<AppState>(); }

  // The database lock is held until the helper returns, so it must not be called by a thread that
  // already holds it. A failed ASSERT_TRUE leaves this helper and not the calling test, so the
  // message includes the SQL to show which seed row is missing.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug() << "\n" << sql;
  }

  // The project and version columns are what link a download to the site. Id, path and file name
  // are stored both in columns and inside artifact_json and are built from the same values, so the
  // two copies agree. No jar is written at the path.
  void artifact(const std::string& id, const std::string& source, const std::string& project, const std::string& version) {
    const std::string path = (dir_.path() / "app" / "downloads" / (id + ".jar")).string();
    const json stored{{"id", id},
                      {"path", path},
                      {"filename", id + ".jar"},
                      {"size", 1},
                      {"sha256", std::string(64, 'a')},
                      {"sha512", std::string(128, 'b')},
                      {"integrity_verified", true},
                      {"requires_review", false},
                      {"auto_install_allowed", false},
                      {"warnings", json::array()}};
    exec(
        "INSERT INTO download_artifacts (id,path,filename,artifact_json,source_id,project_id,version_id,name,version,"
        "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,'Mod','1.0','t')",
        {id, path, id + ".jar", stored.dump(), source, project, version});
  }

  // A Modrinth install of the game whose files lie under `root` (relative to the game root unless
  // absolute) with the given contents, written to disk as recorded.
  void install(const std::string& id, const std::string& project, const std::string& version,
               const std::vector<std::pair<std::string, std::string>>& files, const fs::path& root = "mods") {
    // A relative root lands inside the game; an absolute one lets a test record an install whose
    // folder lies outside it.
    const fs::path install_root = root.is_absolute() ? root : game_root_ / root;
    json listed = json::array();
    for (const auto& [name, content] : files) {
      const fs::path path = install_root / name;
      vlm::testing::write_file(path, content);
      // Hash and size come from the same bytes that were just written, so an install counts as
      // unmodified until a test touches its files.
      listed.push_back(
          {{"path", path.string()}, {"sha256", util::sha256_hex_of_reader_range(content)}, {"size", content.size()}});
    }
    // The checks identify an install by this origin: projectId and versionId are compared with the
    // graph's edges, not the install's own id or name.
    const json metadata{
        {"downloadOrigin",
         {{"artifactId", "a_" + id}, {"sourceId", "modrinth"}, {"projectId", project}, {"versionId", version}}}};
    // Parameter ?1 fills both id and name. The game is fixed to mc, so an install seeded here
    // can't belong to the other game.
    exec(
        "INSERT INTO installs (id,game_id,name,source,status,install_root,files_json,metadata_json,installed_at,"
        "updated_at) VALUES (?1,'mc',?1,'modrinth','enabled',?2,?3,?4,'t','t')",
        {id, install_root.string(), listed.dump(), metadata.dump()});
  }

  // Puts a resolver in the state that answers `graph`, remembers what it was asked and honours
  // cancellation.
  void resolve_to(const json& graph) {
    // The graph is captured by value and outlives the call to resolve_to. The fixture is captured
    // as a pointer, so a review has to end before the fixture is destroyed.
    state().modrinth_graph = [this, graph](const records::DependencyGraphRequest& request,
                                           std::stop_token stop) -> Result<records::DependencyGraph> {
      {
        // The inner block releases the mutex before resolved_ is set. A test that sees resolved_
        // as true will therefore find the request already in asked_.
        std::lock_guard lock(asked_mutex_);
        asked_.push_back(json::parse(vlm::json::write(request)));
      }
      resolved_ = true;
      // The call is recorded even when a stop was requested, and then ends as cancelled instead of
      // returning a graph.
      if (stop.stop_requested()) return fail(AppError::cancelled());
      // The JSON goes through the same record reader type as a real graph, so a misspelt key or
      // state in a test surfaces as a JSON error in the answer and not as an odd check.
      auto read = vlm::json::from_value<records::DependencyGraph>(graph);
      if (!read) return fail(AppError::json(read.error().display()));
      return std::move(*read);
    };
  }

  // An absent project, version or selection is written as an explicit null instead of being left
  // out, so an edge has the same keys whatever the test passes. project and version are what the
  // dependency declared; selected is what the resolver picked.
  static json edge(const char* from, const char* type, std::optional<std::string> project,
                   std::optional<std::string> version, const char* edge_state, std::optional<std::string> selected) {
    return {{"from_version_id", from},
            {"declaration",
             {{"dependency_type", type},
              {"project_id", project ? json(*project) : json()},
              {"version_id", version ? json(*version) : json()},
              {"file_name", nullptr}}},
            {"state", edge_state},
            {"selected_version_id", selected ? json(*selected) : json()},
            {"candidates", json::array()}};
  }
  // The root is fixed to rootv, the version recorded for art1, and the graph is marked complete,
  // so tests vary just nodes and edges.
  static json graph_of(const json& nodes, const json& edges) {
    return {{"root_version_id", "rootv"}, {"complete", true}, {"truncated", false}, {"nodes", nodes}, {"edges", edges},
            {"issues", json::array()}};
  }
  static json node(const char* project, const char* version) {
    return {{"project_id", project}, {"version_id", version}, {"declarations_known", true}};
  }

  // The defaults form a request that is accepted as it stands, so a refusal case changes a single
  // thing. replaceInstallId is left out when not given, rather than sent as null.
  static json request(std::optional<std::string> replace = std::nullopt, const std::string& game = "mc",
                      const std::string& artifact_id = "art1") {
    json r{{"artifactId", artifact_id}, {"gameId", game}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}};
    if (replace) r["replaceInstallId"] = *replace;
    return r;
  }
  // The operation id travels beside the request, not inside it. Without one the review runs but
  // has no id to be cancelled by.
  Answer review(const json& req, std::optional<std::string_view> operation_id = std::nullopt) {
    json args{{"request", req}};
    if (operation_id) args["operationId"] = *operation_id;
    return call("review_modrinth_dependency_graph", args.dump());
  }
  // Returns the detail text when the error carries one and the bare key otherwise, so callers can
  // compare either kind with one string.
  static std::string refusal(const Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json;
    const json error = json::parse(answer.json);
    return error["args"].contains("detail") ? error["args"]["detail"].get<std::string>() : error.value("key", "");
  }

  fs::path game_root_;
  // Guards asked_, which the resolver fills while a command is running.
  std::mutex asked_mutex_;
  std::vector<json> asked_;
  // Atomic so that start_waiting_review can poll it without taking the mutex.
  std::atomic<bool> resolved_ = false;
};

// Five edges cover the outcomes side by side: two that reach the same install, one recorded at
// another version, one optional edge that was not followed and one whose selected version has no
// node.
TEST_F(GraphReviewCommands, ChecksEveryEdgeAndBacksEachExactlyRecordedInstallOnce) {
  install("i_lib", "LIBP", "libv", {{"lib.jar", "library bytes"}, {"lib-extra.jar", "more"}});
  install("i_api", "APIP", "apiold", {{"api.jar", "api"}});
  install("i_opt", "OPTP", "optv", {{"opt.jar", "optional"}});
  // Its root is no longer one of the game's roots.
  install("i_ghost", "GHOSTP", "ghostv", {{"g.jar", "g"}, {"h.jar", "h"}}, dir_.path() / "elsewhere");
  // The checks come back in the order of these edges, and the assertions on checks 0 to 4 rely on
  // that.
  resolve_to(graph_of(json::array({node("ROOTP", "rootv"), node("LIBP", "libv"), node("APIP", "apiv")}),
                      json::array({edge("rootv", "required", "LIBP", std::nullopt, "selected", "libv"),
                                   edge("apiv", "required", "LIBP", "libv", "selected", "libv"),
                                   edge("rootv", "required", "APIP", std::nullopt, "selected", "apiv"),
                                   edge("rootv", "optional", "OPTP", "optv", "not_followed", std::nullopt),
                                   // The selected version has no node: the records are matched by version alone.
                                   edge("libv", "required", "WRONGP", std::nullopt, "selected", "ghostv")})));

  json req = request();
  // The pin must reach the resolver unchanged, as project_pins in the request it is asked with.
  req["projectPins"] = {{"LIBP", "libv"}};
  const Answer answer = review(req);
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);

  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], (json{{"project_id", "ROOTP"},
                             {"version_id", "rootv"},
                             {"game_version", "1.20.1"},
                             {"loader", "fabric"},
                             {"project_pins", {{"LIBP", "libv"}}}}));
  std::vector<std::string> keys;
  // nlohmann::json sorts object keys, so the order in the answer's text can be seen only by
  // parsing it again as ordered_json.
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(answer.json);
  for (const auto& [key, value] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifactId", "gameId", "excludedInstallId", "gameVersion", "loader", "graph",
                                            "checks", "fileEvidence"}));
  // A find result of 0 means that the answer starts with this text. It also fixes the start of the
  // graph object, with root_version_id first, which the key list above doesn't cover.
  EXPECT_EQ(answer.json.find(R"({"artifactId":"art1","gameId":"mc","excludedInstallId":null,"gameVersion":"1.20.1",)"
                             R"("loader":"fabric","graph":{"root_version_id":"rootv")"),
            0u)
      << answer.json;

  const json& checks = result["checks"];
  ASSERT_EQ(checks.size(), 5u);
  // For APIP the graph selected apiv while the install is recorded as apiold, hence
  // different_version. OPTP counts as recorded_exact although its edge was not followed, because
  // the declaration itself names optv.
  const std::vector<std::pair<std::string, std::string>> expected = {{"recorded_exact", "i_lib"},
                                                                     {"recorded_exact", "i_lib"},
                                                                     {"different_version", "i_api"},
                                                                     {"recorded_exact", "i_opt"},
                                                                     {"recorded_exact", "i_ghost"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(checks[i]["status"], expected[i].first) << i;
    ASSERT_EQ(checks[i]["matches"].size(), 1u) << i;
    EXPECT_EQ(checks[i]["matches"][0]["installId"], expected[i].second) << i;
  }
  // A selected edge is checked as the version it selected and that version's project.
  EXPECT_EQ(checks[0]["dependency"],
            (json{{"dependency_type", "required"}, {"project_id", "LIBP"}, {"version_id", "libv"}, {"file_name", nullptr}}));
  EXPECT_EQ(checks[2]["dependency"]["version_id"], "apiv");
  // The edge declares WRONGP, but its selected version ghostv has no node to give a project. The
  // project is left null instead of being taken from the declaration, and the install is still
  // found by version.
  EXPECT_TRUE(checks[4]["dependency"]["project_id"].is_null());

  // Two edges reach i_lib, one record; the edge that was not followed collects none.
  const json& evidence = result["fileEvidence"];
  // Two of the four installs get evidence. i_api is recorded at another version and i_opt is
  // reached by an edge that was not followed, so the files of neither are examined.
  ASSERT_EQ(evidence.size(), 2u) << evidence.dump();
  // Keys are sorted here, and "i_ghost" comes before "i_lib" because g precedes l.
  EXPECT_EQ(evidence.begin().key(), "i_ghost");
  EXPECT_EQ(evidence["i_lib"], (json{{"status", "matched"},
                                     {"matched", 2},
                                     {"modified", 0},
                                     {"missing", 0},
                                     {"unverified", 0},
                                     {"limitReached", false},
                                     {"issues", json::array()}}));
  // Both files exist with the recorded bytes, yet they lie outside the game's roots. They are
  // counted as unverified, never as matched.
  EXPECT_EQ(evidence["i_ghost"]["status"], "unverified");
  EXPECT_EQ(evidence["i_ghost"]["unverified"], 2);
  EXPECT_EQ(evidence["i_ghost"]["matched"], 0);
}

// Three files, one for each fate, so the counts add up as 1 matched + 1 modified + 1 missing. A
// single deviating file is enough to turn the status away from matched.
TEST_F(GraphReviewCommands, AModifiedOrMissingFileMakesTheEvidenceAMismatch) {
  install("i_lib", "LIBP", "libv", {{"a.jar", "original"}, {"b.jar", "present"}, {"c.jar", "kept"}});
  // Both texts are eight bytes long, so a comparison of sizes would pass; the change shows up only
  // in the hash.
  vlm::testing::write_file(game_root_ / "mods" / "a.jar", "0riginal");  // same size, other bytes
  fs::remove(game_root_ / "mods" / "b.jar");
  resolve_to(graph_of(json::array({node("ROOTP", "rootv"), node("LIBP", "libv")}),
                      json::array({edge("rootv", "required", "LIBP", std::nullopt, "selected", "libv")})));

  const Answer answer = review(request());
  ASSERT_TRUE(answer.ok) << answer.json;
  // issues names the two deviating files and leaves out c.jar. Its paths are relative to the
  // install's root, "a.jar" and not the full path that was recorded.
  EXPECT_EQ(json::parse(answer.json)["fileEvidence"]["i_lib"],
            (json{{"status", "mismatch"},
                  {"matched", 1},
                  {"modified", 1},
                  {"missing", 1},
                  {"unverified", 0},
                  {"limitReached", false},
                  {"issues", {{{"path", "a.jar"}, {"state", "modified"}}, {{"path", "b.jar"}, {"state", "missing"}}}}}));
}

TEST_F(GraphReviewCommands, RefusesWhatCannotBeReviewedBeforeAskingForTheGraph) {
  // Project and version equal those of art1, so the source is the one thing that can cause the
  // refusal of this download.
  artifact("art_cf", "curseforge", "ROOTP", "rootv");
  // i_same already has the reviewed version rootv, so replacing it would change nothing; i_foreign
  // belongs to another project than the download. Both are refused with the text for a missing
  // install.
  install("i_same", "ROOTP", "rootv", {{"root.jar", "root"}});
  install("i_foreign", "OTHERP", "otherv", {{"o.jar", "o"}});
  resolve_to(graph_of(json::array({node("ROOTP", "rootv")}), json::array()));

  // The format cases sit at the edges: an empty artifact id, the control byte 0x7F in a game id
  // and a replace id of 129 bytes, one more than the limit of 128.
  const struct {
    const char* name;
    json request;
    std::string text;
  } cases[] = {
      {"another adapter", request(std::nullopt, "sky"), "Modrinth 传递依赖核对需要已确认 Minecraft Java 适配包的游戏"},
      {"replaced install on the reviewed version", request("i_same"), "待替换的版本已变化，需重新选择"},
      {"replaced install of another project", request("i_foreign"), "待替换的版本已变化，需重新选择"},
      {"replaced install missing", request("nope"), "待替换的版本已变化，需重新选择"},
      {"download from another site", request(std::nullopt, "mc", "art_cf"), "下载归档没有可核对的 Modrinth 项目及版本记录"},
      {"unknown download", request(std::nullopt, "mc", "art9"), "下载归档没有可核对的 Modrinth 项目及版本记录"},
      {"empty artifact id", request(std::nullopt, "mc", ""), "归档、目标游戏或待替换记录格式无效"},
      {"control character in the game id", request(std::nullopt, "m\x7f"), "归档、目标游戏或待替换记录格式无效"},
      {"replace id over 128 bytes", request(std::string(129, 'r')), "归档、目标游戏或待替换记录格式无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(review(c.request)), c.text) << c.name;

  // The request sent next is the default one, so the unfinished transaction alone explains its
  // refusal. The row stays in the table from here on, which is why it is added after the cases
  // above have run.
  exec("INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES ('t','files','applying','{}','t')");
  EXPECT_EQ(refusal(review(request())), "有待处理的文件事务，暂不能核对依赖");
  // The resolver was never called, so these refusals came before any graph was fetched.
  EXPECT_TRUE(asked_.empty());
  // Unknown keys of the request are refused.
  json extra = request();
  extra["dependencies"] = json::array();
  EXPECT_FALSE(review(extra).ok);
}

// i_old is the single record that fits the edge and would count as recorded_exact. Being the
// install to replace, it is left out, so the edge ends as not_recorded and no file evidence is
// gathered. Unlike i_same in the refusal test it has another version of the same project, which
// makes it a valid replacement.
TEST_F(GraphReviewCommands, TheReplacedInstallIsLeftOutOfTheChecks) {
  install("i_old", "ROOTP", "oldv", {{"root.jar", "old root"}});
  resolve_to(graph_of(json::array({node("ROOTP", "rootv")}),
                      json::array({edge("rootv", "required", "ROOTP", std::nullopt, "selected", "oldv")})));
  const Answer answer = review(request("i_old"));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  EXPECT_EQ(result["excludedInstallId"], "i_old");
  EXPECT_EQ(result["checks"][0]["status"], "not_recorded");
  EXPECT_EQ(result["fileEvidence"], json::object());
}

// Stops a review at a known point, with the graph resolved and the final stage waiting, so that
// cancelling and releasing can be tested without a race.
class GraphReviewLock : public GraphReviewCommands {
 protected:
  // Starts a review under the operation id while the test holds the file-transaction lock, and
  // waits until its graph was resolved, so that only the lock keeps it from finishing.
  void start_waiting_review(std::unique_lock<std::mutex>& held) {
    install("i_lib", "LIBP", "libv", {{"lib.jar", "lib"}});
    resolve_to(graph_of(json::array({node("ROOTP", "rootv"), node("LIBP", "libv")}),
                        json::array({edge("rootv", "required", "LIBP", std::nullopt, "selected", "libv")})));
    // Taken before the dispatch, otherwise the review could finish before the test looks. The lock
    // is handed out through the reference because it has to stay held after this helper returns,
    // and the calling test decides when to release it.
    held = storage_location::lock_global_state();
    json args{{"request", request()}, {"operationId", kOperationId}};
    // Dispatched with its own sink instead of through call, which returns an answer and so
    // couldn't return while the lock is held.
    ASSERT_TRUE(
        dispatch_command(*app_, DispatcherTest::request("review_modrinth_dependency_graph", args.dump()), answers_.sink()));
    // Polls at most 500 times with 10 ms between, about five seconds. The assertion after it tells
    // a graph that never came from a review that is waiting.
    for (int waited = 0; !resolved_ && waited < 500; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(resolved_);
    // Nothing signals that the review has reached the lock, so it gets 150 ms in which a version
    // that skipped the lock would have answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(answers_.snapshot().empty()) << "the final stage waits for the lock";
    // The id must be registered while the review waits, since cancelling finds the operation by
    // it.
    EXPECT_TRUE(state().dependency_checks->contains(kOperationId));
  }
  // A member and not a local of the helper, because the answer arrives after start_waiting_review
  // has returned.
  Answers answers_;
};

TEST_F(GraphReviewLock, ACancelEndsTheWaitForTheLockAndFreesTheId) {
  std::unique_lock<std::mutex> held;
  start_waiting_review(held);
  // The lock is still held by the test here, so this also shows that the cancel command itself
  // doesn't need it.
  EXPECT_EQ(call("cancel_modrinth_dependency_graph", json{{"operationId", kOperationId}}.dump()).json, "true");
  // Waiting before the unlock is the point of the test: the review can end only through the
  // cancel, not because the lock became free.
  const Answer ended = answers_.wait_first();
  held.unlock();
  ASSERT_FALSE(ended.ok);
  EXPECT_EQ(json::parse(ended.json)["key"], "error.cancelled") << ended.json;
  EXPECT_FALSE(state().dependency_checks->contains(kOperationId));
  // The id was dropped when the review ended, so a second cancel finds nothing and answers false
  // instead of failing.
  EXPECT_EQ(call("cancel_modrinth_dependency_graph", json{{"operationId", kOperationId}}.dump()).json, "false");
}

// The counterpart without a cancel: releasing the lock is enough for the waiting review to finish
// normally, and its id is dropped here as well.
TEST_F(GraphReviewLock, TheReviewFinishesOnceTheLockIsReleased) {
  std::unique_lock<std::mutex> held;
  start_waiting_review(held);
  held.unlock();
  const Answer done = answers_.wait_first();
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(json::parse(done.json)["fileEvidence"]["i_lib"]["status"], "matched");
  EXPECT_FALSE(state().dependency_checks->contains(kOperationId));
}

// resolve_to is not called, so the resolver set up by the application runs and its requests are
// answered by the fake site.
TEST_F(GraphReviewCommands, TheRealResolverWalksTheGraphOnTheModrinthFake) {
  vlm::testing::SourceSitesFake sites;
  sites.on("GET", "/v2/version/rootv",
           vlm::testing::SiteReply{200, "", R"({"id":"rootv","project_id":"ROOTP","game_versions":["1.20.1"],
             "loaders":["fabric"],"dependencies":[{"dependency_type":"required","version_id":"libv","project_id":"LIBP"}]})"});
  // libv declares no dependencies, so the walk ends here: two versions and one edge, which gives
  // the single check expected below.
  sites.on("GET", "/v2/version/libv",
           vlm::testing::SiteReply{200, "", R"({"id":"libv","project_id":"LIBP","game_versions":["1.20.1"],
             "loaders":["fabric"],"dependencies":[]})"});
  install("i_lib", "LIBP", "libv", {{"lib.jar", "lib"}});

  const Answer answer = review(request());
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  EXPECT_EQ(result["graph"]["complete"], true);
  ASSERT_EQ(result["checks"].size(), 1u);
  EXPECT_EQ(result["checks"][0]["status"], "recorded_exact");
  EXPECT_EQ(result["fileEvidence"]["i_lib"]["status"], "matched");
  // Guards the index on the next line, which would be out of range if no request had reached the
  // fake. The walk has to begin with the downloaded version itself.
  ASSERT_FALSE(sites.seen_by("api.modrinth.com").empty());
  EXPECT_EQ(sites.seen_by("api.modrinth.com")[0].target, "/v2/version/rootv");
}

}  // namespace
}  // namespace vlm::app::testing
