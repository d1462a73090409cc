// The skill commands end to end through the dispatcher, over a real start-up: the built-in
// skills, the road of a standalone skill (plan, apply, list, switch, uninstall into the trash,
// restore), the refusals of the planning commands and the switch, and what reconciliation makes
// of a skill that no deployment vouches for.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "games_fixture.hpp"
#include "model/system_skills/system_skills.hpp"
#include "files/transaction/commands.hpp"
#include "skills/plans/plans.hpp"
#include "skills/reconcile/reconcile.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;
using vlm::testing::read_file;
using vlm::testing::write_file;

// The sample package whose adapter.json and SKILL.md the package test sends as a draft and later
// compares with what get_skill returns.
const fs::path kDemo = fs::path(VLM_FIXTURES_DIR) / "plugins" / "demo-game";

// The name in the front matter has to equal the name given to the planning command: the same text
// planned under "other" is refused as invalid input. The quotes around the description belong to
// the syntax, so the commands answer it without them. Digests and read-backs compare this text
// byte for byte, so a change to its spacing or line ends changes every expected hash.
const std::string kNotes =
    "---\nname: my-notes\ndescription: \"Notes for the agent\"\n---\n\n# My notes\n\nKeep answers short.\n";

// Gives the hex form in which plan answers and deployment records carry a document's digest, so
// the two can be compared as plain strings.
std::string sha256_of(const std::string& text) { return util::hex_encode(util::sha256(text)); }

// Tests look at three places: the command's answer, the database rows behind it and the files
// under the data root. The helpers below reach the last two directly, so a wrong answer cannot
// hide a wrong row.
class SkillCommands : public GameCommands {
 protected:
  // Expects the command to fail and returns its message. An answer without a message yields an
  // empty string, so a comparison with the expected text fails too, and the unexpected answer is
  // printed in full.
  std::string refused(const std::string& command, const json& args) {
    const Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value.value("message", "");
  }
  // The answer's text with its keys in the order the back end wrote them.
  nlohmann::ordered_json ordered(const std::string& command, const json& args) {
    // The request is built by hand because plain nlohmann::json sorts its keys, which would lose
    // the order under test. Parsing the raw answer text into ordered_json keeps the keys as they
    // were written.
    shell::CommandRequest request;
    request.command = command;
    request.args_json = args.dump();
    request.window_label = "main";
    Answers answers;
    EXPECT_TRUE(dispatch_command(*app_, std::move(request), answers.sink()));
    // The answer is delivered through the sink, so the helper waits for the first one before it
    // parses anything.
    const Answer answer = answers.wait_first();
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::ordered_json::parse(answer.json);
  }
  fs::path data_root() { return state().roots.data_root; }
  // The layout is one folder per skill holding a single SKILL.md; any other file in that folder
  // makes the skill invalid.
  fs::path document(const std::string& name) { return data_root() / "skills" / name / "SKILL.md"; }
  template <typename T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    // The database lock is held until the helper returns, so it is free again before the next
    // command runs. A failed query is recorded as a test failure and yields a default value such
    // as 0, which means the test goes on but cannot pass.
    auto locked = state().db.lock();
    auto value = locked->query_scalar<T>(sql, params);
    EXPECT_TRUE(value) << value.error().debug();
    return value ? *value : T{};
  }
  // ASSERT_TRUE needs a function returning void, and here it leaves only this helper: after a
  // failed statement the calling test still runs on.
  void sql(const std::string& text, const db::Params& params = {}) {
    auto locked = state().db.lock();
    auto done = locked->execute(text, params);
    ASSERT_TRUE(done) << done.error().debug();
  }
  // my-notes (or `name`) planned and applied; the install plan.
  json installed(const std::string& name = "my-notes", const std::string& text = kNotes) {
    // The plan's id doubles as the transaction_id of its deployment row, so callers use the
    // returned plan to find that row. The default text fits only the default name, so another name
    // needs a text of its own.
    const json plan = ok("plan_install_skill", {{"name", name}, {"markdown", text}});
    ok("apply_plan", {{"planId", plan["plan"]["id"]}});
    return plan;
  }
  json listed(const std::string& name) {
    for (const auto& skill : ok("list_skills")) {
      if (skill["name"] == name) return skill;
    }
    // A missing name fails the test without ending it, and the empty object returned here holds
    // none of the fields the caller looks at.
    ADD_FAILURE() << name << " is not listed";
    return json::object();
  }
  // Runs reconciliation directly rather than through a command, so that a test can read the report
  // with its registered, uninstalled and issues lists.
  Result<skills::SkillReconciliation> reconcile() { return skills::reconcile_skills_locked(transaction_context(state())); }
};

TEST_F(SkillCommands, AnEmptyTableListsExactlyTheSevenSystemSkills) {
  const json skills = ok("list_skills");
  // The list has to follow the catalogue's order, since entries are compared by index; the size is
  // asserted first so that the loop stays in range. The literal 7 is checked separately because
  // the list and the catalogue would still agree if a built-in skill were added or dropped.
  const auto catalogue = agent::system_skills();
  ASSERT_EQ(skills.size(), catalogue.size());
  ASSERT_EQ(skills.size(), 7u);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(skills[i]["name"], std::string(catalogue[i].name));
    EXPECT_EQ(skills[i]["kind"], "system");
    EXPECT_EQ(skills[i]["source"], "system");
    EXPECT_EQ(skills[i]["valid"], true);
    EXPECT_EQ(skills[i]["enabled"], true);
    // The creation time of a built-in skill is an empty string, not null and not a missing key.
    EXPECT_EQ(skills[i]["createdAt"], "");
    EXPECT_EQ(skills[i]["issues"], json::array());
  }
  const json organize = ok("get_skill", {{"name", "system-mod-organize"}});
  EXPECT_EQ(organize["skill"]["name"], "system-mod-organize");
  EXPECT_EQ(organize["markdown"], std::string(agent::match_system_skill_name("system-mod-organize")->text));
  // The built-in text is returned with its CRLF line ends; turning them into plain newlines
  // anywhere on the way would break this.
  EXPECT_NE(organize["markdown"].get<std::string>().find("---\r\nname: system-mod-organize\r\n"), std::string::npos);
}

TEST_F(SkillCommands, AStandaloneSkillIsInstalledSwitchedUninstalledAndRestored) {
  const nlohmann::ordered_json plan = ordered("plan_install_skill", {{"name", "my-notes"}, {"markdown", kNotes}});
  std::vector<std::string> keys;
  for (const auto& item : plan.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "location", "action", "sha256", "plan", "warnings"}));
  EXPECT_EQ(plan["name"], "my-notes");
  EXPECT_EQ(plan["description"], "Notes for the agent");
  EXPECT_EQ(plan["location"], document("my-notes").string());
  EXPECT_EQ(plan["action"], "install");
  EXPECT_EQ(plan["sha256"], sha256_of(kNotes));
  EXPECT_EQ(plan["warnings"], nlohmann::ordered_json::array(
                                  {"只校验声明结构与文件完整性，不证明指令可信或兼容；需人工审查，绝不自动执行正文。"}));
  EXPECT_EQ(plan["plan"]["summary"], "安装声明式 Skill my-notes");
  EXPECT_EQ(plan["plan"]["requires_review"], true);
  // Planning records the deployment but writes no document. The file appears only when the plan is
  // applied, while the row read next already exists.
  EXPECT_FALSE(fs::exists(document("my-notes")));
  const std::string install_id = plan["plan"]["id"];
  EXPECT_EQ(scalar<std::string>("SELECT json_extract(record_json,'$.action') FROM skills_deployments WHERE "
                                "transaction_id=?1",
                                {install_id}),
            "install");
  // SQLite's json_type gives the text 'null' for a JSON null but SQL NULL for a path that does not
  // exist. A first install therefore stores "previous" as an explicit null and has no "trash" key
  // at all.
  EXPECT_EQ(scalar<std::string>("SELECT json_type(record_json,'$.previous') FROM skills_deployments"), "null");
  EXPECT_EQ(scalar<int>("SELECT json_type(record_json,'$.trash') IS NULL FROM skills_deployments"), 1);

  ok("apply_plan", {{"planId", install_id}});
  EXPECT_EQ(sha256_of(read_file(document("my-notes"))), sha256_of(kNotes));
  json skill = listed("my-notes");
  EXPECT_EQ(skill["kind"], "standalone");
  EXPECT_EQ(skill["source"], "external");
  EXPECT_EQ(skill["valid"], true) << skill.dump();
  EXPECT_EQ(skill["enabled"], true);
  EXPECT_EQ(skill["description"], "Notes for the agent");
  EXPECT_EQ(ok("get_skill", {{"name", "my-notes"}})["markdown"], kNotes);

  // The switch is stored twice, in the skill's row and as the wish on its deployment. The second
  // query needs no WHERE because this test has made only one deployment so far.
  EXPECT_EQ(ok("set_skill_enabled", {{"name", "my-notes"}, {"enabled", false}})["enabled"], false);
  EXPECT_EQ(scalar<int>("SELECT enabled FROM skills WHERE name='my-notes'"), 0);
  EXPECT_EQ(scalar<int>("SELECT desired_enabled FROM skills_deployments"), 0);
  EXPECT_EQ(listed("my-notes")["enabled"], false);
  EXPECT_EQ(ok("set_skill_enabled", {{"name", "my-notes"}, {"enabled", true}})["enabled"], true);
  EXPECT_EQ(scalar<int>("SELECT enabled FROM skills WHERE name='my-notes'"), 1);

  const json uninstall = ok("plan_uninstall_skill", {{"name", "my-notes"}});
  EXPECT_EQ(uninstall["action"], "uninstall");
  EXPECT_EQ(uninstall["sha256"], sha256_of(kNotes));
  ASSERT_EQ(uninstall["plan"]["entries"].size(), 1u);
  const json entry = uninstall["plan"]["entries"][0];
  // An uninstall is one move of SKILL.md into the trash, not a deletion. The trash row and its id
  // exist as soon as the plan is made, which is how the target path can be checked before anything
  // moves.
  EXPECT_EQ(entry["operation"]["op"], "move");
  EXPECT_EQ(entry["operation"]["src"], document("my-notes").string());
  const std::string trash_id = scalar<std::string>("SELECT id FROM trash_items WHERE transaction_id=?1",
                                                   {uninstall["plan"]["id"].get<std::string>()});
  EXPECT_EQ(entry["operation"]["dst"], (data_root() / "trash" / trash_id / "payload").string());
  EXPECT_EQ(scalar<std::string>("SELECT label FROM trash_items WHERE id=?1", {trash_id}), "卸载独立 Skill my-notes");
  // Deployments form a chain: the uninstall names the install it undoes by that install's
  // transaction id.
  EXPECT_EQ(scalar<std::string>("SELECT json_extract(record_json,'$.previous.deploymentId') FROM skills_deployments "
                                "WHERE transaction_id=?1",
                                {uninstall["plan"]["id"].get<std::string>()}),
            install_id);

  ok("apply_plan", {{"planId", uninstall["plan"]["id"]}});
  EXPECT_FALSE(fs::exists(document("my-notes")));
  // The document is gone, but a committed uninstall explains its absence, so the name is reported
  // as uninstalled and raises no issue. A missing file without such an uninstall is reported as
  // unverified.
  auto report = reconcile();
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->uninstalled, std::vector<std::string>{"my-notes"});
  EXPECT_TRUE(report->issues.empty());
  EXPECT_EQ(scalar<int>("SELECT enabled FROM skills WHERE name='my-notes'"), 0);

  // Restoring is a plan as well and must be applied; its id sits at the top level of the answer,
  // not under "plan". Overwriting is not needed because the uninstall left the document's place
  // empty.
  ok("apply_plan", {{"planId", ok("restore_trash", {{"ids", {trash_id}}, {"overwrite", false}})["id"]}});
  EXPECT_EQ(read_file(document("my-notes")), kNotes);
  skill = listed("my-notes");
  EXPECT_EQ(skill["valid"], true) << skill.dump();
  EXPECT_EQ(skill["kind"], "standalone");
  // The skill comes back switched on, as it was before the uninstall, although its enabled value
  // read 0 in between.
  EXPECT_EQ(skill["enabled"], true);
}

TEST_F(SkillCommands, AReinstallOverAnOwnedDocumentNamesItsOwnerAndKeepsTheSwitch) {
  const json first = installed();
  ok("set_skill_enabled", {{"name", "my-notes"}, {"enabled", false}});
  // The front matter stays the same and only the body grows, so the text is still valid for
  // my-notes but has a different digest.
  const std::string changed = kNotes + "More.\n";
  const json second = ok("plan_install_skill", {{"name", "my-notes"}, {"markdown", changed}});
  const std::string id = second["plan"]["id"];
  EXPECT_EQ(scalar<std::string>("SELECT json_extract(record_json,'$.previous.deploymentId') FROM skills_deployments "
                                "WHERE transaction_id=?1",
                                {id}),
            first["plan"]["id"].get<std::string>());
  // The plan records the digest of the document it will replace, here the first text, alongside
  // the deployment that owns it.
  EXPECT_EQ(second["plan"]["entries"][0]["before"]["sha256"], sha256_of(kNotes));
  // The new deployment takes over the switched-off state while it is planned. Without that,
  // applying the reinstall would turn on a skill the user had turned off.
  EXPECT_EQ(scalar<int>("SELECT desired_enabled FROM skills_deployments WHERE transaction_id=?1", {id}), 0);
  ok("apply_plan", {{"planId", id}});
  const json skill = listed("my-notes");
  EXPECT_EQ(skill["valid"], true) << skill.dump();
  EXPECT_EQ(skill["enabled"], false);
  EXPECT_EQ(ok("get_skill", {{"name", "my-notes"}})["markdown"], changed);
}

TEST_F(SkillCommands, PlanningRefusesWhatTheWorkflowDoesNotOwn) {
  EXPECT_EQ(refused("plan_install_skill", {{"name", "system-web-search"},
                                           {"markdown", "---\nname: system-web-search\ndescription: d\n---\nbody\n"}}),
            "冲突: 不能接管系统 Skill 名称");

  // The file is written straight to disk, so no deployment accounts for it, and an install over it
  // would take over a document the workflow never created.
  write_file(document("foreign"), "---\nname: foreign\ndescription: d\n---\nbody\n");
  EXPECT_EQ(
      refused("plan_install_skill", {{"name", "foreign"}, {"markdown", "---\nname: foreign\ndescription: e\n---\nbody\n"}}),
      "冲突: 不接管未通过此工作流登记的既有文件");
  const fs::path scratch = data_root() / "staging" / "skill-scratch";
  // A refused plan may leave no working files behind: the scratch folder is either absent or
  // empty.
  EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
  // This covers both refusals above and must come before the install below, which adds a
  // deployment row.
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM skills_deployments"), 0);

  EXPECT_EQ(refused("plan_uninstall_skill", {{"name", "nobody"}}), "未找到: nobody");

  installed();
  // The deployment still exists, but the digest on disk no longer matches it, so ownership is not
  // proven and the edited text is not moved away.
  write_file(document("my-notes"), kNotes + "Edited by hand.\n");
  EXPECT_EQ(refused("plan_uninstall_skill", {{"name", "my-notes"}}), "冲突: 不能卸载未验证归属的 Skill");

  // The front matter says my-notes while the command asks for "other". Comparing find with 0
  // checks only how the message begins, leaving the rest of its wording free.
  EXPECT_EQ(refused("plan_install_skill", {{"name", "other"}, {"markdown", kNotes}}).find("无效输入: "), 0u);
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM skills_deployments WHERE name='other'"), 0);
}

TEST_F(SkillCommands, AnAssetBesideTheDocumentMakesTheSkillInvalid) {
  installed();
  // SKILL.md itself is untouched here; the extra file alone makes the folder invalid.
  write_file(data_root() / "skills" / "my-notes" / "notes.txt", "extra");
  const json skill = listed("my-notes");
  EXPECT_EQ(skill["valid"], false);
  // The skill was installed switched on, yet an invalid skill is listed as off.
  EXPECT_EQ(skill["enabled"], false);
  EXPECT_EQ(skill["issues"], json::array({"权限被拒绝: Skill 目录含未声明资产；仅接受规定的声明文件"}));
  // The message is the issue listed above, which already starts with the refusal prefix, with the
  // same prefix once more in front.
  EXPECT_EQ(refused("get_skill", {{"name", "my-notes"}}),
            "权限被拒绝: 权限被拒绝: Skill 目录含未声明资产；仅接受规定的声明文件");
  EXPECT_EQ(refused("set_skill_enabled", {{"name", "my-notes"}, {"enabled", true}}),
            "权限被拒绝: 不能切换来源未知的 Skill 或启用未验证文档");
}

TEST_F(SkillCommands, ASymlinkedSkillsFolderIsRefusedBeforeAnythingIsWritten) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The real folder has to go first, because a symlink cannot be created over an existing path.
  // The link leads to an empty folder, so anything written through it would show up there.
  fs::remove_all(data_root() / "skills");
  fs::create_directory_symlink(elsewhere, data_root() / "skills");
  EXPECT_EQ(refused("plan_install_skill", {{"name", "my-notes"}, {"markdown", kNotes}}),
            "权限被拒绝: 拒绝 Skill 路径中的符号链接");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The path is checked before a transaction is recorded, so the refusal leaves neither a file nor
  // a row.
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM file_transactions"), 0);
}

TEST_F(SkillCommands, ASkillOfUnknownSourceCannotBeSwitched) {
  // The row claims an external source, but its location lies outside the skills folder and no
  // deployment stands behind it, which makes its kind "unknown".
  sql("INSERT INTO skills(name,description,location,source,enabled,created_at) VALUES "
      "('loose','d','/somewhere/else/SKILL.md','external',1,'2026-01-01T00:00:00.000Z')");
  const json skill = listed("loose");
  EXPECT_EQ(skill["kind"], "unknown");
  EXPECT_EQ(skill["issues"], json::array({"冲突: Skill 来源/位置不属于独立 Skill，拒绝接管"}));
  // Even switching off is refused for an unknown source. For a standalone skill with an invalid
  // document, the same message answers an attempt to switch it on.
  EXPECT_EQ(refused("set_skill_enabled", {{"name", "loose"}, {"enabled", false}}),
            "权限被拒绝: 不能切换来源未知的 Skill 或启用未验证文档");
}

TEST_F(SkillCommands, APackageSkillFollowsItsPackage) {
  // A package takes two rounds of plan and apply: the first writes the draft, the second installs
  // it by the draft's id. The skill is then listed under the package's slug.
  const json written = ok("write_plugin_draft", {{"slug", "demo-game"},
                                                 {"adapterJson", read_file(kDemo / "adapter.json")},
                                                 {"skillMarkdown", read_file(kDemo / "SKILL.md")}});
  ok("apply_plan", {{"planId", written["plan"]["id"]}});
  const json install = ok("install_plugin", {{"draftId", written["draft"]["id"]}});
  ok("apply_plan", {{"planId", install["plan"]["id"]}});

  json skill = listed("demo-game");
  EXPECT_EQ(skill["kind"], "plugin");
  EXPECT_EQ(skill["valid"], true) << skill.dump();
  EXPECT_EQ(ok("get_skill", {{"name", "demo-game"}})["markdown"], read_file(kDemo / "SKILL.md"));
  EXPECT_EQ(ok("set_skill_enabled", {{"name", "demo-game"}, {"enabled", false}})["enabled"], false);
  EXPECT_EQ(ok("set_skill_enabled", {{"name", "demo-game"}, {"enabled", true}})["enabled"], true);
  // The text is valid and its name matches, so the refusal comes only from the name being held by
  // a package.
  EXPECT_EQ(refused("plan_install_skill",
                    {{"name", "demo-game"}, {"markdown", "---\nname: demo-game\ndescription: d\n---\nbody\n"}}),
            "冲突: 名称属于游戏插件或其待处理部署");

  // Only the package's row changes. The skill's own switch was left on just above, so the "off" in
  // the list comes from the package, and the skill cannot be switched on by itself.
  sql("UPDATE plugins SET enabled=0 WHERE slug='demo-game'");
  EXPECT_EQ(listed("demo-game")["enabled"], false);
  EXPECT_EQ(refused("set_skill_enabled", {{"name", "demo-game"}, {"enabled", true}}),
            "权限被拒绝: 插件未启用或未验证，不能启用关联 Skill");
}

// A restart reconciles the skills before any command: a committed install whose row went missing
// is registered again, a document edited by hand while the program was stopped is switched off.
TEST(SkillStartUp, ReconcilesTheSkillsBeforeTheFirstCommand) {
  // The folder must outlive both program instances, since the second start has to find the data of
  // the first.
  vlm::testing::TempDir dir;
  fs::path edited;
  {
    // The inner block ends the first instance before the second opens the same folder. The lock
    // taken at its end is declared later than the instance and so is released before the instance
    // is destroyed.
    TestApp first(dir.path() / "app");
    ASSERT_TRUE(setup_app(first));
    const auto& state = *first.try_state<AppState>();
    const auto ctx = transaction_context(state);
    for (const std::string name : {"kept", "edited"}) {
      const std::string text = "---\nname: " + name + "\ndescription: d\n---\nbody\n";
      auto plan = skills::plan_install_skill(ctx, name, text);
      ASSERT_TRUE(plan) << plan.error().debug();
      ASSERT_TRUE(transaction::apply_plan(ctx, plan->plan.id));
    }
    auto locked = state.db.lock();
    // Only the skill's row is removed. The document and its committed deployment stay, and they
    // are enough to register the skill again.
    ASSERT_TRUE(locked->execute("DELETE FROM skills WHERE name='kept'"));
    edited = state.roots.data_root / "skills" / "edited" / "SKILL.md";
  }
  write_file(edited, read_file(edited) + "Edited while stopped.\n");

  TestApp second(dir.path() / "app");
  ASSERT_TRUE(setup_app(second));
  // The table is read without sending any command, so the result can only come from the start-up
  // itself.
  auto locked = second.try_state<AppState>()->db.lock();
  auto rows = locked->query_all("SELECT name||':'||enabled FROM skills ORDER BY name", {},
                                [](const db::Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(rows);
  // "kept" is back and switched on, while "edited" keeps its row but is switched off because its
  // text no longer matches its deployment.
  EXPECT_EQ(*rows, (std::vector<std::string>{"edited:0", "kept:1"}));
}

// Declared early because the case type refers to the fixture in its function's signature, while
// the fixture needs the complete case type for its base class.
class UnverifiedSkills;

// Each case leaves the name in a state no committed, verified deployment explains.
struct UnverifiedCase {
  std::string name;
  // Receives the fixture of the running test, so each case sets up its state in that test's own
  // data folder and database.
  std::function<void(UnverifiedSkills&)> arrange;
  std::string message;
};
// GoogleTest finds this through the argument's type and prints the case's name; without it, a
// parameter of this type would be shown as raw bytes.
void PrintTo(const UnverifiedCase& c, std::ostream* os) { *os << c.name; }

// The helpers are protected in the base, but the cases below are lambdas outside the class. The
// using declarations make them public so that the lambdas can call them.
class UnverifiedSkills : public SkillCommands, public ::testing::WithParamInterface<UnverifiedCase> {
 public:
  using SkillCommands::data_root;
  using SkillCommands::document;
  using SkillCommands::installed;
  using SkillCommands::ok;
  using SkillCommands::scalar;
  using SkillCommands::sql;

  // my-notes installed, then uninstalled into the trash; the trash entry's folder.
  fs::path uninstalled() {
    installed();
    const json plan = ok("plan_uninstall_skill", {{"name", "my-notes"}});
    ok("apply_plan", {{"planId", plan["plan"]["id"]}});
    return data_root() / "trash" /
           scalar<std::string>("SELECT id FROM trash_items WHERE transaction_id=?1",
                               {plan["plan"]["id"].get<std::string>()});
  }
};

// Every case must give exactly one issue with the same code and its own message, and nothing may
// be registered on the strength of an unproven state.
TEST_P(UnverifiedSkills, AreReportedAndSwitchedOff) {
  GetParam().arrange(*this);
  auto report = reconcile();
  ASSERT_TRUE(report) << report.error().debug();
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].name, "my-notes");
  EXPECT_EQ(report->issues[0].code, "unverified_skill");
  EXPECT_EQ(report->issues[0].message, GetParam().message);
  EXPECT_TRUE(report->registered.empty());
  // Counting the rows that are switched on holds both when the skill has a row that is off and
  // when it has no row at all.
  EXPECT_EQ(scalar<int>("SELECT count(*) FROM skills WHERE name='my-notes' AND enabled<>0"), 0);
}

// The last argument names each test after its case; GoogleTest requires those names to be unique
// and made of letters and digits, so new cases should keep to that.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnverifiedSkills,
    ::testing::Values(
        UnverifiedCase{"HandEditedDocument",
                       [](UnverifiedSkills& t) {
                         t.installed();
                         write_file(t.document("my-notes"), kNotes + "Edited.\n");
                       },
                       "冲突: 磁盘 Skill 不匹配任何已提交、完整验证的部署"},
        UnverifiedCase{"PlannedFirstInstall",
                       [](UnverifiedSkills& t) {
                         // The plan is never applied, so there is neither a document nor a
                         // committed uninstall to explain its absence.
                         t.ok("plan_install_skill", {{"name", "my-notes"}, {"markdown", kNotes}});
                       },
                       "未找到: Skill 文件不存在且没有匹配的已提交卸载"},
        UnverifiedCase{"InstallRecordEditedInTheDatabase",
                       [](UnverifiedSkills& t) {
                         t.installed();
                         // The reverse of the hand-edited document: the file is intact, but the
                         // recorded digest is now that of another text. The two no longer agree,
                         // and neither side is believed.
                         t.sql("UPDATE skills_deployments SET record_json=json_set(record_json,'$.content.sha256',?1)",
                               {sha256_of("another text")});
                       },
                       "冲突: 磁盘 Skill 不匹配任何已提交、完整验证的部署"},
        UnverifiedCase{"UninstallWhoseManifestWasEdited",
                       [](UnverifiedSkills& t) {
                         const fs::path entry = t.uninstalled();
                         // One trailing space leaves the JSON's meaning unchanged, yet the
                         // uninstall no longer counts as proven: the manifest has to match
                         // exactly, not just parse to the same values.
                         write_file(entry / "manifest.json", read_file(entry / "manifest.json") + " ");
                       },
                       "未找到: Skill 文件不存在且没有匹配的已提交卸载"},
        UnverifiedCase{"UninstallWhoseTrashEntryGotASecondRow",
                       [](UnverifiedSkills& t) {
                         t.uninstalled();
                         // Copies the only trash row under a fresh random id, "trash_" plus 32 hex
                         // digits, and keeps its transaction_id. Two rows then claim the same
                         // uninstall, which no longer proves where the document went.
                         t.sql(
                             "INSERT INTO trash_items (id,original_path,trash_path,size,is_dir,game_id,transaction_id,"
                             "label,reason,created_at) SELECT 'trash_'||lower(hex(randomblob(16))),original_path,"
                             "trash_path,size,is_dir,game_id,transaction_id,label,reason,created_at FROM trash_items");
                       },
                       "未找到: Skill 文件不存在且没有匹配的已提交卸载"},
        UnverifiedCase{"TransactionLeftApplying",
                       [](UnverifiedSkills& t) {
                         const json plan = t.installed();
                         // The files and the record are complete; only the status says the
                         // transaction is still under way. That is enough to distrust the state,
                         // and the message points to recovery rather than to a mismatch.
                         t.sql("UPDATE file_transactions SET status='applying' WHERE id=?1",
                               {plan["plan"]["id"].get<std::string>()});
                       },
                       "冲突: Skill 文件事务待恢复，拒绝使用中间状态"}),
    [](const ::testing::TestParamInfo<UnverifiedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app::testing
