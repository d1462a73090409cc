// The skills built into the program: their lookup by name, their front matter and the organise
// skill's body with the user's switch in a real manager.db.
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "model/system_skills/system_skills.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {
namespace {

TEST(SystemSkills, AreTheSevenInTheirFixedOrder) {
  std::vector<std::string_view> names;
  for (const auto& skill : system_skills()) names.push_back(skill.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"system-adapter-authoring", "system-web-search", "system-mod-download",
                                                  "system-mod-commission", "system-mod-install", "system-mod-organize",
                                                  "system-mod-uninstall"}));
  // The commission skill links the commission page this build was made with.
  const auto commission = match_system_skill_name("system-mod-commission")->text;
  EXPECT_EQ(commission.find("@VLM_"), std::string_view::npos);
  EXPECT_NE(commission.find("https://"), std::string_view::npos);
}

TEST(SystemSkills, AreFoundByTheirExactName) {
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
    EXPECT_TRUE(skill.text.starts_with("---\r\nname: " + std::string(skill.name) + "\r\ndescription: \"" +
                                       std::string(skill.description) + "\"\r\n---\r\n"));
    for (std::size_t at = skill.text.find('\n'); at != std::string_view::npos; at = skill.text.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && skill.text[at - 1] == '\r') << "bare line feed at byte " << at;
    }
  }
}

TEST(SystemSkillBody, IsTheTrimmedTextAfterTheClosingDelimiter) {
  EXPECT_EQ(*system_skill_body("---\nname: a\n---\n\n  body text \n"), "body text");
  EXPECT_EQ(*system_skill_body("---\r\nname: a\r\n---\r\n# Title\r\n"), "# Title");
  // A delimiter with line feeds on both sides wins over an earlier CR LF one.
  EXPECT_EQ(*system_skill_body("---\r\nname: a\r\n---\r\nfirst\n---\nsecond"), "second");
  auto missing = system_skill_body("---\r\nname: a\r\n--- \r\nbody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::invalid("内置 Mod 整理 Skill 缺少正文"));
}

class OrganizeSkillBody : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void store_preference(bool enabled) {
    auto locked = db_->lock();
    ASSERT_TRUE(locked.conn().execute("INSERT OR REPLACE INTO system_skill_preferences(name, enabled) VALUES (?1, ?2)",
                                      {"system-mod-organize", enabled}));
  }

  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
};

TEST_F(OrganizeSkillBody, IsTheOrganiserInstructionWhileTheSkillIsOn) {
  auto body = organize_skill_body(*db_);
  ASSERT_TRUE(body) << body.error().display();
  ASSERT_TRUE(body->has_value());
  EXPECT_TRUE((*body)->starts_with("# 整理已安装的 Mod"));
  EXPECT_NE((*body)->find("insufficientEvidence"), std::string_view::npos);
  EXPECT_NE((*body)->find("给出一至三个有依据的简短分类标签，优先复用同一游戏已有的同义标签及其原有拼写。"),
            std::string_view::npos);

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
    auto locked = db_->lock();
    ASSERT_TRUE(locked.conn().execute_batch("DROP TABLE system_skill_preferences"));
  }
  auto body = organize_skill_body(*db_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace vlm::agent
