// The clean-up of the agent's used-up drafts, and the user's deletion of a draft.
#include "games/adapter_packages/draft_removal.hpp"

#include <gtest/gtest.h>

#include "core/util/program_stop.hpp"
#include "fakes/scoped_log.hpp"
#include "games/adapter_packages/drafts.hpp"
#include "games/adapter_packages/install.hpp"
#include "games/adapter_packages/reconcile.hpp"
#include "plugin_fixture.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::adapter_packages::testing {
namespace {

using vlm::testing::write_file;

// Builds the drafts the clean-up chooses among: committed by applying their plan, marked as the
// agent's or left as the user's, and installed when a test needs them used up.
class DraftCleanup : public PluginWorkspace {
 public:
  std::string committed_draft(bool agent) {
    auto written = create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
    apply(vlm::testing::checked_value(written, "the draft").plan.id);
    // The agent mark is added after the draft is committed; without it the draft counts as the
    // user's and the clean-up leaves it alone.
    if (agent) EXPECT_TRUE(mark_agent_plugin_draft(ctx(), written->draft.id));
    return written->draft.id;
  }
  // Plans and applies the install, then runs the reconciliation under the plug-in locks, so the
  // registry is up to date before a test starts the clean-up.
  void install(const std::string& draft_id) {
    auto preview = plan_plugin_install(ctx(), draft_id);
    ASSERT_TRUE(preview) << preview.error().debug();
    apply(preview->plan.id);
    ASSERT_TRUE(run_under_plugin_locks(ctx()));
  }
  // A failed query gives 0 but also fails the test, so an expected count of 0 cannot pass by
  // accident.
  std::size_t listed() {
    auto drafts = list_committed_plugin_drafts(ctx());
    EXPECT_TRUE(drafts) << drafts.error().debug();
    return drafts ? drafts->size() : 0;
  }
};

TEST_F(DraftCleanup, OnlyUsedUpAgentDraftsGo) {
  const std::string user_draft = committed_draft(false);
  // This draft is used up as well, but being the user's it must outlast each clean-up below.
  install(user_draft);
  const std::string agent_draft = committed_draft(true);
  reclaim_agent_plugin_drafts(ctx(), std::nullopt);
  EXPECT_EQ(listed(), 2u);  // the agent draft has no install of its own yet

  install(agent_draft);
  reclaim_agent_plugin_drafts(ctx(), std::nullopt);
  EXPECT_EQ(listed(), 1u);
  // The deletion row names the agent's draft, which shows that the one still listed is the user's.
  EXPECT_EQ(scalar<std::string>("SELECT draft_id FROM plugin_draft_deletions"), agent_draft);
  reclaim_agent_plugin_drafts(ctx(), std::nullopt);  // nothing twice
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugin_draft_deletions"), 1);
}

// Once the program's end is asked for no used-up draft is taken up: nothing is planned, moved or
// logged, as a kill there would leave things.
TEST_F(DraftCleanup, NoDraftIsTakenUpOnceTheProgramEnds) {
  const vlm::testing::ScopedLog log(dir_.path() / "logs");
  const std::string draft = committed_draft(true);
  install(draft);
  // The count so far includes the draft and its install, so it is compared with itself later
  // rather than with a fixed number.
  const auto transactions = scalar<std::int64_t>("SELECT count(*) FROM file_transactions");
  util::request_program_stop();
  // The draft is named outright and ready to go, so the stop request alone holds the clean-up
  // back.
  reclaim_agent_plugin_drafts(ctx(), draft);
  // The request must be withdrawn before the last clean-up here, which would otherwise do nothing,
  // and so that later tests in the same process do not see it.
  util::reset_program_stop();
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugin_draft_deletions"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_transactions"), transactions);
  EXPECT_TRUE(log.lines_with("Agent 草稿").empty());
  // The next start takes it up.
  reclaim_agent_plugin_drafts(ctx(), std::nullopt);
  EXPECT_EQ(listed(), 0u);
}

TEST_F(DraftCleanup, APlannedSecondInstallKeepsTheDraft) {
  const std::string draft = committed_draft(true);
  install(draft);
  // The draft already has a finished install, so without this open plan it would be removed; the
  // plan still needs its files.
  ASSERT_TRUE(plan_plugin_install(ctx(), draft));  // planned, never applied
  reclaim_agent_plugin_drafts(ctx(), draft);
  EXPECT_EQ(listed(), 1u);
}

TEST_F(DraftCleanup, ADraftEditedAfterReviewIsKept) {
  const std::string draft = committed_draft(true);
  install(draft);
  auto info = load_plugin_draft(ctx(), draft);
  ASSERT_TRUE(info);
  std::string skill = demo_skill();
  // Replaces one character before the last, so the file keeps its length and the edit shows in the
  // content alone.
  skill[skill.size() - 2] = '?';
  write_file(fs::path(info->path) / "SKILL.md", skill);
  reclaim_agent_plugin_drafts(ctx(), std::nullopt);
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM plugin_draft_deletions"), 0);
}

TEST_F(DraftCleanup, TheUsersDeletionChecksTheIdFirstAndKeepsItReserved) {
  // Refused for its form, before any draft exists that it could name.
  auto malformed = delete_plugin_draft_locked(ctx(), "draft_ABC");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "草稿 ID 格式无效");

  const std::string draft = committed_draft(false);
  // The user may delete a draft that was never installed, unlike the clean-up, which waits for an
  // install.
  ASSERT_TRUE(delete_plugin_draft_locked(ctx(), draft));
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(scalar<std::string>("SELECT label FROM trash_items"), "删除插件草稿 " + draft);
  // The id stays taken while the draft is in the trash, so the second call gets its own message
  // instead of the one for a malformed id.
  auto again = delete_plugin_draft_locked(ctx(), draft);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿");
}

}  // namespace
}  // namespace vlm::adapter_packages::testing
