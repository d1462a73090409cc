// Which paths and projects other live installs own, over a real manager.db.
#include <ostream>

#include <gtest/gtest.h>

#include "install_db.hpp"
#include "mods/installs/file_ownership.hpp"
#include "storage/schema/migrate.hpp"
#include "web/download_tasks/path_keys.hpp"

namespace vlm::installs {
namespace {

using testing::InstallDb;
using testing::kGame;
using testing::kOtherGame;

// Checks when a planned path or project collides with what another install in the database already
// owns. The path cases start with the bare key comparison and then go through stored installs,
// whose file lists and transaction statuses decide ownership. Further tests cover lists that do
// not read, path keys that must follow changes to the installs table, and the rebuild of those
// keys when a database is opened again. The project cases leave the file lists empty, so that the
// recorded download origin alone can cause the refusal. Each test builds its own database.
struct OverlapCase {
  std::string name;
  std::string owned;
  std::string planned;
  bool overlaps = false;
};

void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.name; }

class PathOverlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(PathOverlap, ComparesKeysByWholeComponents) {
  const auto& c = GetParam();
  // Both sides go through path_key, which evens out letter case and separators before the overlap
  // is judged. The overlap holds in both directions, for an owned path above a planned one as well
  // as below it, but /g/Mods/AB is not below /g/Mods/A because components are compared whole.
  PathKeySet planned{download_tasks::path_key(c.planned)};
  EXPECT_EQ(path_key_overlaps(download_tasks::path_key(c.owned), planned), c.overlaps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathOverlap,
    ::testing::Values(OverlapCase{"SamePath", "/g/Mods/A", "/g/Mods/A", true},
                      OverlapCase{"OwnedFileBelowThePlannedFolder", "/g/Mods/A/b.esp", "/g/Mods/A", true},
                      OverlapCase{"OwnedFolderAboveThePlannedPath", "/g/Mods", "/g/Mods/A", true},
                      OverlapCase{"NameThatOnlyBeginsTheSame", "/g/Mods/AB", "/g/Mods/A", false},
                      OverlapCase{"BackslashesAreSeparators", "C:\\g\\Mods\\A", "C:/g/Mods/A", true},
                      // The game sees one file whatever the letter case.
                      OverlapCase{"LetterCaseDiffers", "/g/Mods/a", "/g/Mods/A", true},
                      OverlapCase{"FolderInAnotherCase", "/g/data/Textures/x.dds", "/g/Data/textures", true},
                      OverlapCase{"NonAsciiLetterCase", "/g/Mods/ÄRGER.esp", "/g/mods/ärger.esp", true}),
    [](const auto& info) { return info.param.name; });

// Builds a list of one file. The path is pasted into the JSON text as it stands, so a caller has
// to escape backslashes itself: a Windows path needs two backslashes in the text for each one in
// the path.
std::string files_of(std::string_view path) {
  return R"([{"path":")" + std::string(path) + R"(","sha256":"ab","size":1,"before":null}])";
}

TEST(FileOwnership, NamesTheOwningInstallAndItsFile) {
  InstallDb store;
  // The owner belongs to the second game, yet the check below refuses: ownership of a path is not
  // limited to one game. The planned path is the folder above the owned file, so the refusal has
  // to name the file from the list and not the planned folder.
  store.add_linked_install("owner", kOtherGame, "committed", files_of("/g/Mods/A/b.esp"));
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/Mods/A"}, std::nullopt);
  ASSERT_FALSE(checked);
  // The message shows a name and an id. Both read owner here because the helper stores the id as
  // the install's name too.
  EXPECT_EQ(checked.error(), AppError::conflict("涉及其他已安装或部分恢复 Mod「owner」的文件：/g/Mods/A/b.esp。请用 "
                                                "inspect_install 核对安装记录 owner 的文件归属。"));
  // Two manifests that name one file in another case share it.
  auto other_case = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/mods/a/B.ESP"},
                                                       std::nullopt);
  ASSERT_FALSE(other_case);
  // The same error comes back for a plan in another letter case, since the message takes the path
  // from the stored list.
  EXPECT_EQ(other_case.error(), checked.error());
  // An install is left out of the check when its id is passed in either of the two optional
  // places, so its own files do not stand in its way.
  EXPECT_TRUE(
      check_paths_against_other_installs(store.db(), std::string("owner"), std::nullopt, {"/g/Mods/A"}, std::nullopt));
  EXPECT_TRUE(
      check_paths_against_other_installs(store.db(), std::nullopt, std::string("owner"), {"/g/Mods/A"}, std::nullopt));
}

TEST(FileOwnership, PlannedAndRolledBackInstallsOwnNothing) {
  InstallDb store;
  // Both installs list the very path that is planned. An approved transaction has not put its
  // files in place and a rolled back one no longer has them there, so neither may block the plan.
  store.add_linked_install("planned", kGame, "approved", files_of("/g/x"));
  store.add_linked_install("rolled", kGame, "rolled_back", files_of("/g/x"));
  EXPECT_TRUE(check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/x"}, std::nullopt));
}

TEST(FileOwnership, PlannedEntriesAreCheckedByTheirTargets) {
  InstallDb store;
  store.add_linked_install("owner", kGame, "committed", files_of("/g/Data/a.esp"));
  records::PlannedEntry entry;
  entry.operation = records::CopyOp{"/lib/a.esp", "/g/Data"};
  auto checked = check_plan_against_other_installs(store.db(), std::nullopt, std::nullopt, {entry}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Conflict);
}

TEST(FileOwnership, AnUnreadableFileListFailsTheCheck) {
  InstallDb store;
  // The planned path has nothing to do with this install. The check still has to fail, because a
  // list that cannot be read might name any path, and the error kind must be Json so that it is
  // not taken for a conflict.
  store.add_linked_install("broken", kGame, "committed", "[oops");
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/x"}, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Json);
}

// The installs whose lists the check reads are picked by their files' path keys; what refuses
// is still the list as it reads. A name the keys do not cover (non-ASCII, a verbatim prefix, an
// escaped NUL) is read every time.
struct OwnedFileCase {
  std::string name;
  std::string owned_json_path;  // the path as the files_json text spells it
  std::string owned_path;       // the same path as the refusal names it
  std::string planned;
  bool refused = false;
};

void PrintTo(const OwnedFileCase& c, std::ostream* out) { *out << c.name; }

class OwnedFile : public ::testing::TestWithParam<OwnedFileCase> {};

TEST_P(OwnedFile, IsRefusedExactlyAsTheListReads) {
  const auto& c = GetParam();
  InstallDb store;
  // Installs that own nothing near the planned path sit before and after the owner.
  store.add_linked_install("before", kGame, "committed", files_of("/g/Other/x.esp"));
  store.add_linked_install("owner", kGame, "committed", files_of(c.owned_json_path));
  // This path begins with the same text as /g/Mods/A without lying below it, so a comparison by
  // characters instead of components would name the wrong install.
  store.add_linked_install("after", kGame, "committed", files_of("/g/Mods/AB/y.esp"));
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {c.planned}, std::nullopt);
  if (!c.refused) {
    EXPECT_TRUE(checked) << checked.error().display();
    return;
  }
  ASSERT_FALSE(checked);
  // The refusal repeats the path as the list spells it, not its key and not the planned spelling.
  // For a planned /g/mods/A/b.ESP it says /g/MODS/a/B.esp.
  EXPECT_EQ(checked.error(), AppError::conflict("涉及其他已安装或部分恢复 Mod「owner」的文件：" + c.owned_path +
                                                "。请用 inspect_install 核对安装记录 owner 的文件归属。"));
}

// In the case with a NUL the length 10 is given explicitly, since a string built from the bare
// literal would end after /g/a. The SiblingFolder case plans A-b.esp beside the folder A: the
// hyphen sorts before the slash, so this name falls between the folder and its contents in byte
// order and still must not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnedFile,
    ::testing::Values(
        OwnedFileCase{"SamePath", "/g/Mods/A/b.esp", "/g/Mods/A/b.esp", "/g/Mods/A/b.esp", true},
        OwnedFileCase{"OtherLetterCase", "/g/MODS/a/B.esp", "/g/MODS/a/B.esp", "/g/mods/A/b.ESP", true},
        OwnedFileCase{"BackslashesInTheList", R"(C:\\g\\Mods\\A\\b.esp)", R"(C:\g\Mods\A\b.esp)", "C:/g/mods/a/b.esp", true},
        OwnedFileCase{"BackslashesInThePlan", "C:/g/Mods/A/b.esp", "C:/g/Mods/A/b.esp", R"(C:\g\MODS\A\b.esp)", true},
        OwnedFileCase{"OwnedFileBelowThePlannedFolder", "/g/Mods/A/b.esp", "/g/Mods/A/b.esp", "/g/mods/a", true},
        OwnedFileCase{"OwnedFolderAboveThePlannedFile", "/g/Mods/A", "/g/Mods/A", "/g/mods/a/new.esp", true},
        OwnedFileCase{"NameThatOnlyBeginsTheSame", "/g/Mods/A/b.esp", "/g/Mods/A/b.esp", "/g/Mods/A/b.es", false},
        OwnedFileCase{"SiblingFolder", "/g/Mods/A/b.esp", "/g/Mods/A/b.esp", "/g/Mods/A-b.esp", false},
        OwnedFileCase{"NonAsciiNameInAnotherCase", "/g/Mods/ÄRGER.esp", "/g/Mods/ÄRGER.esp", "/g/mods/ärger.esp", true},
        OwnedFileCase{"EscapedNonAsciiName", R"(/g/Mods/\u00c4RGER.esp)", "/g/Mods/ÄRGER.esp", "/g/mods/ärger.esp", true},
        OwnedFileCase{"NonAsciiFolderAbovePlannedFile", "/g/Ünï", "/g/Ünï", "/g/ünï/x.esp", true},
        OwnedFileCase{"NonAsciiNameElsewhere", "/g/Mods/ÄRGER.esp", "/g/Mods/ÄRGER.esp", "/g/mods/other.esp", false},
        OwnedFileCase{"EscapedNul", R"(/g/a\u0000b.esp)", std::string("/g/a\0b.esp", 10), std::string("/g/A\0B.esp", 10),
                      true},
        OwnedFileCase{"VerbatimPrefix", R"(\\\\?\\C:\\g\\a.esp)", R"(\\?\C:\g\a.esp)", "C:/G/A.esp", true}),
    [](const auto& info) { return info.param.name; });

// A list that the program's reader refuses fails the check wherever its files lie, as a list that
// does not read at all does.
class UnreadableList : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The planned path lies apart from the paths in the broken lists, and a readable install is stored
// first. A Json error therefore shows that the bad list was read and not skipped for lack of
// overlap.
TEST_P(UnreadableList, FailsTheCheckAnywhere) {
  InstallDb store;
  store.add_linked_install("fine", kGame, "committed", files_of("/g/fine.esp"));
  store.add_linked_install("broken", kGame, "committed", GetParam().second);
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/elsewhere/x"},
                                                    std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ErrorKind::Json) << checked.error().display();
}

// Apart from the first text these are all valid JSON that breaks a rule of the file list, so a
// check for well-formed JSON would not be enough to catch them. In the last case the first element
// is good, which means that reading has to go on to the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableList,
    ::testing::Values(std::pair{"NotJson", "[oops"}, std::pair{"NotAList", R"({"path":"/g/a","sha256":"ab","size":1})"},
                      std::pair{"AKeyTwice", R"([{"path":"/g/a","path":"/g/b","sha256":"ab","size":1}])"},
                      std::pair{"AMissingKey", R"([{"path":"/g/a","size":1}])"},
                      std::pair{"ANegativeSize", R"([{"path":"/g/a","sha256":"ab","size":-1}])"},
                      std::pair{"ABrokenBefore", R"([{"path":"/g/a","sha256":"ab","size":1,"before":{"kind":"file"}}])"},
                      std::pair{"AnElementThatIsNoObject", R"([{"path":"/g/a","sha256":"ab","size":1},"/g/b"])"}),
    [](const auto& info) { return info.param.first; });

// The keys follow a list that changes and an install that goes.
TEST(FileOwnership, FollowsAChangedListAndARemovedInstall) {
  InstallDb store;
  store.add_linked_install("owner", kGame, "committed", files_of("/g/old.esp"));
  // Any error counts as refused here, whatever its kind.
  const auto refused = [&](std::string_view path) {
    return !check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {std::string(path)}, std::nullopt);
  };
  EXPECT_TRUE(refused("/g/old.esp"));
  // The row is changed by plain SQL, so the path keys have to follow inside the database without
  // help from program code. The new list says New.esp and the query below asks for new.esp, which
  // also shows that the fresh key ignores case.
  store.exec("UPDATE installs SET files_json=?1 WHERE id='owner'", {files_of("/g/New.esp")});
  EXPECT_FALSE(refused("/g/old.esp"));
  EXPECT_TRUE(refused("/g/new.esp"));
  store.exec("DELETE FROM installs WHERE id='owner'");
  EXPECT_FALSE(refused("/g/new.esp"));
}

// A database that an earlier build made has installs but no path keys: the next start keys them
// all, and the check answers as it did.
TEST(FileOwnership, ADatabaseWithoutPathKeysGainsThemAtTheNextStart) {
  // The folder is declared before both databases, so it is destroyed last and the file outlives
  // the first connection.
  const vlm::testing::TempDir folder;
  const auto file = folder.path() / "manager.db";
  {
    // The enclosing block closes this database before the same file is opened again, so the second
    // opening works like a new start.
    InstallDb store(file);
    store.add_linked_install("owner", kGame, "committed", files_of("/g/Data/A.esp"));
    store.add_linked_install("unicode", kGame, "committed", files_of("/g/Data/Ünï.esp"));
    store.add_linked_install("empty", kGame, "committed", "[]");
    // The triggers go before the table, so at no point does a change to installs fire one that
    // writes to a table already gone.
    for (const auto* sql : {"DROP TRIGGER install_path_keys_on_insert", "DROP TRIGGER install_path_keys_on_update",
                            "DROP TRIGGER install_path_keys_on_delete", "DROP TABLE install_path_keys"}) {
      store.exec(sql);
    }
  }
  // Opening runs the schema code again, and that is where the keys must come back. The two games
  // are inserted with OR IGNORE, so adding them a second time does no harm.
  InstallDb reopened(file);
  auto guard = reopened.db().lock();
  EXPECT_EQ(guard->query_scalar<std::int64_t>("PRAGMA user_version").value(), schema::kManagerSchemaVersion);
  // The inner ORDER BY fixes the order of the joined text. The ASCII path has a lower-case key,
  // the non-ASCII one has a row whose NULL key prints as a hyphen, and the install with an empty
  // list has no row.
  EXPECT_EQ(guard
                ->query_scalar<std::string>("SELECT group_concat(install_id || '=' || coalesce(path_key, '-'), ' ') "
                                            "FROM (SELECT * FROM install_path_keys ORDER BY install_id)")
                .value(),
            "owner=/g/data/a.esp unicode=-");
  EXPECT_FALSE(check_install_file_ownership(guard.conn(), std::nullopt, std::nullopt, {"/g/data/a.esp"}, std::nullopt));
  // The NULL key gives nothing to compare, so this refusal has to come from reading the list
  // itself.
  EXPECT_FALSE(check_install_file_ownership(guard.conn(), std::nullopt, std::nullopt, {"/g/data/ünï.esp"}, std::nullopt));
  EXPECT_TRUE(check_install_file_ownership(guard.conn(), std::nullopt, std::nullopt, {"/g/data/b.esp"}, std::nullopt));
}

// The game field places the recorded install; the wanted project is asked for in kGame throughout,
// so a case with kOtherGame tests that the same project may live in two games.
struct ProjectCase {
  std::string name;
  std::string recorded_source;
  std::string recorded_project;
  std::string game;
  std::string wanted_project;
  bool duplicate = false;
};

void PrintTo(const ProjectCase& c, std::ostream* out) { *out << c.name; }

class DuplicateProject : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(DuplicateProject, RefusesASecondLiveInstallOfTheProjectInOneGame) {
  const auto& c = GetParam();
  InstallDb store;
  store.add_linked_install("old", c.game, "committed", "[]",
                           R"({"downloadOrigin":{"artifactId":"a","sourceId":")" + c.recorded_source + R"(","projectId":")" +
                               c.recorded_project + R"(","versionId":"v"}})");
  const auto source = c.recorded_source == "modrinth" ? "modrinth" : "nexus";
  // The artifact and version differ from the recorded ones in each case, so a match rests on
  // source, project and game alone.
  const OwnedProject project{std::string(kGame), records::DownloadOrigin{"b", source, c.wanted_project, "w"}};
  auto checked = check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/new"}, project);
  if (!c.duplicate) {
    EXPECT_TRUE(checked) << checked.error().display();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AppError::conflict("同一游戏还有此项目的其他安装，请先解决重复版本"));
}

// A recorded 1234 without a domain matches skyrim/1234, but fallout4/1234 does not, because a
// recorded domain has to agree. The text -0 is not accepted as a number and so does not match
// skyrim/0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateProject,
    ::testing::Values(
        ProjectCase{"SameProject", "modrinth", "AABB", std::string(kGame), "AABB", true},
        ProjectCase{"OtherProject", "modrinth", "AABB", std::string(kGame), "CCDD", false},
        ProjectCase{"SameProjectInAnotherGame", "modrinth", "AABB", std::string(kOtherGame), "AABB", false},
        ProjectCase{"LegacyNexusNumberMatchesItsDomainForm", "nexus", "1234", std::string(kGame), "skyrim/1234", true},
        ProjectCase{"NexusOtherDomainSameNumber", "nexus", "fallout4/1234", std::string(kGame), "skyrim/1234", false},
        // The bare number is read as a decimal id: a leading "+" or zeros name the same mod.
        ProjectCase{"LegacyNexusNumberWithLeadingZeros", "nexus", "001234", std::string(kGame), "skyrim/1234", true},
        ProjectCase{"LegacyNexusNumberWithAPlus", "nexus", "+1234", std::string(kGame), "skyrim/1234", true},
        ProjectCase{"LegacyNexusNumberOtherMod", "nexus", "1235", std::string(kGame), "skyrim/1234", false},
        ProjectCase{"LegacyNexusNegativeNumber", "nexus", "-0", std::string(kGame), "skyrim/0", false}),
    [](const auto& info) { return info.param.name; });

// The installs a project check reads are picked by their recorded origin; an origin in its array
// form and a metadata text that does not read are found as well.
TEST(FileOwnership, FindsAnOriginRecordedAsAnArrayAndMetadataThatDoesNotRead) {
  InstallDb store;
  const OwnedProject modrinth{std::string(kGame), records::DownloadOrigin{"b", "modrinth", "AABB", "w"}};
  const auto check = [&](const OwnedProject& project) {
    return check_paths_against_other_installs(store.db(), std::nullopt, std::nullopt, {"/g/new"}, project);
  };
  // The array holds artifact, source, project and version in that order, the same values that the
  // object form stores under keys.
  store.add_linked_install("array", kGame, "committed", "[]", R"({"downloadOrigin":["a","modrinth","AABB","v"]})");
  auto duplicate = check(modrinth);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), AppError::conflict("同一游戏还有此项目的其他安装，请先解决重复版本"));
  EXPECT_TRUE(check({std::string(kGame), records::DownloadOrigin{"b", "modrinth", "CCDD", "w"}}));

  // The broken metadata sits in the other game. A check for the first game passes, while one for
  // its own game fails even though no project could be read from it, since a duplicate cannot be
  // ruled out.
  store.add_linked_install("broken", kOtherGame, "committed", "[]", "{oops");
  EXPECT_TRUE(check({std::string(kGame), records::DownloadOrigin{"b", "modrinth", "CCDD", "w"}}));
  auto unreadable = check({std::string(kOtherGame), records::DownloadOrigin{"b", "modrinth", "CCDD", "w"}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Json);
}

// A bare 12 is not reliable here, although a recorded bare number can still match a project in the
// duplicate check. An empty domain, a leading zero and zero itself are refused, and so is the last
// number, whose twenty nines do not fit in 64 bits.
TEST(ReliableOrigin, OnlyNexusNeedsADomainAndAPositiveNumber) {
  EXPECT_TRUE(is_reliable_download_origin({"a", "modrinth", "x", "v"}));
  EXPECT_TRUE(is_reliable_download_origin({"a", "nexus", "skyrim/12", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "12", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "/12", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "skyrim/012", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "skyrim/0", "v"}));
  EXPECT_FALSE(is_reliable_download_origin({"a", "nexus", "skyrim/99999999999999999999", "v"}));
}

}  // namespace
}  // namespace vlm::installs
