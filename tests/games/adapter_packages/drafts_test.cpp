// Writing, listing and validating drafts through real reviewed file transactions.
#include "games/adapter_packages/drafts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json/record.hpp"
#include "games/adapter_packages/draft_validation.hpp"
#include "plugin_fixture.hpp"

namespace vlm::adapter_packages::testing {
namespace {

using vlm::testing::write_file;

// Checks a draft's life from writing to validation against a real data root and database. Creating
// a draft only yields a plan, applying that plan commits the files, and listing or validating then
// judges what is on disk against what the plan approved. A test therefore calls write_demo,
// applies written.plan.id, optionally disturbs the folder, and reads the report. A draft that
// fails its checks still gives a successful result whose report has valid set to false, while an
// id that matches no draft is an error.
class Drafts : public PluginWorkspace {
 protected:
  DraftWriteResult write_demo() {
    auto written = create_plugin_draft(ctx(), "demo-game", demo_adapter(), demo_skill());
    EXPECT_TRUE(written) << written.error().debug();
    return written ? *written : DraftWriteResult{};
  }
};

TEST(ValidateDraftId, AcceptsOnlyTheExactForm) {
  EXPECT_TRUE(validate_draft_id("draft_0123456789abcdef0123456789abcdef"));
  // Each id breaks one part of the form, which is the prefix draft_ and 32 lowercase hex digits:
  // far too short, 31 digits, 33 digits, uppercase digits at the right length, and another
  // six-character prefix before 32 good digits.
  for (const std::string id :
       {"draft_ABC", "draft_0123456789abcdef0123456789abcde", "draft_0123456789abcdef0123456789abcdef0",
        "draft_0123456789ABCDEF0123456789abcdef", "plan__0123456789abcdef0123456789abcdef"}) {
    auto checked = validate_draft_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().text(), "草稿 ID 格式无效") << id;
  }
}

TEST_F(Drafts, AWrittenDraftIsInvisibleUntilItsPlanIsApplied) {
  const DraftWriteResult written = write_demo();
  EXPECT_EQ(written.plan.summary, "写入声明式插件草稿 demo-game");
  EXPECT_TRUE(written.plan.requires_review);
  EXPECT_TRUE(validate_draft_id(written.draft.id));
  EXPECT_EQ(written.draft.path, (roots().staging_dir() / "plugin-drafts" / written.draft.id / "demo-game").string());
  // The time stays empty until the transaction commits; the listing below fills it in.
  EXPECT_FALSE(written.draft.updated_at);

  auto listed = list_committed_plugin_drafts(ctx());
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_TRUE(listed->empty());
  auto before = validate_draft_locked(ctx(), written.draft.id);
  ASSERT_TRUE(before) << before.error().debug();
  // The uncommitted draft is reported through an issue and the status, not through an error, so
  // callers must look at valid and not just at whether the call succeeded.
  EXPECT_FALSE(before->valid);
  EXPECT_EQ(before->transaction_status, "planned");
  ASSERT_EQ(before->issues.size(), 1u);
  EXPECT_EQ(before->issues[0].code, "invalid_draft");
  EXPECT_EQ(before->issues[0].message, "冲突: 草稿写入事务尚未提交或已回滚");
  EXPECT_EQ(before->warnings, std::vector<std::string>{std::string(kValidationWarning)});

  apply(written.plan.id);
  // The same listing that was empty before now holds the draft, so applying the plan is the only
  // thing that made it visible.
  listed = list_committed_plugin_drafts(ctx());
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, written.draft.id);
  EXPECT_TRUE((*listed)[0].updated_at);

  auto after = validate_draft_locked(ctx(), written.draft.id);
  ASSERT_TRUE(after) << after.error().debug();
  EXPECT_TRUE(after->valid) << (after->issues.empty() ? "" : after->issues[0].message);
  EXPECT_TRUE(after->issues.empty());
  ASSERT_TRUE(after->package);
  EXPECT_EQ(after->package->adapter.slug, "demo-game");
  EXPECT_EQ(after->package->skill_markdown, demo_skill());
  EXPECT_EQ(after->hashes, records::package_hashes(demo_adapter(), demo_skill()));
  EXPECT_EQ(after->transaction_status, "committed");
}

TEST_F(Drafts, AByteChangedAfterReviewInvalidatesTheDraft) {
  const DraftWriteResult written = write_demo();
  apply(written.plan.id);
  std::string skill = demo_skill();
  // Keeping the length means that a comparison of sizes would miss the edit; only the hashes can
  // tell the two texts apart.
  skill.back() = '!';  // same length, one byte differs
  write_file(fs::path(written.draft.path) / "SKILL.md", skill);
  auto report = validate_draft_locked(ctx(), written.draft.id);
  ASSERT_TRUE(report) << report.error().debug();
  EXPECT_FALSE(report->valid);
  // An invalid report carries neither package nor hashes, so the changed text cannot be picked up
  // from it by mistake.
  EXPECT_FALSE(report->package);
  EXPECT_FALSE(report->hashes);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].message, "冲突: 包哈希与批准计划的源快照不一致");
}

TEST_F(Drafts, AThirdFileInTheDraftFolderInvalidatesIt) {
  const DraftWriteResult written = write_demo();
  apply(written.plan.id);
  write_file(fs::path(written.draft.path) / "README.md", "notes");
  auto report = validate_draft_locked(ctx(), written.draft.id);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->issues.size(), 1u);
  EXPECT_EQ(report->issues[0].message, "权限被拒绝: 声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件");
}

TEST_F(Drafts, RefusesReservedSlugsAndUnknownDrafts) {
  auto reserved = create_plugin_draft(ctx(), "system-web-search", demo_adapter(), demo_skill());
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(), "系统 Skill slug 已保留，请使用新 slug");
  // The refusal comes before any scratch folder is made, so a reserved slug leaves nothing behind
  // to clear away.
  EXPECT_FALSE(fs::exists(roots().staging_dir() / "plugin-scratch"));

  auto missing = validate_draft_locked(ctx(), "draft_ABC");
  ASSERT_FALSE(missing);
  // A malformed id gives NotFound here and not the format message of validate_draft_id, with the
  // id repeated in the text.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "插件草稿: draft_ABC");
}

TEST_F(Drafts, InvalidJsonIsWrittenAndReportedByValidation) {
  // Creation does not parse the adapter text, and the slug comes as its own argument, so broken
  // JSON can be stored and explained later by validation.
  auto written = create_plugin_draft(ctx(), "demo-game", "{not json", demo_skill());
  ASSERT_TRUE(written) << written.error().debug();
  apply(written->plan.id);
  auto report = validate_draft_locked(ctx(), written->draft.id);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->valid);
  ASSERT_EQ(report->issues.size(), 1u);
  // The brace is column 1 and the n after it column 2, where the parser wanted a quoted key.
  EXPECT_EQ(report->issues[0].message, "序列化错误: key must be a string at line 1 column 2");
}

TEST_F(Drafts, TheResultRecordsKeepTheirKeyOrder) {
  const DraftWriteResult written = write_demo();
  const std::string text = vlm::json::write(written);
  EXPECT_TRUE(text.starts_with(R"({"draft":{"id":")")) << text;
  // An unset time is written as null instead of being left out, and it closes the draft object
  // directly before plan.
  EXPECT_NE(text.find(R"("updatedAt":null},"plan":{)"), std::string::npos) << text;
}

}  // namespace
}  // namespace vlm::adapter_packages::testing
