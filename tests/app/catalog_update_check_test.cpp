// The start-up pass over the plug-ins installed from the catalog, against the HTTPS catalog fake:
// a newer release installed and announced, an older or pre-release one left alone, nothing asked
// when nothing came from the catalog, an unreachable catalog or a locally edited package logged,
// and one failed update not stopping the next; a pass the program's end cuts short logging
// nothing.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/catalog_updates.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/catalog_fake.hpp"
#include "fakes/scoped_log.hpp"
#include "games_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::CatalogFake;
using vlm::testing::CatalogReply;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Runs the start-up update pass against a fake catalog and checks what it leaves behind. A test
// puts a release on disk with install(), changes the catalog's list with publish(), runs check(),
// and then reads the announced events, the file_transactions rows and the log lines. The order
// matters: install() publishes a list of its own, so the newer release has to be published after
// it. The last suite runs the same pass on a second thread, so that the program's stop can reach
// it in the middle of a request.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

// Two releases of one plug-in share plugin_id and slug and differ in release_id and version, as
// 7/70 at 1.2.0 and 7/71 at 1.10.0 do.
struct Release {
  std::string plugin_id;
  std::string release_id;
  std::string slug;
  std::string version;
};

// Rewrites the demo adapter's slug and version so that the served file agrees with the list entry
// publish() makes from the same Release.
std::string adapter_of(const Release& r) {
  json adapter = json::parse(read_file(kDemo / "adapter.json"));
  adapter["slug"] = r.slug;
  adapter["version"] = r.version;
  return adapter.dump(2);
}

std::string skill_of(const Release& r) {
  std::string skill = read_file(kDemo / "SKILL.md");
  // The fixture must contain this exact text: if it did not, find() would give npos and replace()
  // would throw, instead of a skill going out under the wrong name.
  const std::string from = "name: demo-game";
  skill.replace(skill.find(from), from.size(), "name: " + r.slug);
  return skill;
}

class CatalogUpdateCheck : public GameCommands {
 protected:
  void SetUp() override {
    GameCommands::SetUp();
    catalog_.start();
  }
  // The catalog lists exactly `releases` (one game) and serves their files.
  void publish(const std::vector<Release>& releases) {
    json games = json::parse(read_file(fs::path(VLM_FIXTURES_DIR) / "catalog" / "games.json"));
    // Copied, not referenced, because the next line replaces the array this entry lives in.
    const json model = games["data"][0]["plugins"][0];
    games["data"][0]["plugins"] = json::array();
    for (const auto& r : releases) {
      json entry = model;
      entry["id"] = r.plugin_id;
      entry["releaseId"] = r.release_id;
      entry["slug"] = r.slug;
      entry["version"] = r.version;
      // The release id is part of the path, so a test can override one file of one release, and
      // release_requests() can tell file downloads from requests for the list.
      entry["adapterUrl"] = "/api/v1/manager-plugins/releases/" + r.release_id + "/adapter.json";
      entry["skillUrl"] = "/api/v1/manager-plugins/releases/" + r.release_id + "/SKILL.md";
      games["data"][0]["plugins"].push_back(entry);
      catalog_.set_release(r.release_id, adapter_of(r), skill_of(r));
    }
    catalog_.set_games(games.dump());
  }
  // Leaves the catalog listing this one release, so a test that installs two plug-ins must publish
  // both again before check(). A failed ASSERT here leaves this helper but not the calling test.
  void install(const Release& r) {
    publish({r});
    const Reply reply = call("install_manager_plugin", {{"pluginId", r.plugin_id}, {"releaseId", r.release_id}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
  }
  // Runs on the calling thread. The tests read events, rows and logs straight afterwards, so they
  // rely on the pass being over when this returns.
  void check() { check_catalog_updates(state(), *app_, runtime_.get()); }
  std::vector<std::string> updated_events() {
    std::vector<std::string> slugs;
    for (const auto& [name, payload] : app_->events()) {
      if (name == kCatalogUpdatedEvent) slugs.push_back(json::parse(payload).get<std::string>());
    }
    return slugs;
  }
  std::vector<std::string> transactions() {
    // The database stays locked until this method returns, so a caller must not already hold the
    // lock.
    auto locked = state().db.lock();
    // One string per row lets a single comparison cover kind, status, summary and order. rowid
    // gives the order of insertion, which created_at might not for rows written close together.
    auto rows = locked->query_all("SELECT kind||'|'||status||'|'||summary FROM file_transactions ORDER BY rowid", {},
                                  [](const db::Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows) << rows.error().debug();
    return rows ? *rows : std::vector<std::string>{};
  }
  // The log lines written so far that contain `text`.
  std::vector<std::string> log_lines(const std::string& text) {
    EXPECT_TRUE(state().log_guard) << "this process's log belongs to another test's app";
    if (!state().log_guard) return {};
    // Lines still buffered would be missed, because the search below reads the log files on disk.
    state().log_guard->flush();
    return vlm::testing::log_lines_with(state().roots.data_root / "logs", text);
  }
  std::size_t release_requests() {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Both adapter.json and SKILL.md count; the
    // request for the games list does not.
    for (const auto& request : catalog_.requests()) n += request.path.find("/releases/") != std::string::npos;
    return n;
  }
  CatalogFake catalog_;
};

// Compared as text, "1.10.0" sorts before "1.2.0", since '1' is less than '2'. Compared by number,
// 10 is greater than 2, so the update is due.
TEST_F(CatalogUpdateCheck, ANewerReleaseByNumericOrderIsInstalledAndAnnounced) {
  install({"7", "70", "demo-game", "1.2.0"});
  publish({{"7", "71", "demo-game", "1.10.0"}});
  check();
  EXPECT_EQ(updated_events(), std::vector<std::string>{"demo-game"});
  EXPECT_EQ(transactions(), (std::vector<std::string>{"catalog_plugin_install|committed|安装云插件 demo-game 1.2.0",
                                                      "catalog_plugin_update|committed|自动更新云插件 demo-game 1.10.0"}));
  // Taken after transactions() has returned, since that helper takes the same lock itself.
  auto locked = state().db.lock();
  // The join finds an origin row only if it points at the update's transaction, so an origin still
  // tied to the first install would fail here.
  auto origin = locked->query_scalar<std::string>(
      "SELECT o.plugin_id FROM catalog_plugin_origins o JOIN file_transactions f ON f.id=o.transaction_id "
      "WHERE f.kind='catalog_plugin_update'");
  ASSERT_TRUE(origin) << origin.error().debug();
  EXPECT_EQ(*origin, "7");
}

// By semantic versioning 1.2.0-beta.1 comes before 1.2.0. The release id does change, from 70 to
// 71, so a pass that compared ids alone would wrongly update.
TEST_F(CatalogUpdateCheck, APreReleaseOfTheInstalledVersionIsNoUpdate) {
  install({"7", "70", "demo-game", "1.2.0"});
  // Counted after install(), which downloads release files itself; an equal count later means the
  // pass fetched none.
  const std::size_t before = release_requests();
  publish({{"7", "71", "demo-game", "1.2.0-beta.1"}});
  check();
  EXPECT_TRUE(updated_events().empty());
  EXPECT_EQ(transactions().size(), 1u);
  EXPECT_EQ(release_requests(), before);
}

// The list does offer a release, so the empty request log comes from nothing being installed and
// not from an empty catalog.
TEST_F(CatalogUpdateCheck, WithoutACatalogPluginTheCatalogIsNotAsked) {
  publish({{"7", "70", "demo-game", "1.0.0"}});
  check();
  EXPECT_TRUE(catalog_.requests().empty());
  EXPECT_TRUE(updated_events().empty());
}

TEST_F(CatalogUpdateCheck, AnUnreachableCatalogIsLoggedOnceAndChangesNothing) {
  install({"7", "70", "demo-game", "1.0.0"});
  // Stopped only now, because the install above needs the catalog.
  catalog_.stop();
  check();
  EXPECT_EQ(log_lines("could not check for catalog adapter updates").size(), 1u);
  EXPECT_EQ(transactions().size(), 1u);
  EXPECT_TRUE(updated_events().empty());
}

TEST_F(CatalogUpdateCheck, ALocallyEditedPackageIsNotOverwritten) {
  install({"7", "70", "demo-game", "1.0.0"});
  const fs::path skill = state().roots.data_root / "plugins" / "games" / "demo-game" / "SKILL.md";
  // The appended text makes the file on disk differ from what was deployed, which is what the pass
  // has to notice.
  write_file(skill, read_file(skill) + "\nMy own note.\n");
  publish({{"7", "71", "demo-game", "1.1.0"}});
  check();
  const auto lines = log_lines("启动时更新云插件失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("本地适配包与原部署不一致，跳过本次自动更新"), std::string::npos) << lines[0];
  // The line names the release that was skipped, 71, and not the installed 70.
  EXPECT_NE(lines[0].find("release_id=71"), std::string::npos) << lines[0];
  EXPECT_TRUE(updated_events().empty());
  EXPECT_EQ(transactions().size(), 1u);
  EXPECT_NE(read_file(skill).find("My own note."), std::string::npos);
}

// "another-game" sorts before "demo-game", so the failing plug-in comes first. In the other order,
// the demo-game update would prove nothing about going on after a failure.
TEST_F(CatalogUpdateCheck, AFailedUpdateDoesNotStopTheNextPlugin) {
  install({"8", "80", "another-game", "1.0.0"});
  install({"7", "70", "demo-game", "1.0.0"});
  publish({{"8", "81", "another-game", "1.1.0"}, {"7", "71", "demo-game", "1.1.0"}});
  // The first plug-in in slug order cannot be fetched.
  catalog_.set("/api/v1/manager-plugins/releases/81/SKILL.md", CatalogReply{.status = 410});
  check();
  EXPECT_EQ(updated_events(), std::vector<std::string>{"demo-game"});
  const auto lines = log_lines("启动时更新云插件失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("slug=another-game"), std::string::npos) << lines[0];
  EXPECT_EQ(transactions().back(), "catalog_plugin_update|committed|自动更新云插件 demo-game 1.1.0");
}

// A start-up step that ends abnormally is logged with its thread and ends the check like any
// failure; the program goes on answering.
TEST_F(CatalogUpdateCheck, AStepThatEndsAbnormallyEndsTheCheckAndTheProgramGoesOn) {
  install({"7", "70", "demo-game", "1.0.0"});
  publish({{"7", "71", "demo-game", "1.1.0"}});
  // The fault is spent by the first check(): the second one at the end of this test runs through
  // and installs the update that was still due.
  threads::inject_fault_for_tests("catalog update step");
  check();
  const auto failed = log_lines("could not check for catalog adapter updates");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("启动时读取已安装云插件失败"), std::string::npos) << failed[0];
  // The thread wrapper logs this line with the fault's own text, apart from the pass's line above,
  // which says what it was doing.
  const auto abnormal = log_lines("catalog update step failed: injected fault");
  ASSERT_EQ(abnormal.size(), 1u);
  EXPECT_NE(abnormal[0].find("thread=blocking"), std::string::npos) << abnormal[0];
  EXPECT_TRUE(updated_events().empty());
  EXPECT_TRUE(call("get_settings", json::object()).ok);
  check();
  EXPECT_EQ(updated_events(), std::vector<std::string>{"demo-game"});
}

// Where the program's end finds the pass: waiting on the catalog's list, or on the first file of
// the newer release.
struct HeldRequest {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string path;
};

void PrintTo(const HeldRequest& c, std::ostream* os) { *os << c.name; }

// The base is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class CatalogUpdateCheckAtTheEnd : public CatalogUpdateCheck, public ::testing::WithParamInterface<HeldRequest> {};

// The program's end cuts the pass short in a request the catalog holds: it failed at nothing, so
// nothing is logged, installed or announced, as a kill there would leave things.
TEST_P(CatalogUpdateCheckAtTheEnd, LogsNothingAndChangesNothing) {
  install({"7", "70", "demo-game", "1.0.0"});
  publish({{"7", "71", "demo-game", "1.1.0"}});
  catalog_.set(GetParam().path, CatalogReply{.silent = true});
  // check() blocks while the catalog keeps silent, so it needs a thread of its own for this one to
  // request the stop.
  std::thread pass([&] { check(); });
  // Kept and asserted only after the join: leaving the test here would destroy a joinable thread,
  // which terminates the process, and would skip the reset of the stop.
  const bool held = catalog_.wait_for_request(GetParam().path);
  util::request_program_stop();
  pass.join();
  // The stop outlives the test unless it is reset, and resetting it before the join could let the
  // pass miss it.
  util::reset_program_stop();
  ASSERT_TRUE(held) << "the pass never asked for " << GetParam().path;
  EXPECT_TRUE(log_lines("could not check for catalog adapter updates").empty());
  EXPECT_TRUE(log_lines("启动时更新云插件失败").empty());
  EXPECT_TRUE(updated_events().empty());
  EXPECT_EQ(transactions().size(), 1u);
}

// The second path names release 71 because the test publishes that id; with another id the wait
// would never see its request.
INSTANTIATE_TEST_SUITE_P(HeldRequests, CatalogUpdateCheckAtTheEnd,
                         ::testing::Values(HeldRequest{"CatalogList", "/api/v1/manager-plugins/games"},
                                           HeldRequest{"ReleaseFile", "/api/v1/manager-plugins/releases/71/adapter.json"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app::testing
