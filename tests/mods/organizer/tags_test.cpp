// Mod tags of a game and the tag set of installs, in a real manager.db.
#include "mods/organizer/tags.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mod_organizer {
namespace {

class ModTags : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_ = std::make_unique<db::ManagerDb>(std::move(*opened));
    add_game("g1", "/g1");
    add_game("g2", "/g2");
    ASSERT_TRUE(
        db_->lock()->execute("INSERT INTO installs(id,game_id,name,status,installed_at,updated_at) VALUES "
                             "('i1','g1','Mod','enabled','t','t'),('p1','g1','Planned','planned','t','t')"));
  }
  void add_game(const std::string& id, const std::string& root) {
    ASSERT_TRUE(db_->lock()->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES (?1,'Game','game',?2,'t','t')", {id, root}));
  }
  ModTag save(const std::string& game, const std::string& name, const std::string& color = "#aabbcc",
              std::optional<std::string> id = std::nullopt) {
    auto tag = store_mod_tag(*db_, game, id, name, color);
    EXPECT_TRUE(tag) << tag.error().debug();
    return tag ? *tag : ModTag{};
  }
  std::vector<std::string> links(const std::string& install) {
    return *db_->lock()->query_all("SELECT tag_id FROM install_mod_tags WHERE install_id=?1 ORDER BY tag_id", {install},
                                   [](const db::Row& r) { return r.get<std::string>(0); });
  }
  std::int64_t edited(const std::string& install) {
    return *db_->lock()->query_scalar<std::int64_t>(
        "SELECT coalesce((SELECT tags_edited FROM install_organizations WHERE install_id=?1),-1)", {install});
  }

  vlm::testing::TempDir dir_;
  std::unique_ptr<db::ManagerDb> db_;
};

TEST_F(ModTags, SavingStoresTheCheckedNameAndUpperCaseColour) {
  const auto tag = save("g1", "  Trees  ", "#aabbcc");
  EXPECT_TRUE(tag.id.starts_with("tag_"));
  EXPECT_EQ(tag.name, "Trees");
  EXPECT_EQ(tag.color, "#AABBCC");
  EXPECT_EQ(*query_mod_tags(*db_, "g1"), std::vector<ModTag>{tag});
  EXPECT_EQ(mod_tag_json(tag), R"({"id":")" + tag.id + R"(","name":"Trees","color":"#AABBCC"})");
}

struct SaveRefusal {
  const char* name;
  std::string tag_name;
  std::string color;
  std::string message;
};

class SaveModTagRefusal : public ModTags, public ::testing::WithParamInterface<SaveRefusal> {};

TEST_P(SaveModTagRefusal, RefusesBeforeTouchingTheDatabase) {
  EXPECT_EQ(store_mod_tag(*db_, "g1", std::nullopt, GetParam().tag_name, GetParam().color).error(),
            AppError::invalid(GetParam().message));
  EXPECT_TRUE(query_mod_tags(*db_, "g1")->empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveModTagRefusal,
                         ::testing::Values(SaveRefusal{"Chars49", std::string(49, 'x'), "#000000",
                                                       "标签名称须为 1–48 个字符"},
                                           SaveRefusal{"OnlySpacesAndTabs", " \t ", "#000000", "标签名称须为 1–48 个字符"},
                                           SaveRefusal{"LineBreakInside", "a\nb", "#000000", "标签名称须为 1–48 个字符"},
                                           SaveRefusal{"NoHash", "x", "aabbcc1", "标签颜色须为 #RRGGBB"},
                                           SaveRefusal{"FiveDigits", "x", "#aabbc", "标签颜色须为 #RRGGBB"},
                                           SaveRefusal{"LetterBeyondF", "x", "#aabbcg", "标签颜色须为 #RRGGBB"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModTags, NamesOfAnyScriptUpTo48CharactersAreAccepted) {
  std::string name;
  for (int i = 0; i < 48; ++i) name += "漢";
  EXPECT_EQ(save("g1", name).name, name);
  EXPECT_EQ(save("g1", "Big  Trees").name, "Big  Trees");
}

TEST_F(ModTags, NamesThatDifferOnlyInCaseCollide) {
  const auto skyrim = save("g1", "Skyrim");
  EXPECT_EQ(store_mod_tag(*db_, "g1", std::nullopt, "SKYRIM", "#000000").error(), AppError::conflict("该游戏已有同名标签"));
  // Renaming a tag to another case of its own name keeps its id.
  EXPECT_EQ(save("g1", "SKYRIM", "#000000", skyrim.id).id, skyrim.id);
  // Another game may use the name.
  save("g2", "skyrim");
}

TEST_F(ModTags, NameKeysUseTheFullLowerCase) {
  save("g1", "ΟΔΟΣ");
  EXPECT_EQ(*db_->lock()->query_scalar<std::string>("SELECT name_key FROM mod_tags"), "οδος");
}

TEST_F(ModTags, SavingAnUnknownIdIsNotFoundUnlessTheNameCollidesFirst) {
  save("g1", "Trees");
  EXPECT_EQ(store_mod_tag(*db_, "g1", std::string("tag_x"), "Rocks", "#000000").error(), AppError::not_found("tag_x"));
  EXPECT_EQ(store_mod_tag(*db_, "g1", std::string("tag_x"), "trees", "#000000").error(),
            AppError::conflict("该游戏已有同名标签"));
  EXPECT_EQ(store_mod_tag(*db_, "nope", std::nullopt, "Rocks", "#000000").error(), AppError::not_found("nope"));
}

TEST_F(ModTags, SetModTagsLinksEachTagOnceAndMarksTheInstallEdited) {
  const auto a = save("g1", "A");
  const auto b = save("g1", "B");
  ASSERT_TRUE(replace_install_tags(*db_, "g1", "i1", {b.id, a.id, b.id}));
  auto expected = std::vector<std::string>{a.id, b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(links("i1"), expected);
  EXPECT_EQ(edited("i1"), 1);
  ASSERT_TRUE(replace_install_tags(*db_, "g1", "i1", {}));
  EXPECT_TRUE(links("i1").empty());
}

TEST_F(ModTags, SetModTagsWithAnotherGamesTagKeepsTheEarlierTags) {
  const auto a = save("g1", "A");
  const auto foreign = save("g2", "Z");
  ASSERT_TRUE(replace_install_tags(*db_, "g1", "i1", {a.id}));
  EXPECT_EQ(replace_install_tags(*db_, "g1", "i1", {a.id, foreign.id}).error(), AppError::not_found(foreign.id));
  EXPECT_EQ(links("i1"), std::vector<std::string>{a.id});
}

TEST_F(ModTags, SetModTagsNeedsAPresentInstallOfTheGame) {
  EXPECT_EQ(replace_install_tags(*db_, "g2", "i1", {}).error(), AppError::not_found("i1"));
  EXPECT_EQ(replace_install_tags(*db_, "g1", "p1", {}).error(), AppError::not_found("p1"));
  EXPECT_EQ(replace_install_tags(*db_, "nope", "i1", {}).error(), AppError::not_found("nope"));
}

TEST_F(ModTags, RecolouringOrDeletingATagMarksItsInstallsEdited) {
  ASSERT_TRUE(db_->lock()->execute("INSERT INTO install_organizations(install_id) VALUES ('i1')"));
  {
    auto conn = db_->lock();
    ASSERT_TRUE(attach_mod_tags_by_name(conn.conn(), "i1", "g1", {"Trees"}));
  }
  const auto tags = *query_mod_tags(*db_, "g1");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(edited("i1"), 0);
  save("g1", "Trees", "#112233", tags[0].id);
  EXPECT_EQ(edited("i1"), 1);
  ASSERT_TRUE(db_->lock()->execute("UPDATE install_organizations SET tags_edited=0"));
  ASSERT_TRUE(delete_mod_tag_record(*db_, "g1", tags[0].id));
  EXPECT_EQ(edited("i1"), 1);
  EXPECT_TRUE(links("i1").empty());
  EXPECT_EQ(delete_mod_tag_record(*db_, "g1", tags[0].id).error(), AppError::not_found(tags[0].id));
}

TEST_F(ModTags, AttachingByNameReusesTagsOfTheSameKey) {
  const auto user = save("g1", "VISUALS", "#000000");
  ASSERT_TRUE(db_->lock()->execute("INSERT INTO install_organizations(install_id) VALUES ('i1')"));
  {
    auto conn = db_->lock();
    ASSERT_TRUE(attach_mod_tags_by_name(conn.conn(), "i1", "g1", {"Visuals", "visuals", "Trees"}));
  }
  const auto tags = *query_mod_tags(*db_, "g1");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].name, "Trees");
  EXPECT_EQ(tags[0].color, default_tag_color("trees"));
  EXPECT_EQ(tags[1], user);
  EXPECT_EQ(links("i1").size(), 2u);
}

TEST(DefaultTagColor, HashesTheKeyBytes) {
  // "visuals": the byte hash times 31 modulo 8 picks index 3; "trees" index 5.
  EXPECT_EQ(default_tag_color("visuals"), "#BE185D");
  EXPECT_EQ(default_tag_color("trees"), "#7E22CE");
  EXPECT_EQ(default_tag_color(""), "#6366F1");
}

TEST(PrepareInstallOrganization, WritesTheBlockWithCheckedTexts) {
  nlohmann::json metadata;
  OrganizationSuggestion suggestion{"  ", {}};
  for (int i = 0; i < 20; ++i) suggestion.tags.push_back("t" + std::to_string(i));
  suggestion.tags.insert(suggestion.tags.begin(), std::string(49, 'x'));
  prepare_install_organization(metadata, suggestion, "de");
  const auto& block = metadata["organization"];
  EXPECT_EQ(block["displayName"], "");
  EXPECT_EQ(block["locale"], "de");
  ASSERT_EQ(block["tags"].size(), 16u);
  EXPECT_EQ(block["tags"][0], "t0");
  EXPECT_EQ(metadata.dump(),
            R"({"organization":{"displayName":"","locale":"de","tags":[)" + block["tags"].dump().substr(1) + "}}");
  nlohmann::json none = {{"organization", 1}, {"modType", "x"}};
  prepare_install_organization(none, std::nullopt, "en");
  EXPECT_EQ(none["organization"],
            nlohmann::json({{"displayName", ""}, {"locale", "en"}, {"tags", nlohmann::json::array()}}));
}

TEST(ChooseInstallDisplayName, PrefersTheTrustedBlockNameThenTheRelabelledName) {
  EXPECT_EQ(choose_install_display_name({{"displayName", " Lush Forests "}}, "x.zip", "en"),
            std::optional<std::string>("Lush Forests"));
  EXPECT_EQ(choose_install_display_name({{"displayName", "mod_v2"}}, "Skyrim - texture_pack", "zh-CN"),
            std::optional<std::string>("Skyrim - 材质包"));
  EXPECT_EQ(choose_install_display_name(nullptr, "download (3).zip", "en"), std::nullopt);
}

}  // namespace
}  // namespace vlm::mod_organizer
