// Which entries a game sees and may use, and binding entries filed by name.
#include "mods/library/belonging.hpp"

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::mod_library {
namespace {

// Covers which games see a library entry and which one may use it. An entry without a game id is
// matched by game name, so several games can list it; binding gives it to one game and hides it
// from the rest. The tests seed games and entries, then compare three views of the same rows: the
// listing, the ownership check and the binding call. Removal from a game's list overrides all
// three.
class Belonging : public testing::LibraryFixture {
 protected:
  std::vector<std::string> listed(const std::string& game) {
    std::vector<std::string> ids;
    for (const auto& e :
         vlm::testing::checked_value(list_library_entries_for_game(database(), game), "the library's entries"))
      ids.push_back(e.id);
    return ids;
  }
  Status belongs(const std::string& game, const std::string& entry_id) {
    // One lock covers both the load and the check, so the entry cannot change between them. The id
    // must exist, because the entry is dereferenced below.
    auto conn = database().lock();
    auto entry = load_library_entry_binding(conn.conn(), entry_id);
    EXPECT_TRUE(entry && *entry);
    return check_entry_belongs_to_game(conn.conn(), game, **entry);
  }
  void hide(const std::string& game, const std::string& entry_id) {
    ASSERT_TRUE(database().lock()->execute("INSERT INTO removed_mod_items(game_id,kind,item_id) VALUES (?1,'archive',?2)",
                                           {game, entry_id}));
  }
};

TEST_F(Belonging, TwoGamesOfOneNameBothListAnUnboundEntryButNeitherOwnsIt) {
  add_game("t1", "Terraria");
  // Differs from the first name in case and by a trailing space, yet both games list the entry:
  // names are compared in a normalised form.
  add_game("t2", "terraria ");
  add_entry("e1", "Terraria", std::nullopt, "bytes");
  EXPECT_EQ(listed("t1"), std::vector<std::string>{"e1"});
  EXPECT_EQ(listed("t2"), std::vector<std::string>{"e1"});
  EXPECT_EQ(belongs("t1", "e1").error(), AppError::conflict("存在同名的游戏登记，请先明确绑定模组归档"));
}

TEST_F(Belonging, BindingTwiceWritesOnceAndOtherGamesNoLongerSeeIt) {
  add_game("t1", "Terraria");
  add_game("t2", "Terraria");
  add_entry("e1", "Terraria", std::nullopt, "bytes");
  // The two games share a name, which makes the ownership check ambiguous, but an explicit binding
  // names its game and so settles it.
  auto first = bind_entry_to_game(*context_, "t1", "e1");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->game_id, std::optional<std::string>("t1"));
  // A second binding must not write: a trigger would fail any update of the row.
  ASSERT_TRUE(database().lock()->execute_batch(
      "CREATE TEMP TRIGGER no_update BEFORE UPDATE ON mod_library_entries BEGIN SELECT RAISE(ABORT,'written'); END;"));
  // Succeeds only because nothing is updated. The trigger stays for the rest of the test, so the
  // refused binding to t2 below must also stop before any write.
  auto second = bind_entry_to_game(*context_, "t1", "e1");
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->game_id, std::optional<std::string>("t1"));
  EXPECT_EQ(listed("t2"), std::vector<std::string>{});
  EXPECT_TRUE(belongs("t1", "e1"));
  EXPECT_EQ(belongs("t2", "e1").error(), AppError::denied("归档属于另一已登记游戏"));
  EXPECT_EQ(bind_entry_to_game(*context_, "t2", "e1").error(), AppError::denied("归档已绑定到另一已登记游戏"));
}

TEST_F(Belonging, ARemovedArchiveIsNeitherListedNorBound) {
  add_game("g", "Skyrim");
  add_entry("e1", "Skyrim", std::nullopt, "bytes");
  hide("g", "e1");
  EXPECT_EQ(listed("g"), std::vector<std::string>{});
  EXPECT_EQ(bind_entry_to_game(*context_, "g", "e1").error(), AppError::not_found("此归档已从游戏的管理列表删除"));
  EXPECT_EQ(belongs("g", "e1").error(), AppError::not_found("此归档已从游戏的管理列表删除"));
}

TEST_F(Belonging, ARenamedGameNoLongerSeesEntriesOfItsOldName) {
  add_game("g", "Skyrim");
  add_entry("e1", "Skyrim", std::nullopt, "bytes");
  // Only the game changes; the entry keeps the name it was filed under, so the two no longer match
  // and the unbound entry drops out of the list.
  ASSERT_TRUE(database().lock()->execute("UPDATE games SET name='Oblivion' WHERE id='g'"));
  EXPECT_EQ(listed("g"), std::vector<std::string>{});
  EXPECT_EQ(bind_entry_to_game(*context_, "g", "e1").error(), AppError::denied("归档与此游戏名称不匹配"));
}

TEST_F(Belonging, BindingVerifiesTheArchiveFirst) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::nullopt, "bytes");
  // Same length as "bytes", so the size still agrees and only the digest can reveal the change.
  testing::write_file(roots().data_root / entry.archive_relative_path, "BYTES");
  EXPECT_EQ(bind_entry_to_game(*context_, "g", "e1").error(), AppError::conflict("归档大小、摘要或文件身份与记录不符"));
  // The refused binding must leave the entry unbound.
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries WHERE game_id IS NULL"), 1);
}

TEST_F(Belonging, ListsAsTheFrontEndReadsIt) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::nullopt, "bytes");
  const std::string json = library_entry_json(entry);
  EXPECT_TRUE(json.starts_with(R"({"artifactId":"e1","gameName":"Skyrim","gameId":null,"name":"Mod e1",)")) << json;
  // Absent values are written as null rather than left out, and authorHint is the last member.
  // This order differs from the sorted keys of serialize_download_record.
  EXPECT_NE(json.find(R"("projectPage":null,"authorHint":null})"), std::string::npos) << json;
  EXPECT_EQ(json.find("sha512"), std::string::npos);
}

}  // namespace
}  // namespace vlm::mod_library
