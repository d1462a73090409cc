// The derived install status over real install histories, and which installs of a library archive
// count as active and refuse another install of it.
#include <ostream>

#include <gtest/gtest.h>

#include "install_db.hpp"
#include "mods/installs/active_install.hpp"
#include "mods/installs/install_records.hpp"

namespace vlm::installs {
namespace {

using testing::InstallDb;
using testing::kGame;
using testing::kOtherGame;

// Metadata that ties an install to library entry lib_1, the entry that the tests ask about.
constexpr std::string_view kEntry = R"({"libraryEntryId":"lib_1"})";

// A history, the status it should be listed with, and whether it stops another install of the same
// library entry.
struct HistoryCase {
  std::string name;
  // Builds the history of install "m" (library entry lib_1) in game A.
  void (*build)(const InstallDb&);
  std::string status;
  bool blocks = false;
};

void PrintTo(const HistoryCase& c, std::ostream* out) { *out << c.name; }

// It has the signature of HistoryCase::build, so the Enabled row can name it directly while other
// builders call it as their first step.
void committed(const InstallDb& s) { s.add_linked_install("m", kGame, "committed", "[]", kEntry); }

// An uninstall that put two items in the trash, of which restored many come back: 0 leaves the
// install uninstalled, 1 makes it partially restored and 2 makes it enabled again.
void uninstalled_with_items(const InstallDb& s, int restored) {
  committed(s);
  s.add_transaction("un", "committed");
  s.link("m", "un", "uninstall");
  s.add_trash_item("item1", "un");
  s.add_trash_item("item2", "un");
  // The restoring transaction is committed even when nothing is restored, so the status has to
  // follow from the items and not from the mere presence of this transaction.
  s.add_transaction("re", "committed");
  if (restored >= 1) s.restore("item1", "re");
  if (restored >= 2) s.restore("item2", "re");
}

class ActiveInstallStatus : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(ActiveInstallStatus, ListsTheStatusAndBlocksOnlyWhenActive) {
  InstallDb store;
  GetParam().build(store);
  // The same store is read in two ways, through the listing here and through the install check
  // below, so the two cannot drift apart unnoticed.
  auto listed = list_install_records(store.db(), kGame, false);
  ASSERT_TRUE(listed) << listed.error().display();
  // Rows may add installs in another game, but exactly one may be listed for kGame. Being fatal,
  // the check also guards the front() call below.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, GetParam().status);

  auto active = require_no_active_library_install(store.db(), kGame, "lib_1");
  if (!GetParam().blocks) {
    EXPECT_TRUE(active) << active.error().display();
    return;
  }
  ASSERT_FALSE(active);
  // The message names the blocking install, m, so that the user can inspect it.
  EXPECT_EQ(active.error(), AppError::conflict("该模组库归档已有活动安装记录（m）。请用 inspect_install "
                                               "检查现有文件和归属，再按检查结果处理。"));
}

// An install blocks when its files are at least partly in place: enabled and partially_restored
// do, while planned, rolled_back, superseded, uninstalled, removed_missing and purged do not. The
// two Stored rows have no linked transactions, so their status comes from the install row itself.
// The last row has no libraryEntryId; its download's artifactId is lib_1, and that is enough to
// count as the same archive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveInstallStatus,
    ::testing::Values(
        HistoryCase{"Planned", [](const InstallDb& s) { s.add_linked_install("m", kGame, "approved", "[]", kEntry); },
                    "planned", false},
        HistoryCase{"Enabled", committed, "enabled", true},
        HistoryCase{"RolledBackDespiteALaterUninstall",
                    [](const InstallDb& s) {
                      // The rollback takes precedence: the committed uninstall that follows must
                      // not turn the status into uninstalled.
                      s.add_linked_install("m", kGame, "rolled_back", "[]", kEntry);
                      s.add_transaction("un", "committed");
                      s.link("m", "un", "uninstall");
                      s.add_trash_item("item1", "un");
                    },
                    "rolled_back", false},
        HistoryCase{"Superseded",
                    [](const InstallDb& s) {
                      committed(s);
                      // The replacement is put in the other game, which keeps it out of the
                      // listing that must hold a single record. Its transaction is referred to
                      // below as n_tx.
                      s.add_linked_install("n", kOtherGame, "committed");
                      s.exec(
                          "INSERT INTO install_replacements (transaction_id,replaced_install_id,"
                          "replacement_install_id) VALUES ('n_tx','m','n')");
                    },
                    "superseded", false},
        HistoryCase{"Uninstalled", [](const InstallDb& s) { uninstalled_with_items(s, 0); }, "uninstalled", false},
        HistoryCase{"PartiallyRestored", [](const InstallDb& s) { uninstalled_with_items(s, 1); }, "partially_restored",
                    true},
        HistoryCase{"FullyRestoredIsEnabledAgain", [](const InstallDb& s) { uninstalled_with_items(s, 2); }, "enabled",
                    true},
        HistoryCase{"RemovedMissing",
                    [](const InstallDb& s) {
                      committed(s);
                      s.exec("INSERT INTO install_missing_removals (install_id,removed_at) VALUES ('m','t')");
                    },
                    "removed_missing", false},
        HistoryCase{"StoredEnabledWithoutLinks",
                    [](const InstallDb& s) { s.add_install("m", kGame, "t", "enabled", "[]", kEntry); }, "enabled", true},
        HistoryCase{"StoredPurgedWithoutLinks",
                    [](const InstallDb& s) { s.add_install("m", kGame, "t", "purged", "[]", kEntry); }, "purged", false},
        HistoryCase{"DownloadedArtifactOfTheSameId",
                    [](const InstallDb& s) {
                      s.add_linked_install(
                          "m", kGame, "committed", "[]",
                          R"({"downloadOrigin":{"artifactId":"lib_1","sourceId":"s","projectId":"p","versionId":"v"}})");
                    },
                    "enabled", true}),
    [](const auto& info) { return info.param.name; });

// Two near misses: m has the right archive in the wrong game, and n has the right game with
// another archive. Neither may be found, so both conditions have to hold for one and the same
// install.
TEST(ActiveLibraryInstall, OnlyTheSameGameAndArchiveCount) {
  InstallDb store;
  store.add_linked_install("m", kOtherGame, "committed", "[]", kEntry);
  store.add_linked_install("n", kGame, "committed", "[]", R"({"libraryEntryId":"lib_2"})");
  auto found = find_active_library_install(store.db(), kGame, "lib_1");
  ASSERT_TRUE(found) << found.error().display();
  // The outer result was a success, so this looks at the value inside, which is empty when no
  // active install matches.
  EXPECT_FALSE(*found);
}

TEST(ActiveLibraryInstall, AnUnreadableMetadataRowStillFailsTheCheck) {
  InstallDb store;
  // The metadata is not valid JSON, so it cannot be told which archive this install came from.
  store.add_linked_install("m", kGame, "committed", "[]", "{broken");
  auto checked = require_no_active_library_install(store.db(), kGame, "lib_1");
  ASSERT_FALSE(checked);
  // The check must fail with a database error instead of skipping the row, because skipping it
  // could let a second install of the same archive through.
  EXPECT_EQ(checked.error().kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace vlm::installs
