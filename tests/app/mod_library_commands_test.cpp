// The library, tag and managed-list commands through the dispatcher, on the started application's
// manager.db and data root.
#include <gtest/gtest.h>

#include "core/util/digest.hpp"
#include "core/util/uuid.hpp"
#include "games_fixture.hpp"
#include "mods/library/ingest.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

// Exercises the library through JSON commands and reads the tables where an answer alone would not
// prove the effect. Archives enter either as a staged import, filed by a direct library call, or
// as a download receipt that is retried through download_mod. Entries start out tied to a game
// name and reach a registered game by that name until they are bound to one. Install records are
// inserted as bare rows, since these tests need their status and not their files.
class ModLibraryCommands : public GameCommands {
 protected:
  // A staged desktop import filed under `game_name` without a game.
  std::string ingest(const std::string& game_name, const std::string& bytes) {
    // A fresh folder for each call lets one test stage several files named "mod.zip" without
    // overwriting. The entry's id is "e-" and the first eight characters of the same value.
    const std::string folder = util::new_uuid_v4();
    const auto path = state().roots.staging_dir() / "imports" / folder / "mod.zip";
    vlm::testing::write_file(path, bytes);
    // Digest and size are computed from the bytes just written, so the import record agrees with
    // the file.
    mod_library::StagedImport staged{"e-" + folder.substr(0, 8), path, "mod.zip", util::hex_encode(util::sha256(bytes)),
                                     static_cast<std::int64_t>(bytes.size())};
    auto entry = mod_library::import_local_archive_to_library({state().db, state().roots}, staged, game_name, std::nullopt);
    EXPECT_TRUE(entry) << entry.error().debug();
    return staged.id;
  }
  // Dereferences the result unchecked, so the query must succeed and return a row, as a count(*)
  // does.
  std::int64_t scalar(const std::string& sql) { return *state().db.lock()->query_scalar<std::int64_t>(sql); }
};

TEST_F(ModLibraryCommands, TwoGamesOfOneNameListAnUnboundEntryAndBindingTwiceWritesOnce) {
  register_game("t1", "Terraria", root_ / "t1");
  register_game("t2", "Terraria", root_ / "t2");
  const auto id = ingest("Terraria", "archive");
  // While the entry is unbound, both games find it through their shared name and see a null
  // gameId.
  for (const std::string game : {"t1", "t2"}) {
    const auto listed = call("list_mod_library", {{"gameId", game}});
    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["artifactId"], id);
    EXPECT_EQ(listed.value[0]["gameId"], nullptr);
  }
  const auto bound = call("bind_mod_library_entry", {{"gameId", "t1"}, {"artifactId", id}});
  ASSERT_TRUE(bound.ok) << bound.value;
  EXPECT_EQ(bound.value["gameId"], "t1");
  // From here any UPDATE on the table aborts, so the second bind can succeed only if it writes
  // nothing to the row. A temporary trigger belongs to the connection that created it.
  ASSERT_TRUE(state().db.lock()->execute_batch(
      "CREATE TEMP TRIGGER no_write BEFORE UPDATE ON mod_library_entries BEGIN SELECT RAISE(ABORT,'x'); END;"));
  EXPECT_TRUE(call("bind_mod_library_entry", {{"gameId", "t1"}, {"artifactId", id}}).ok);
  // Binding to t1 takes the entry off the list of t2, although the names still match.
  EXPECT_TRUE(call("list_mod_library", {{"gameId", "t2"}}).value.empty());
}

TEST_F(ModLibraryCommands, ARemovedArchiveCannotBeBound) {
  register_game("g", "Skyrim", root_ / "g");
  const auto id = ingest("Skyrim", "archive");
  // Success is answered with a JSON null, so the effect of the removal shows in the bind that
  // follows.
  const auto removed = call("remove_managed_mod", {{"gameId", "g"}, {"target", {{"kind", "archive"}, {"id", id}}}});
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(removed.value, nullptr);
  const auto bound = call("bind_mod_library_entry", {{"gameId", "g"}, {"artifactId", id}});
  ASSERT_FALSE(bound.ok);
  EXPECT_EQ(bound.value["message"], "未找到: 此归档已从游戏的管理列表删除") << bound.value;
  // A target kind that is not known is refused instead of being ignored.
  EXPECT_FALSE(call("remove_managed_mod", {{"gameId", "g"}, {"target", {{"kind", "other"}, {"id", id}}}}).ok);
}

TEST_F(ModLibraryCommands, TagsAreSavedListedAssignedAndDeleted) {
  register_game("g", "Skyrim", root_ / "g");
  // The second game exists to own a tag that the first game must not be able to use.
  register_game("h", "Oblivion", root_ / "h");
  ASSERT_TRUE(state().db.lock()->execute(
      "INSERT INTO installs(id,game_id,name,status,installed_at,updated_at) VALUES ('i1','g','Mod','enabled','t','t')"));
  const auto saved = call("save_mod_tag", {{"gameId", "g"}, {"name", "Skyrim"}, {"color", "#aabbcc"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // The colour is stored in upper case: "#aabbcc" comes back as "#AABBCC".
  EXPECT_EQ(saved.value["color"], "#AABBCC");
  // Names clash regardless of case, so "SKYRIM" collides with the saved "Skyrim".
  const auto clash = call("save_mod_tag", {{"gameId", "g"}, {"name", "SKYRIM"}, {"color", "#000000"}});
  EXPECT_EQ(clash.value["message"], "冲突: 该游戏已有同名标签") << clash.value;
  // 49 characters, one above the limit of 48 that the message states.
  const auto longer = call("save_mod_tag", {{"gameId", "g"}, {"name", std::string(49, 'x')}, {"color", "#000000"}});
  EXPECT_EQ(longer.value["message"], "无效输入: 标签名称须为 1–48 个字符") << longer.value;
  const auto other = call("save_mod_tag", {{"gameId", "h"}, {"name", "Other"}, {"color", "#000000"}});
  ASSERT_TRUE(other.ok);

  const std::string tag = saved.value["id"];
  ASSERT_TRUE(call("set_mod_tags", {{"gameId", "g"}, {"installId", "i1"}, {"tagIds", {tag}}}).ok);
  // One event after three accepted calls: assigning tags is recorded, saving them is not.
  EXPECT_EQ(usage_events(), std::vector<std::string>{"mod_tags_updated"});
  // The tag exists but belongs to game h, so assigning it to an install of game g fails, and the
  // error names the tag's id.
  const auto foreign = call("set_mod_tags", {{"gameId", "g"}, {"installId", "i1"}, {"tagIds", {other.value["id"]}}});
  ASSERT_FALSE(foreign.ok);
  EXPECT_NE(foreign.value.dump().find(other.value["id"].get<std::string>()), std::string::npos) << foreign.value;
  // The refused call did not clear the earlier assignment, so a set that fails leaves the old tags
  // in place.
  EXPECT_EQ(scalar("SELECT count(*) FROM install_mod_tags WHERE install_id='i1'"), 1);

  const auto listed = call("list_mod_tags", {{"gameId", "g"}});
  // Equal to the full object save_mod_tag returned, and free of the other game's tag.
  EXPECT_EQ(listed.value, json::array({saved.value}));
  ASSERT_TRUE(call("delete_mod_tag", {{"gameId", "g"}, {"id", tag}}).ok);
  EXPECT_TRUE(call("list_mod_tags", {{"gameId", "g"}}).value.empty());
  // An unknown game is an error, which keeps it apart from a game without tags.
  EXPECT_FALSE(call("list_mod_tags", {{"gameId", "nope"}}).ok);
}

TEST_F(ModLibraryCommands, AnEnabledRecordStaysOnTheList) {
  register_game("g", "Skyrim", root_ / "g");
  ASSERT_TRUE(state().db.lock()->execute(
      "INSERT INTO installs(id,game_id,name,status,installed_at,updated_at) VALUES ('i1','g','Mod','enabled','t','t')"));
  // The record's "enabled" status blocks the removal: dropping it from the list would leave its
  // files in the game folder with no entry to uninstall them by.
  const auto refused = call("remove_managed_mod", {{"gameId", "g"}, {"target", {{"kind", "record"}, {"id", "i1"}}}});
  EXPECT_EQ(refused.value["message"], "冲突: 请先完成卸载或回滚，再从管理列表删除") << refused.value;
}

// A download whose hand-over to the library failed waits as a receipt classified for a game name
// without a game. Its retry may write the name in other cases and spacing, the same name key: the
// archive is then filed under that key. A name of another key is refused and the file stays.
TEST_F(ModLibraryCommands, ARetryUnderAGameNameOfTheSameKeyFilesTheWaitingDownload) {
  const std::string bytes = "downloaded bytes";
  download::DownloadArtifact artifact;
  artifact.id = util::new_uuid_v4();
  artifact.filename = "sodium.zip";
  // The artifact's id leads the file name, and the canonical folder gives the receipt a path
  // without symbolic links.
  artifact.path = fs::canonical(state().roots.downloads_dir()) / (artifact.id + "-sodium.zip");
  vlm::testing::write_file(artifact.path, bytes);
  artifact.size = bytes.size();
  artifact.sha256 = util::hex_encode(util::sha256(bytes));
  // Only the game name is set; the three empty fields leave the download without a registered
  // game.
  const download_tasks::NativeDownloadIntent classified{"Stardew Valley", std::nullopt, std::nullopt, std::nullopt};
  // Puts the receipt in the state a failed hand-over leaves behind: the file is in downloads and
  // no library entry exists yet.
  ASSERT_TRUE(download_tasks::save_download_receipt({state().roots, state().db, nullptr}, artifact,
                                                    {"modrinth", "P1", "V1", "Sodium", "1.0", std::nullopt, classified}));
  // Sends the artifact's id with a game name and no game id, so the name alone decides whether the
  // retry matches.
  const auto retry = [&](const std::string& game_name) {
    return call("download_mod",
                {{"taskId", "retry"}, {"artifactId", artifact.id}, {"classification", {{"gameName", game_name}}}});
  };

  // "StardewValley" shows that spaces are part of the key and are not dropped, and "Stardew Valley
  // 2" that a shared beginning is not enough.
  for (const std::string other : {"StardewValley", "Stardew Valley 2"}) {
    const auto refused = retry(other);
    ASSERT_FALSE(refused.ok) << other;
    EXPECT_EQ(refused.value["message"], "冲突: 重试必须使用原下载归类的游戏") << refused.value;
  }
  // The refused retries left the bytes untouched, so the accepted one below still has a file to
  // hand over.
  EXPECT_EQ(vlm::testing::read_file(artifact.path), bytes);

  // Lower-casing and folding the run of three spaces into one gives "stardew valley", the key of
  // the classified name.
  const auto retried = retry("stardew   VALLEY");
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_EQ(retried.value["artifactId"], artifact.id);
  // Filing moves the archive out of downloads; the last check finds the same bytes at its place in
  // the library.
  EXPECT_FALSE(fs::exists(artifact.path));
  EXPECT_EQ(*state().db.lock()->query_scalar<std::string>("SELECT game_name_key FROM mod_library_entries WHERE id=?1",
                                                          {artifact.id}),
            "stardew valley");
  // The game registered under the classified name finds the entry.
  register_game("sv", "Stardew Valley", root_ / "sv");
  const auto listed = call("list_mod_library", {{"gameId", "sv"}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u) << listed.value;
  EXPECT_EQ(listed.value[0]["artifactId"], artifact.id);
  // The listed path is relative to the data root and has to be joined to it before reading.
  EXPECT_EQ(vlm::testing::read_file(state().roots.data_root / listed.value[0]["archiveRelativePath"].get<std::string>()),
            bytes);
}

}  // namespace
}  // namespace vlm::app::testing
