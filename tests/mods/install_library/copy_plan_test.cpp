// The loads that open a library install, on real manager.db rows and library files, and the copy
// operations and installed-file records that close its plan.
#include <gtest/gtest.h>

#include "adapter_text.hpp"
#include "library_fixture.hpp"
#include "mods/install_library/copy_plan.hpp"
#include "mods/install_library/install_loads.hpp"

namespace vlm::install_library {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

// The expected paths are built from the row the fixture returned, so the test pins the layout rule
// and not one literal path: payload_path is the data root plus the row's archive path.
TEST(LibraryEntryForInstall, ResolvesTheEntrysPayloadAndCacheInTheLibraryLayout) {
  LibraryFixture fixture;
  const auto row = fixture.add_library_entry("lib_a", "Mod.zip", "payload");
  const auto entry = load_library_entry_for_install(fixture.roots(), fixture.db(), testing::kGameId, "lib_a");
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_EQ(entry->entry_id, "lib_a");
  EXPECT_EQ(entry->game_id, testing::kGameId);
  EXPECT_EQ(entry->filename, "Mod.zip");
  EXPECT_EQ(entry->sha256, row.sha256);
  EXPECT_EQ(entry->payload_path, fixture.roots().data_root / row.archive_relative_path);
  // The SHA-256 is the last folder of the cache path, so the same entry with other bytes would get
  // another cache folder.
  EXPECT_EQ(entry->payload_cache_dir(), fixture.roots().data_root / row.payload_relative_path / row.sha256);
  EXPECT_EQ(entry->version, "1.0");
  EXPECT_EQ(entry->source_id, "local");
  // The fixture writes project_id and version_id as NULL, and such a local entry loads without a
  // download origin.
  EXPECT_FALSE(entry->download_origin);
}

TEST(LibraryEntryForInstall, RefusesAnEntryOfAnotherGameAndAnUnknownEntry) {
  LibraryFixture fixture;
  fixture.add_library_entry("lib_a", "Mod.zip", "payload");
  // The second game is really registered, with a folder of its own, so the refusal below is about
  // who owns lib_a and not about an unknown game id.
  fixture.add_game(LibraryFixture::make_dir(fixture.temp().path() / "other"), "windows", "game_other");
  const auto other = load_library_entry_for_install(fixture.roots(), fixture.db(), "game_other", "lib_a");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "归档属于另一已登记游戏");
  // Here the game is the right one and the entry id alone is unknown; the message carries that id.
  const auto unknown = load_library_entry_for_install(fixture.roots(), fixture.db(), testing::kGameId, "lib_x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "模组库归档: lib_x");
}

// Three states of one database follow each other: a slug without a plugins row, the same slug with
// its row, then no slug. fixture.game() is called again for each because it returns a record by
// value, which would miss the later UPDATE.
TEST(GameAdapterForInstall, IsTheEnabledAdapterOrTheRegistrysRefusal) {
  LibraryFixture fixture;
  const auto missing = load_game_adapter_for_install(fixture.db(), fixture.game());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "适配包: test-game");
  fixture.add_adapter_row("test-game", "1.0.0", testing::adapter_text("test-game", "1.0.0"));
  const auto found = load_game_adapter_for_install(fixture.db(), fixture.game());
  ASSERT_TRUE(found) << found.error().display();
  // Two layers are checked: the outer result tells an error from an answer, the inner optional
  // tells an adapter from none.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.0.0");
  // The plugins row stays in place, so the empty answer comes from the game's NULL slug. It is a
  // success holding nothing, unlike the missing row above, which is an error.
  fixture.exec("UPDATE games SET adapter_slug=NULL");
  const auto none = load_game_adapter_for_install(fixture.db(), fixture.game());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
}

// The return type is the FileOp variant, so the result compares directly with built operations and
// also fits into a PlannedEntry.
records::FileOp copy_op(const fs::path& src, const fs::path& dst) { return records::CopyOp{src.native(), dst.native()}; }

TEST(LibraryCopyOperations, PairEachSourceWithItsOwnTarget) {
  LibraryFixture fixture;
  const auto entry = fixture.entry("Mod.zip", "payload");
  const fs::path root = fixture.game_root();
  // The targets sort the other way round from their sources.
  const CheckedMappings mappings{{"a.esp", "z/plugin.esp"}, {"b.esp", "a/other.esp"}};
  // Mappings and targets are matched by position. Ordering by source would put a/other.esp first
  // and give it to a.esp; the expected list keeps z/plugin.esp with a.esp. In each mapping the
  // target comes first and the archive member second.
  const auto archive = build_library_copy_operations(mappings, {root / "a.esp", root / "b.esp"}, entry, true);
  ASSERT_TRUE(archive) << archive.error().display();
  const fs::path cache = entry.payload_cache_dir();
  EXPECT_EQ(*archive, (std::vector<records::FileOp>{copy_op(cache / "z/plugin.esp", root / "a.esp"),
                                                    copy_op(cache / "a/other.esp", root / "b.esp")}));

  // With the last argument false the copy reads payload_path itself, and no path below the cache
  // folder is formed.
  const auto single = build_library_copy_operations({{"Data/Mod.zip", "Mod.zip"}}, {root / "Data/Mod.zip"}, entry, false);
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_EQ(*single, (std::vector<records::FileOp>{copy_op(entry.payload_path, root / "Data/Mod.zip")}));

  // Two mappings with one target cannot be paired, so the result is an error and not a shorter
  // list.
  EXPECT_FALSE(build_library_copy_operations(mappings, {root / "a.esp"}, entry, true));
}

// The two fingerprints differ in size (7 and 3) and in hash, so a record that mixed up the source
// with the previous file would fail the comparison.
TEST(LibraryInstalledFiles, RecordTheVerifiedSourceAndThePreviousTarget) {
  const records::Fingerprint source{"file", 7, std::string(64, 'a')};
  const records::Fingerprint before{"file", 3, std::string(64, 'b')};
  const std::vector<records::PlannedEntry> entries{{copy_op("/c/a", "/g/a"), std::nullopt, source, "add"},
                                                   {copy_op("/c/b", "/g/b"), before, source, "overwrite"}};
  const auto files = library_plan_installed_files(entries);
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, (std::vector<records::InstalledFile>{{"/g/a", source.sha256, 7, std::nullopt},
                                                         {"/g/b", source.sha256, 7, before}}));

  // The paths and the source fingerprint are the same as in the accepted entry above; the move
  // alone makes the plan refused.
  const std::vector<records::PlannedEntry> moved{{records::MoveOp{"/c/a", "/g/a"}, std::nullopt, source, "move"}};
  ASSERT_FALSE(library_plan_installed_files(moved));
  // A copy without a source fingerprint has no hash or size to record, so it is an error and not a
  // record with blanks.
  const std::vector<records::PlannedEntry> unhashed{{copy_op("/c/a", "/g/a"), std::nullopt, std::nullopt, "add"}};
  ASSERT_FALSE(library_plan_installed_files(unhashed));
}

TEST(FomodSelectionStatus, NamesTheAutomaticSelectionOnlyWhenSafe) {
  EXPECT_EQ(fomod_selection_status_name(std::nullopt), "unavailable");
  fomod::FomodPreview preview;
  // A preview as constructed does not count as safe: the automatic name needs the status set to
  // Safe explicitly, as done next.
  EXPECT_EQ(fomod_selection_status_name(preview), "requiresUser");
  preview.automatic_selection.status = fomod::SelectionStatus::Safe;
  EXPECT_EQ(fomod_selection_status_name(preview), "automatic");
}

}  // namespace
}  // namespace vlm::install_library
