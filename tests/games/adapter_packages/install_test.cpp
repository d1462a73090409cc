// Installing a draft through its reviewed plan, and reconciling the registry with seeded states of
// the deployment history and the package folder.
#include "games/adapter_packages/install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/util/digest.hpp"
#include "games/adapter_packages/deployments.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/package_paths.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "games/adapter_packages/switching.hpp"
#include "plugin_fixture.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::adapter_packages::testing {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;

// Takes the demo package through draft, install plan, file transaction and reconciliation, then
// compares the folder with the rows in plugins, skills and plugin_deployments. Planning an install
// records a deployment, applying the plan puts the files in place, and only run_under_plugin_locks
// turns them into a registered plug-in, so the three steps have to run in that order. The Install
// helpers cover the usual path, and the parameterised tests begin from its end state, alter one
// thing and reconcile again. The last tests cover the check made before enabling and the check of
// a deployment's target.
std::string sha256_of_file(const fs::path& path) { return util::hex_encode(util::sha256(read_file(path))); }

class Install : public PluginWorkspace {
 public:
  // Writes the demo draft and applies its plan, since an install can only be planned from a
  // committed draft. The id returned names the draft, whereas the id passed to apply names its
  // transaction.
  std::string committed_draft() {
    auto written = create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
    apply(vlm::testing::checked_value(written, "the draft").plan.id);
    return written->draft.id;
  }
  // Installs the draft and lets the reconciliation register it; the install plan's id.
  std::string installed(const std::string& draft_id) {
    auto preview = plan_plugin_install(ctx(), draft_id);
    apply(vlm::testing::checked_value(preview, "the install's plan").plan.id);
    // Applying the plan moves files only; the plugins row appears with this call. The result is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    auto report = run_under_plugin_locks(ctx());
    EXPECT_TRUE(report) << report.error().debug();
    return preview->plan.id;
  }
  // Public, like the rest of this class, because the seed functions of the parameterised cases
  // work on an Install from outside it.
  fs::path package_dir() const { return installed_package_dir(roots(), "demo-game"); }
};

TEST_F(Install, ADraftIsPlannedForReviewThenRegisteredOnceApplied) {
  const std::string draft_id = committed_draft();
  auto preview = plan_plugin_install(ctx(), draft_id);
  ASSERT_TRUE(preview) << preview.error().debug();
  EXPECT_EQ(preview->draft_id, draft_id);
  EXPECT_EQ(preview->slug, "demo-game");
  EXPECT_EQ(preview->version, "1.0.0");
  EXPECT_EQ(preview->install_path, package_dir().string());
  EXPECT_EQ(preview->hashes, records::package_hashes(demo_adapter(), demo_skill()));
  EXPECT_EQ(preview->plan.summary, "安装声明式适配包 demo-game 1.0.0");
  EXPECT_TRUE(preview->plan.requires_review);
  // The deployment row is written at planning time under the plan's own id, while the package
  // folder and the plugins row do not exist yet.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugin_deployments WHERE transaction_id=?1", {preview->plan.id}), 1);
  EXPECT_FALSE(fs::exists(package_dir()));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugins"), 0);

  apply(preview->plan.id);
  auto report = run_under_plugin_locks(ctx());
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->registered, std::vector<std::string>{"demo-game"});
  EXPECT_TRUE(report->issues.empty());
  // Hashing the files on disk again shows that the installed bytes equal the fixture texts,
  // independently of the hashes the preview gave.
  EXPECT_EQ(sha256_of_file(package_dir() / "adapter.json"), util::hex_encode(util::sha256(demo_adapter())));
  EXPECT_EQ(sha256_of_file(package_dir() / "SKILL.md"), util::hex_encode(util::sha256(demo_skill())));
  EXPECT_EQ(
      scalar<std::string>("SELECT source||'/'||enabled||'/'||validated||'/'||game_name FROM plugins WHERE slug='demo-game'"),
      "external/1/1/Demo Game");
  EXPECT_EQ(scalar<std::string>("SELECT location FROM skills WHERE name='demo-game' AND source='external'"),
            (package_dir() / "SKILL.md").string());
}

TEST_F(Install, RefusesAnInvalidDraftAndATakenServerId) {
  // The form of this id is valid, so the refusal comes from there being no such draft.
  auto missing = plan_plugin_install(ctx(), "draft_0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  auto written = create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
  ASSERT_TRUE(written);
  // The validation issue of an unapplied draft becomes the error of the install plan, with the
  // same text.
  auto unapplied = plan_plugin_install(ctx(), written->draft.id);
  ASSERT_FALSE(unapplied);
  EXPECT_EQ(unapplied.error().text(), "冲突: 草稿写入事务尚未提交或已回滚");

  nlohmann::json adapter = nlohmann::json::parse(demo_adapter());
  // The outer braces make a list of one element, and the pairs inside it become one JSON object,
  // so the adapter declares a single server.
  adapter["mcpServers"] = nlohmann::json::array({{{"id", "demo-tool"},
                                                  {"name", "Demo tool"},
                                                  {"transport", "stdio"},
                                                  {"command", "node"},
                                                  {"url", nullptr},
                                                  {"credentialUrl", nullptr}}});
  auto with_server = create_plugin_draft(ctx(), "demo-game", adapter.dump(), demo_skill());
  ASSERT_TRUE(with_server);
  apply(with_server->plan.id);
  // A server the user set up under the same id (no owning package) keeps it.
  exec("INSERT INTO mcp_servers(id,name,transport,created_at) VALUES ('plugin_demo-game_demo-tool','mine','stdio','t')");
  // The declared id is joined to the slug before it is stored: demo-game and demo-tool give
  // plugin_demo-game_demo-tool, the id inserted above. The draft itself is committed, so the clash
  // is what stops the plan.
  auto taken = plan_plugin_install(ctx(), with_server->draft.id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(taken.error().text(), "工具标识已被其他连接占用：plugin_demo-game_demo-tool");
}

TEST_F(Install, UnknownFilesInTheTargetAreNotOverwritten) {
  const std::string draft_id = committed_draft();
  // No plugins row or deployment accounts for this file, so the planner must refuse before a
  // transaction could replace it.
  write_file(package_dir() / "adapter.json", "{}");
  auto preview = plan_plugin_install(ctx(), draft_id);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().text(), "目标包含未登记的包，不覆盖未知文件");
}

TEST_F(Install, ASecondInstallRecordsTheInstalledPackageAsItsBaseline) {
  const std::string draft_id = committed_draft();
  const std::string first = installed(draft_id);
  // The switch is turned off between the two installs so that the second record has a value to
  // carry that differs from the default of 1.
  exec("UPDATE plugins SET enabled=0 WHERE slug='demo-game'");
  auto second = plan_plugin_install(ctx(), draft_id);
  ASSERT_TRUE(second) << second.error().debug();
  auto record = records::read_deployment_record(
      scalar<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", {second->plan.id}));
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->previous);
  // The baseline names the earlier install by its transaction id. The new record also keeps the
  // plug-in off, so installing again does not undo the user's choice.
  EXPECT_EQ(record->previous->deployment_id, std::optional<std::string>(first));
  EXPECT_FALSE(record->previous->plugin_enabled);
  EXPECT_FALSE(record->plugin_enabled);
}

TEST_F(Install, ACatalogOriginOfTheDraftIsCarriedOverWhileItsTextsAreUnchanged) {
  auto written = create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
  ASSERT_TRUE(written);
  const auto hashes = records::package_hashes(demo_adapter(), demo_skill());
  // The origin belongs to the draft's own transaction and holds the hashes of both texts. They
  // match what the draft contains, which is the condition for carrying the origin over.
  exec("INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) VALUES (?1,'42',?2,?3)",
       {written->plan.id, hashes.adapter_sha256, hashes.skill_sha256});
  apply(written->plan.id);
  auto preview = plan_plugin_install(ctx(), written->draft.id);
  ASSERT_TRUE(preview) << preview.error().debug();
  // The install runs under a different transaction, so the origin has to be found under the new id
  // as well.
  EXPECT_EQ(scalar<std::string>("SELECT plugin_id FROM catalog_plugin_origins WHERE transaction_id=?1", {preview->plan.id}),
            "42");
}

// One way to disturb an installed package, with the whole outcome expected from the next
// reconciliation. An empty list means that nothing may be reported there, not that the list goes
// unchecked; only plugin_row can be left empty to skip its check.
struct SeededState {
  std::string name;
  // Runs after a complete install and receives that install's transaction id, for cases that alter
  // the transaction's status.
  std::function<void(Install&, const std::string& install_id)> seed;
  std::vector<std::string> registered;
  std::vector<std::string> disabled;
  std::vector<std::string> issues;  // "code|message"
  std::string plugin_row;           // "enabled/validated", empty for no check
};

class Reconciliation : public Install, public ::testing::WithParamInterface<SeededState> {};

TEST_P(Reconciliation, BringsTheRegistryInLineWithHistoryAndDisk) {
  // A full install and a first reconciliation come before the seed, so whatever the second run
  // reports follows from the seeded change.
  const std::string install_id = installed(committed_draft());
  GetParam().seed(*this, install_id);
  auto report = run_under_plugin_locks(ctx());
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->registered, GetParam().registered);
  EXPECT_EQ(report->disabled, GetParam().disabled);
  std::vector<std::string> issues;
  // Code and message are joined so that one comparison of vectors covers both, along with the
  // number and order of the issues.
  for (const auto& issue : report->issues) issues.push_back(issue.code + "|" + issue.message);
  EXPECT_EQ(issues, GetParam().issues);
  if (!GetParam().plugin_row.empty()) {
    EXPECT_EQ(scalar<std::string>("SELECT enabled||'/'||validated FROM plugins WHERE slug='demo-game'"),
              GetParam().plugin_row);
  }
}

// The cases separate three outcomes. An unfinished transaction or a folder that does not match
// switches the plug-in off, giving 0/0 and an issue. A row of another source is left at 1/1 and
// only reported, so it is in neither list. A matching package is registered again, but a user's
// switch-off stays, giving 0/1. The edited skill still leaves exactly two files, so it passes the
// folder check and fails on the comparison with the deployments.
INSTANTIATE_TEST_SUITE_P(
    SeededStates, Reconciliation,
    ::testing::Values(
        SeededState{"Unchanged", [](Install&, const std::string&) {}, {"demo-game"}, {}, {}, "1/1"},
        SeededState{"ApplyingLeavesTheFolderUnread",
                    [](Install& t, const std::string& id) {
                      t.exec("UPDATE file_transactions SET status='applying' WHERE id=?1", {id});
                      // With the folder gone, any attempt to read it would bring up a different
                      // issue; the expected one shows that the transaction's status is looked at
                      // first.
                      fs::remove_all(t.package_dir());
                    },
                    {},
                    {"demo-game"},
                    {"recovery_required|demo-game: 文件事务尚未恢复；不读取中间包状态"},
                    "0/0"},
        SeededState{"ApplyingWithATrailingSeparatorInTheRow",
                    [](Install& t, const std::string& id) {
                      t.exec("UPDATE file_transactions SET status='applying' WHERE id=?1", {id});
                      // The stored path now differs from the package folder by one slash, yet the
                      // row must still be recognised and switched off as in the case before.
                      t.exec("UPDATE plugins SET install_path=install_path||'/' WHERE slug='demo-game'");
                    },
                    {},
                    {"demo-game"},
                    {"recovery_required|demo-game: 文件事务尚未恢复；不读取中间包状态"},
                    "0/0"},
        SeededState{
            "AThirdFile",
            [](Install& t, const std::string&) { write_file(t.package_dir() / "README.md", "notes"); },
            {},
            {"demo-game"},
            {"unregistered_disk_state|demo-game: 权限被拒绝: 声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件"},
            "0/0"},
        SeededState{
            "AnEditedSkill",
            [](Install& t, const std::string&) { write_file(t.package_dir() / "SKILL.md", demo_skill() + "\nMore.\n"); },
            {},
            {"demo-game"},
            {"unregistered_disk_state|demo-game: 磁盘包与已提交部署/已恢复基线不匹配；未注册"},
            "0/0"},
        SeededState{
            "ABuiltinOwner",
            [](Install& t, const std::string&) { t.exec("UPDATE plugins SET source='system' WHERE slug='demo-game'"); },
            {},
            {},
            {"ownership|demo-game: 冲突: 保留已有 plugins 来源，不接管: demo-game"},
            "1/1"},
        SeededState{"TheUsersSwitchSurvives",
                    [](Install& t, const std::string&) { t.exec("UPDATE plugins SET enabled=0 WHERE slug='demo-game'"); },
                    {"demo-game"},
                    {},
                    {},
                    "0/1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Install, AFailedNewerDeploymentOverAMatchingCommittedOneRegistersTheOlder) {
  const std::string draft_id = committed_draft();
  const std::string first = installed(draft_id);
  exec("UPDATE plugins SET enabled=0,validated=0 WHERE slug='demo-game'");  // as a switch-off left it
  // This plan is never applied, so the folder keeps the files of the first install. Both
  // deployments come from the same draft and describe the same texts.
  auto second = plan_plugin_install(ctx(), draft_id);
  ASSERT_TRUE(second) << second.error().debug();
  // A failed deployment must be passed over in favour of the older committed one, not treated as a
  // reason to switch the plug-in off.
  exec("UPDATE file_transactions SET status='failed' WHERE id=?1", {second->plan.id});
  auto report = run_under_plugin_locks(ctx());
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_EQ(report->registered, std::vector<std::string>{"demo-game"});
  // The older committed record's switches (both on) and its finish time.
  EXPECT_EQ(scalar<std::string>("SELECT enabled||'/'||validated FROM plugins WHERE slug='demo-game'"), "1/1");
  // Only the first 19 characters are compared, the length of a stamp such as 2000-01-01T00:00:00,
  // so the two columns may differ in fractions or zone suffix.
  const auto finished = scalar<std::string>("SELECT finished_at FROM file_transactions WHERE id=?1", {first});
  EXPECT_EQ(scalar<std::string>("SELECT package_updated_at FROM plugins WHERE slug='demo-game'").substr(0, 19),
            finished.substr(0, 19));
}

// The installed package's check passes on what its readers say: the files read, the stored
// manifest parsed, and every committed deployment of the slug met on the way, newest first.
TEST_F(Install, ThePreEnableCheckReportsTheErrorsOfWhatItReads) {
  const std::string draft_id = committed_draft();
  installed(draft_id);
  // Installing the same draft twice leaves two committed deployments with equal texts, so damage
  // to the newer one can be told apart from having no match at all.
  const std::string newer = installed(draft_id);
  // Reads the plugins row afresh on each call, so that changes made with exec between the calls
  // reach the check.
  const auto verify = [&] {
    auto row = find_plugin_by_slug(ctx().db, "demo-game");
    return verify_and_enable_plugin(ctx(), vlm::testing::checked_value(row, "the plug-in's row"), package_dir());
  };
  ASSERT_TRUE(verify()) << verify().error().debug();

  exec("UPDATE plugins SET adapter_json='{' WHERE slug='demo-game'");
  auto unparsable = verify();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), ErrorKind::Json) << unparsable.error().debug();
  // Each damage is repaired and the check repeated before the next one, so that every failure has
  // a single cause.
  exec("UPDATE plugins SET adapter_json=?1 WHERE slug='demo-game'", {demo_adapter()});
  ASSERT_TRUE(verify());

  // The older deployment still matches, but the damaged newer one is not passed over.
  const std::string record = scalar<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1",
                                                 {newer});
  exec("UPDATE plugin_deployments SET package_json='{' WHERE transaction_id=?1", {newer});
  auto damaged = verify();
  ASSERT_FALSE(damaged);
  // The message about a missing deployment would be misleading here, because the record is present
  // but unreadable; the reader's own error has to come through.
  EXPECT_NE(damaged.error(), AppError::denied("适配包缺少匹配的已提交部署"));
  // The placeholders are numbered, so the id is bound to ?1 and the saved record to ?2 although ?2
  // comes first in the statement.
  exec("UPDATE plugin_deployments SET package_json=?2 WHERE transaction_id=?1", {newer, record});
  ASSERT_TRUE(verify());

  fs::remove(package_dir() / "SKILL.md");
  // The reader is called directly to obtain its error, and the check has to return that same error
  // unchanged instead of wrapping it.
  const auto read = read_package_contents(roots(), package_dir(), std::nullopt, std::nullopt);
  ASSERT_FALSE(read);
  auto missing = verify();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), read.error());
}

TEST_F(Install, TheDeploymentTargetCheckComparesPathsByComponent) {
  const fs::path dir = package_dir();
  // The row holds the folder with a slash at its end. Compared as plain text the two paths would
  // differ and the target would be refused.
  exec(
      "INSERT INTO plugins(slug,name,game_name,version,source,install_path,adapter_json,created_at,updated_at) "
      "VALUES ('demo-game','n','g','1.0.0','external',?1,'{}','t','t')",
      {dir.string() + "/"});
  auto state = check_deployment_target_locked(ctx(), "demo-game", dir);
  ASSERT_TRUE(state) << state.error().debug();
  EXPECT_TRUE(state->adapter_json);
  // This holds although the test has added no skills row yet, so a missing skill does not count as
  // one that is switched off.
  EXPECT_TRUE(state->skill_enabled);
  // A registered skill is located at the SKILL.md file inside the folder. This row names the
  // folder itself, so it does not belong to the deployment and the target is refused.
  exec("INSERT INTO skills(name,description,location,source,created_at) VALUES ('demo-game','d',?1,'external','t')",
       {dir.string()});
  auto refused = check_deployment_target_locked(ctx(), "demo-game", dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "已有插件或 Skill 路径/来源不属于此部署，拒绝接管");
}

}  // namespace
}  // namespace vlm::adapter_packages::testing
