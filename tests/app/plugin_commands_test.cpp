// The adapter package commands end to end through the dispatcher, over a real start-up: a draft
// written, reviewed and applied, validated, installed through its own reviewed plan, listed and
// served to a bound game; agent drafts reclaimed once used up; the refusals of the commands;
// installed packages switched off and on, removed and brought back from the transaction history.
#include <filesystem>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "games_fixture.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::read_file;
using vlm::testing::write_file;

// Tests only read from this folder and make their edits in copies under the data root, so these
// files stay a fixed reference for the digest comparisons.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

// Lowercase or uppercase matters here, since the result is also compared as text with the hashes
// that install_plugin reports. Comparing digests also keeps whole files out of the failure output.
std::string sha256_of(const std::string& text) { return util::hex_encode(util::sha256(text)); }

// Writing a draft and installing it each answer with a plan, and the work is done when apply_plan
// is given that plan's id, so the helpers always call them in pairs. The helpers with SQL go to
// the same database as the commands, for rows that the tests set or check without a command.
class PluginCommands : public GameCommands {
 protected:
  // Runs a command that must fail and returns its message for an exact comparison. The check is an
  // EXPECT because ASSERT macros need a void function. The reply has to be a JSON object, as
  // json::value throws on other types; an object without a message gives an empty string.
  std::string refused(const std::string& command, const json& args) {
    const Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value.value("message", "");
  }
  // A draft of the demo package, written and applied; its id.
  std::string committed_draft() {
    // One answer carries two ids: the plan's, used up by apply_plan, and the draft's, which later
    // commands take and which is returned here.
    const json written = ok("write_plugin_draft", {{"slug", "demo-game"},
                                                   {"adapterJson", read_file(kDemo / "adapter.json")},
                                                   {"skillMarkdown", read_file(kDemo / "SKILL.md")}});
    ok("apply_plan", {{"planId", written["plan"]["id"]}});
    return written["draft"]["id"].get<std::string>();
  }
  fs::path data_root() { return state().roots.data_root; }
  fs::path package_dir() { return data_root() / "plugins" / "games" / "demo-game"; }
  // The demo package installed through a draft and its reviewed plan, and registered.
  void install_package(const std::string& adapter_json) {
    // The adapter text is a parameter so that a test can install a changed adapter, while the
    // skill text stays the fixture's.
    const json written = ok(
        "write_plugin_draft",
        {{"slug", "demo-game"}, {"adapterJson", adapter_json}, {"skillMarkdown", read_file(kDemo / "SKILL.md")}});
    ok("apply_plan", {{"planId", written["plan"]["id"]}});
    // The install names the applied draft and brings a second plan with its own id. Passing the
    // first plan's id to the last call would not install the package.
    const json install = ok("install_plugin", {{"draftId", written["draft"]["id"]}});
    ok("apply_plan", {{"planId", install["plan"]["id"]}});
  }
  // Returns void so that ASSERT_TRUE can be used; a failure ends this helper, not the calling
  // test. The lock is freed on return, before the test sends its next command.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(sql, params);
    ASSERT_TRUE(done) << done.error().debug();
  }
  // The start-up's plug-in MCP change handler tells the page with "mcp://restore-progress"; counts
  // those from now on.
  void listen() { listened_from_ = restore_events(); }
  // Events since the last listen(). Without that call the baseline is 0 and events from the
  // start-up and the install would count too.
  std::size_t told() { return restore_events() - listened_from_; }
  std::size_t restore_events() {
    std::size_t n = 0;
    // Walks the whole recorded list on each call and adds 1 per matching name, so the count never
    // falls as long as the list just grows.
    for (const auto& [name, payload] : app_->events()) n += name == "mcp://restore-progress" ? 1 : 0;
    return n;
  }
  std::size_t listened_from_ = 0;
  // Reads one value. A failed query is recorded as a test failure and gives T{}, such as 0 or an
  // empty string, so the caller can go on with its comparison.
  template <typename T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto value = locked->query_scalar<T>(sql, params);
    EXPECT_TRUE(value) << value.error().debug();
    return value ? *value : T{};
  }
};

TEST_F(PluginCommands, ADraftBecomesAnInstalledPackageThroughTwoReviewedPlans) {
  const json written = ok("write_plugin_draft", {{"slug", "demo-game"},
                                                 {"adapterJson", read_file(kDemo / "adapter.json")},
                                                 {"skillMarkdown", read_file(kDemo / "SKILL.md")}});
  EXPECT_EQ(written["plan"]["summary"], "写入声明式插件草稿 demo-game");
  const std::string draft_id = written["draft"]["id"];

  // The draft already has an id here, but it is not listed before its plan is applied.
  EXPECT_EQ(ok("list_plugin_drafts"), json::array());
  // Validation of the unapplied draft succeeds as a command and puts the problem in its report,
  // hence ok() and not refused().
  json report = ok("validate_plugin", {{"draftId", draft_id}});
  EXPECT_EQ(report["valid"], false);
  EXPECT_EQ(report["issues"][0]["message"], "冲突: 草稿写入事务尚未提交或已回滚");

  ok("apply_plan", {{"planId", written["plan"]["id"]}});
  const json drafts = ok("list_plugin_drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["id"], draft_id);
  report = ok("validate_plugin", {{"draftId", draft_id}});
  EXPECT_EQ(report["valid"], true) << report.dump();

  const json install = ok("install_plugin", {{"draftId", draft_id}});
  EXPECT_EQ(install["draftId"], draft_id);
  EXPECT_EQ(install["slug"], "demo-game");
  EXPECT_EQ(install["version"], "1.0.0");
  const fs::path package = data_root() / "plugins" / "games" / "demo-game";
  EXPECT_EQ(install["installPath"], package.string());
  // The expected digests come from the fixture files, so this also shows that the draft kept their
  // bytes: reformatting the JSON on the way would change the hash.
  EXPECT_EQ(install["hashes"]["adapterSha256"], sha256_of(read_file(kDemo / "adapter.json")));
  EXPECT_EQ(install["hashes"]["skillSha256"], sha256_of(read_file(kDemo / "SKILL.md")));
  EXPECT_EQ(install["plan"]["summary"], "安装声明式适配包 demo-game 1.0.0");

  ok("apply_plan", {{"planId", install["plan"]["id"]}});
  EXPECT_EQ(sha256_of(read_file(package / "adapter.json")), sha256_of(read_file(kDemo / "adapter.json")));
  EXPECT_EQ(sha256_of(read_file(package / "SKILL.md")), sha256_of(read_file(kDemo / "SKILL.md")));
  // Two plans were applied by now but there is one usage event, so applying the draft's plan
  // records none.
  EXPECT_EQ(usage_events(), std::vector<std::string>{"plugin_installed"});

  const json plugins = ok("list_plugins");
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0]["slug"], "demo-game");
  EXPECT_EQ(plugins[0]["source"], "external");
  EXPECT_EQ(plugins[0]["validated"], true);
  EXPECT_EQ(plugins[0]["enabled"], true);

  // One game gets bound and the other does not, so the same command can be seen both answering and
  // refusing.
  register_game("game_bound", "Demo Game", make_game(root_ / "games" / "bound"));
  register_game("game_free", "Other", make_game(root_ / "games" / "free"));
  {
    // The inner scope frees the database lock before get_game_adapter is called, as that command
    // has to read the same database.
    auto locked = state().db.lock();
    ASSERT_TRUE(locked->execute("UPDATE games SET adapter_slug='demo-game',adapter_version='1.0.0' WHERE id='game_bound'"));
  }
  const json adapter = ok("get_game_adapter", {{"gameId", "game_bound"}});
  EXPECT_EQ(adapter["slug"], "demo-game");
  EXPECT_EQ(adapter["gameName"], "Demo Game");
  EXPECT_EQ(refused("get_game_adapter", {{"gameId", "game_free"}}), "未找到: 游戏尚未绑定适配包");

  // The user's own draft stays after its install.
  EXPECT_EQ(ok("list_plugin_drafts").size(), 1u);
}

TEST_F(PluginCommands, AnAgentDraftIsTrashedOnceItsInstallIsRegistered) {
  const std::string draft_id = committed_draft();
  {
    auto locked = state().db.lock();
    // This row is what makes the draft an agent's. Without it the draft would still be listed
    // after the install, as in the test above.
    ASSERT_TRUE(locked->execute("INSERT INTO agent_plugin_drafts(draft_id) VALUES (?1)", {draft_id}));
  }
  const json install = ok("install_plugin", {{"draftId", draft_id}});
  ok("apply_plan", {{"planId", install["plan"]["id"]}});

  EXPECT_EQ(usage_events(), std::vector<std::string>{"plugin_installed"});
  EXPECT_EQ(ok("list_plugin_drafts"), json::array());
  // The query has no WHERE, so it relies on this clean-up being the one thing put in the trash.
  EXPECT_EQ(scalar<std::string>("SELECT label FROM trash_items"), "自动清理已用完的 Agent 插件草稿 " + draft_id);
  // Goes from the deletion record to its file transaction and asks for a committed one, so a
  // clean-up that was recorded but not finished would not match.
  EXPECT_EQ(scalar<std::string>("SELECT f.summary FROM plugin_draft_deletions d JOIN file_transactions f "
                                "ON f.id=d.transaction_id WHERE d.draft_id=?1 AND f.status='committed'",
                                {draft_id}),
            "移入回收站：插件草稿 demo-game (" + draft_id + ")");
  EXPECT_FALSE(fs::exists(data_root() / "staging" / "plugin-drafts" / draft_id / "demo-game"));
  // A deleted draft makes the command itself fail, unlike an unapplied one, which gets a report
  // with valid set to false.
  const std::string report = refused("validate_plugin", {{"draftId", draft_id}});
  EXPECT_EQ(report, "冲突: 插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿");
}

TEST_F(PluginCommands, TheUserDeletesADraftIntoTheTrash) {
  const std::string draft_id = committed_draft();
  // The deletion answers null: there is no plan to apply, and the draft is gone from the list
  // straight away.
  EXPECT_TRUE(ok("delete_plugin_draft", {{"draftId", draft_id}}).is_null());
  EXPECT_EQ(ok("list_plugin_drafts"), json::array());
  EXPECT_EQ(scalar<std::string>("SELECT label FROM trash_items"), "删除插件草稿 " + draft_id);
}

TEST_F(PluginCommands, RefusesMalformedIdsReservedSlugsAndEditedDrafts) {
  // No draft exists yet, and still the answer is about the format and not about a missing draft,
  // so the form of the id is checked first.
  EXPECT_EQ(refused("delete_plugin_draft", {{"draftId", "draft_ABC"}}), "无效输入: 草稿 ID 格式无效");
  EXPECT_EQ(refused("write_plugin_draft", {{"slug", "system-web-search"},
                                           {"adapterJson", read_file(kDemo / "adapter.json")},
                                           {"skillMarkdown", read_file(kDemo / "SKILL.md")}}),
            "权限被拒绝: 系统 Skill slug 已保留，请使用新 slug");

  const std::string draft_id = committed_draft();
  const fs::path skill = data_root() / "staging" / "plugin-drafts" / draft_id / "demo-game" / "SKILL.md";
  std::string text = read_file(skill);
  // Overwrites one byte near the end and keeps the length, so a check of the size alone would miss
  // the change. The text needs at least two characters, and the replaced one must not already be a
  // question mark.
  text[text.size() - 2] = '?';
  write_file(skill, text);
  const json report = ok("validate_plugin", {{"draftId", draft_id}});
  EXPECT_EQ(report["valid"], false);
  EXPECT_EQ(report["issues"][0]["message"], "冲突: 包哈希与批准计划的源快照不一致");
  // Installing checks the draft again for itself: the same edit that validation reports in its
  // issues makes this command fail.
  EXPECT_FALSE(call("install_plugin", {{"draftId", draft_id}}).ok);
}

// The demo adapter with its server list replaced by one stdio server. Being parsed and dumped
// again, its bytes differ from the fixture's, so it must not be compared with the fixture's
// digest.
std::string adapter_with_server() {
  json adapter = json::parse(read_file(kDemo / "adapter.json"));
  adapter["mcpServers"] = json::array({{{"id", "demo-tool"},
                                        {"name", "Demo tool"},
                                        {"transport", "stdio"},
                                        {"command", "node"},
                                        {"url", nullptr},
                                        {"credentialUrl", nullptr}}});
  return adapter.dump(2);
}

TEST_F(PluginCommands, SwitchingOffTakesTheAdapterAndItsServersAway) {
  install_package(adapter_with_server());
  register_game("game_bound", "Demo Game", make_game(root_ / "games" / "bound"));
  exec("UPDATE games SET adapter_slug='demo-game',adapter_version='1.0.0' WHERE id='game_bound'");
  // Sets the server on and confirmed, so that switching the package off has something to clear and
  // to tell the page about.
  exec("UPDATE mcp_servers SET enabled=1,startup_digest='confirmed' WHERE plugin_slug='demo-game'");
  // In SQL, joining with a NULL gives NULL. This query can do without coalesce because the digest
  // was just set; the later one expects a NULL and needs it.
  ASSERT_EQ(scalar<std::string>("SELECT enabled||'|'||startup_digest FROM mcp_servers WHERE plugin_slug='demo-game'"),
            "1|confirmed");
  // Called after the install and the setup, so their events stay out of the counts below.
  listen();

  const json off = ok("set_plugin_enabled", {{"slug", "demo-game"}, {"enabled", false}});
  EXPECT_EQ(off["slug"], "demo-game");
  EXPECT_EQ(off["enabled"], false);
  // The two flags are separate: a package that is switched off stays validated.
  EXPECT_EQ(off["validated"], true);
  EXPECT_EQ(refused("get_game_adapter", {{"gameId", "game_bound"}}), "权限被拒绝: 适配包未启用或未验证: demo-game");
  EXPECT_EQ(scalar<std::string>(
                "SELECT enabled||'|'||coalesce(startup_digest,'NULL') FROM mcp_servers WHERE plugin_slug='demo-game'"),
            "0|NULL");
  EXPECT_EQ(told(), 1u);

  // Switching on brings the adapter back but leaves the servers to be confirmed again.
  EXPECT_EQ(ok("set_plugin_enabled", {{"slug", "demo-game"}, {"enabled", true}})["enabled"], true);
  EXPECT_EQ(ok("get_game_adapter", {{"gameId", "game_bound"}})["slug"], "demo-game");
  EXPECT_EQ(scalar<std::int64_t>("SELECT enabled FROM mcp_servers WHERE plugin_slug='demo-game'"), 0);
  // Off again with the servers already off and unconfirmed: nothing for the listener.
  ok("set_plugin_enabled", {{"slug", "demo-game"}, {"enabled", false}});
  // Still 1 in total since listen(): neither the switch on nor the second switch off added an
  // event.
  EXPECT_EQ(told(), 1u);

  std::string skill = read_file(package_dir() / "SKILL.md");
  skill += "\nEdited by hand.\n";
  // Changes the installed copy behind the program's back; the database row still says validated at
  // this point.
  write_file(package_dir() / "SKILL.md", skill);
  EXPECT_EQ(refused("set_plugin_enabled", {{"slug", "demo-game"}, {"enabled", true}}), "权限被拒绝: 适配包未通过完整性校验");
  // The refusal is not without effect. The package was already off, and the failed integrity check
  // has now also stored validated as 0.
  EXPECT_EQ(scalar<std::string>("SELECT enabled||'|'||validated FROM plugins WHERE slug='demo-game'"), "0|0");

  // With an install path other than the package's own folder even switching off is refused, so the
  // location matters in both directions.
  exec("UPDATE plugins SET install_path='/elsewhere/demo-game' WHERE slug='demo-game'");
  EXPECT_EQ(refused("set_plugin_enabled", {{"slug", "demo-game"}, {"enabled", false}}),
            "权限被拒绝: 不能切换来源或安装位置未知的适配包");
  EXPECT_EQ(refused("set_plugin_enabled", {{"slug", "other-game"}, {"enabled", false}}), "未找到: 适配包: other-game");
}

TEST_F(PluginCommands, ARemovalMovesThePackageAsideAndItsRollbackBringsItBack) {
  const std::string adapter = read_file(kDemo / "adapter.json");
  const std::string skill = read_file(kDemo / "SKILL.md");
  install_package(adapter);
  // B is registered before A, yet the refusal below names A, so the game named does not follow the
  // order of registration.
  register_game("game_b", "B", make_game(root_ / "games" / "b"));
  register_game("game_a", "A", make_game(root_ / "games" / "a"));
  // Without a WHERE this binds both games, and the later update unbinds both.
  exec("UPDATE games SET adapter_slug='demo-game'");
  EXPECT_EQ(refused("remove_installed_plugin", {{"slug", "demo-game"}}),
            "冲突: 「A」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 → 移除适配包」解绑后重试");
  EXPECT_TRUE(fs::exists(package_dir() / "adapter.json"));
  exec("UPDATE games SET adapter_slug=NULL");
  // Switched off before the removal so that the rollback can be seen to restore the old flag: a
  // fresh install would come back enabled.
  ok("set_plugin_enabled", {{"slug", "demo-game"}, {"enabled", false}});

  // The answer holds just the transaction id. There is no plan to apply, and the transaction is
  // already committed when the command returns.
  const json removal = ok("remove_installed_plugin", {{"slug", "demo-game"}});
  ASSERT_EQ(removal.size(), 1u) << removal.dump();
  const std::string id = removal["transactionId"];
  EXPECT_EQ(scalar<std::string>("SELECT kind||'|'||status||'|'||summary FROM file_transactions WHERE id=?1", {id}),
            "plugin_remove|committed|移除适配包 demo-game 1.0.0（可回滚）");
  EXPECT_FALSE(fs::exists(package_dir()));
  // The test knows just the prefix of the folder's name, so it finds the folder by listing and
  // requires exactly one entry.
  std::vector<fs::path> moved;
  for (const auto& entry : fs::directory_iterator(data_root() / "backups" / "removed-plugins"))
    moved.push_back(entry.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].filename().string().starts_with("package_")) << moved[0];
  EXPECT_EQ(sha256_of(read_file(moved[0] / "adapter.json")), sha256_of(adapter));
  EXPECT_EQ(sha256_of(read_file(moved[0] / "SKILL.md")), sha256_of(skill));
  // This flag follows the state of the package: 1 while it is set aside, 0 again after the
  // rollback, with the row itself kept.
  EXPECT_EQ(scalar<std::int64_t>("SELECT removed FROM plugin_removals WHERE transaction_id=?1", {id}), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins WHERE slug='demo-game'"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM skills WHERE name='demo-game'"), 0);
  EXPECT_EQ(ok("list_plugins"), json::array());

  ok("rollback_transaction", {{"transactionId", id}});
  EXPECT_EQ(sha256_of(read_file(package_dir() / "adapter.json")), sha256_of(adapter));
  EXPECT_EQ(sha256_of(read_file(package_dir() / "SKILL.md")), sha256_of(skill));
  // The rollback moves the folder back and does not copy it, so nothing is left in the backups.
  EXPECT_FALSE(fs::exists(moved[0]));
  EXPECT_EQ(scalar<std::int64_t>("SELECT removed FROM plugin_removals WHERE transaction_id=?1", {id}), 0);
  const json plugins = ok("list_plugins");
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0]["enabled"], false);
  EXPECT_EQ(plugins[0]["validated"], true);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM skills WHERE name='demo-game' AND source='external'"), 1);

  // A package that was brought back can be removed again. The next attempt finds no package and is
  // refused as not found.
  ok("remove_installed_plugin", {{"slug", "demo-game"}});
  EXPECT_EQ(refused("remove_installed_plugin", {{"slug", "demo-game"}}), "未找到: 适配包: demo-game");
}

}  // namespace
}  // namespace vlm::app::testing
