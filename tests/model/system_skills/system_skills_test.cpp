// The skills built into the program: their lookup by name, their front matter and the organise
// skill's body with the user's switch in a real manager.db.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "model/system_skills/system_skills.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::agent {
namespace {

// Checks the built-in skills at three levels: the list and its lookup by name, the shipped texts,
// and the body cut out from a text. The parameterised cases fetch a skill by name and compare its
// headings, the names it mentions and its size with values written here. The last fixture opens a
// new manager.db for each test and stores the user's switch before asking for the organise body.
// That call has three outcomes: a body, a successful empty answer, or a database error.
TEST(SystemSkills, AreTheSevenInTheirFixedOrder) {
  std::vector<std::string_view> names;
  for (const auto& skill : system_skills()) names.push_back(skill.name);
  // Whole vectors are compared, so a reordered list fails just like a missing or extra skill.
  EXPECT_EQ(names, (std::vector<std::string_view>{"system-adapter-authoring", "system-web-search", "system-mod-download",
                                                  "system-mod-commission", "system-mod-install", "system-mod-organize",
                                                  "system-mod-uninstall"}));
  // The commission skill links the commission page this build was made with.
  const auto commission = match_system_skill_name("system-mod-commission")->text;
  // A placeholder left in the text would reach the model as it stands; the https check also
  // catches a text whose address was dropped altogether.
  EXPECT_EQ(commission.find("@VLM_"), std::string_view::npos);
  EXPECT_NE(commission.find("https://"), std::string_view::npos);
}

TEST(SystemSkills, AreFoundByTheirExactName) {
  // ASSERT ends the test on a null result, since the next line dereferences the pointer.
  ASSERT_NE(match_system_skill_name("system-web-search"), nullptr);
  EXPECT_EQ(match_system_skill_name("system-web-search")->name, "system-web-search");
  EXPECT_EQ(match_system_skill_name("System-Web-Search"), nullptr);
  EXPECT_EQ(match_system_skill_name("system-web-search "), nullptr);
  ASSERT_NE(match_system_skill_name("system-mod-organize"), nullptr);
  EXPECT_EQ(match_system_skill_name("system-mod-organize")->location, "plugins/skills/system-mod-organize/SKILL.md");
  EXPECT_EQ(match_system_skill_name("System-Mod-Organize"), nullptr);
  EXPECT_EQ(match_system_skill_name("system-mod-organize "), nullptr);
  EXPECT_EQ(match_system_skill_name(""), nullptr);
}

TEST(SystemSkills, EveryTextUsesCrLfAndNamesItselfInItsFrontMatter) {
  for (const auto& skill : system_skills()) {
    SCOPED_TRACE(std::string(skill.name));
    // The description is compared unescaped between its double quotes, and the closing delimiter
    // must follow it directly, so a third front matter key fails here.
    EXPECT_TRUE(skill.text.starts_with("---\r\nname: " + std::string(skill.name) + "\r\ndescription: \"" +
                                       std::string(skill.description) + "\"\r\n---\r\n"));
    // Visits each line feed and looks at the byte before it; "at > 0" keeps a leading line feed
    // from reading at -1. In "a\r\nb\n" the one at byte 2 passes and the one at byte 4 is
    // reported.
    for (std::size_t at = skill.text.find('\n'); at != std::string_view::npos; at = skill.text.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && skill.text[at - 1] == '\r') << "bare line feed at byte " << at;
    }
  }
}

// What the model acts on: the headings that structure each text and the real names of the tools
// and values it tells the model to use.
struct SkillText {
  std::string name;
  std::vector<std::string> headings;  // the level-one heading, then the level-two ones in order
  std::vector<std::string> mentions;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SkillText's namespace;
// without it a failing case is printed as raw bytes.
void PrintTo(const SkillText& c, std::ostream* out) { *out << c.name; }

class ShippedSkill : public ::testing::TestWithParam<SkillText> {};

// Cuts the text at CR LF and keeps the lines that begin with one or two hashes and a space, marks
// included: "# A\r\nx\r\n### C\r\n## B" gives "# A" and "## B". Code fences are not tracked, so
// such a line inside one counts too.
std::vector<std::string> headings_of(std::string_view text) {
  std::vector<std::string> headings;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\r\n", at);
    const auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("# ") || line.starts_with("## ")) headings.emplace_back(line);
    // The last line may lack a CR LF. Without this break, npos + 2 would wrap round to 1 and the
    // loop would scan the text again without end.
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return headings;
}

TEST_P(ShippedSkill, HasItsHeadingsToolNamesAndSize) {
  const auto* skill = match_system_skill_name(GetParam().name);
  ASSERT_NE(skill, nullptr);
  EXPECT_EQ(headings_of(skill->text), GetParam().headings);
  for (const auto& mention : GetParam().mentions) {
    EXPECT_NE(skill->text.find(mention), std::string_view::npos) << mention;
  }
  // Both limits are inclusive and count bytes, not characters: a Chinese character takes three
  // bytes in UTF-8, so 8600 bytes hold at most 2866 of them.
  EXPECT_GE(skill->text.size(), 1400u);
  EXPECT_LE(skill->text.size(), 8600u);
}

// Nothing ties these values to system_skills(), so a new skill gets no heading, mention or size
// check until a case is added here.
INSTANTIATE_TEST_SUITE_P(
    Skills, ShippedSkill,
    ::testing::Values(
        SkillText{"system-adapter-authoring",
                  {"# 创建或更新游戏适配包", "## 从 Marrowick取得云端适配包", "## 用平台 MCP 核实安装规则",
                   "## 编写、验证和部署", "## 发布到云目录"},
                  {"list_plugin_packages",
                   "read_plugin_package",
                   "search_cloud_plugins",
                   "preview_cloud_plugin",
                   "import_cloud_plugin",
                   "write_plugin_draft",
                   "validate_plugin",
                   "list_plugin_drafts",
                   "install_plugin",
                   "set_game_adapter",
                   "publish_plugin",
                   "read_skill",
                   "extract_preview",
                   "ask_user",
                   "installRoots",
                   "modTypes",
                   "archiveRules",
                   "single_file",
                   "mod_directory",
                   "strip_prefix",
                   "manual",
                   "mcpServers",
                   "streamable_http",
                   "stdio"}},
        SkillText{"system-web-search",
                  {"# 搜索公开网页"},
                  {"web_search", "read_skill", "system-mod-download", "preview_game_identity", "search_game_identity"}},
        SkillText{"system-mod-download",
                  {"# 查找并下载指定 Mod", "## 优先使用对应来源 MCP", "## 仅在来源无法取得文件时用 Playwright MCP",
                   "## 归入对应游戏的 Mods 库"},
                  {"marrowick_http", "marrowick_oruvo", "list_mod_receipt_folders", "file_received_mod",
                   "retry_mod_library_download", "| 服务 ID |"}},
        SkillText{"system-mod-commission", {"# 到 Marrowick创建委托", "## 给玩家的委托指引"}, {"https://"}},
        SkillText{"system-mod-install",
                  {"# 从游戏分类库安装 Mod", "## 重装与修复"},
                  {"list_mod_library", "bind_mod_library_entry", "match_mod_install", "inspect_install",
                   "install_library_mod", "\"adapter\"", "\"approvedMappings\"", "\"archive\"", "\"singleFile\"",
                   "\"automatic\"", "list_installs", "rollback_transaction", "uninstall_mod"}},
        SkillText{"system-mod-organize",
                  {"# 整理已安装的 Mod"},
                  {"displayName", "tags", "200", "48", R"({"insufficientEvidence":true})"}},
        SkillText{"system-mod-uninstall",
                  {"# 卸载已登记的 Mod"},
                  {"list_installs", "inspect_install", "uninstall_mod", "rollback_transaction", "forget_uninstalled_mod",
                   "\"safe_uninstall\"", "\"rollback_install\"", "\"rollback_replacement\"", "\"forget_missing_files\""}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a case name, so
      // "system-web-search" becomes "system_web_search".
      std::string name = info.param.name;
      std::ranges::replace(name, '-', '_');
      return name;
    });

TEST(SystemSkillBody, IsTheTrimmedTextAfterTheClosingDelimiter) {
  EXPECT_EQ(*system_skill_body("---\nname: a\n---\n\n  body text \n"), "body text");
  EXPECT_EQ(*system_skill_body("---\r\nname: a\r\n---\r\n# Title\r\n"), "# Title");
  // A delimiter with line feeds on both sides wins over an earlier CR LF one.
  EXPECT_EQ(*system_skill_body("---\r\nname: a\r\n---\r\nfirst\n---\nsecond"), "second");
  // The space after the dashes keeps this line from being a delimiter, so the text has no body and
  // the call fails instead of returning the rest.
  auto missing = system_skill_body("---\r\nname: a\r\n--- \r\nbody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::invalid("内置 Mod 整理 Skill 缺少正文"));
}

class OrganizeSkillBody : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  // The lock is held until the helper returns, so the caller can use the database straight
  // afterwards. REPLACE lets a test store the switch twice. A failed ASSERT leaves this helper but
  // not the test that called it.
  void store_preference(bool enabled) {
    auto locked = db_->lock();
    ASSERT_TRUE(locked.conn().execute("INSERT OR REPLACE INTO system_skill_preferences(name, enabled) VALUES (?1, ?2)",
                                      {"system-mod-organize", enabled}));
  }

  // Declared before db_ so that it is destroyed after it: the database object is gone before the
  // directory's destructor runs.
  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(OrganizeSkillBody, IsTheOrganiserInstructionWhileTheSkillIsOn) {
  auto body = organize_skill_body(*db_);
  ASSERT_TRUE(body) << body.error().display();
  // The outer result tells whether the read worked, the inner optional whether the skill is on. No
  // switch has been stored by the test yet, so a skill without one counts as on.
  ASSERT_TRUE(body->has_value());
  EXPECT_TRUE((*body)->starts_with("# 整理已安装的 Mod"));
  EXPECT_NE((*body)->find("insufficientEvidence"), std::string_view::npos);
  EXPECT_NE((*body)->find("一至三个有依据的简短分类标签"), std::string_view::npos);
  EXPECT_NE((*body)->find(R"({"insufficientEvidence":true})"), std::string_view::npos);

  store_preference(true);
  EXPECT_TRUE(organize_skill_body(*db_)->has_value());
}

TEST_F(OrganizeSkillBody, IsNoneWhileTheUserHasTheSkillSwitchedOff) {
  store_preference(false);
  auto body = organize_skill_body(*db_);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_FALSE(body->has_value());
}

TEST_F(OrganizeSkillBody, PassesOnADatabaseFailure) {
  {
    // The inner scope gives the lock back before organize_skill_body is handed the same database.
    auto locked = db_->lock();
    ASSERT_TRUE(locked.conn().execute_batch("DROP TABLE system_skill_preferences"));
  }
  auto body = organize_skill_body(*db_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace vlm::agent
