// The uninstall rules on a real data root and game folder: which installs may be uninstalled by
// moving their files to the trash, the manifest's scope, and the re-check of a planned uninstall's
// moves and trash records.
#include "mods/mod_installs/uninstall_checks.hpp"

#include <functional>

#include "files/transaction/engine_fixture.hpp"
#include "files/trash/move.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;
using transaction::testing::Engine;
using transaction::testing::kGameId;
using vlm::testing::write_file;

// The members are public because the case tables edit the fixture from outside: each lambda
// receives it by reference and changes `subject_`, or builds paths from `mods()`, `file()` and
// `engine_`.
class UninstallChecks : public ::testing::Test {
 public:
  void SetUp() override {
    // The files exist on disk, one of them in a subfolder, so that a case can swap the folder `b`
    // for a link while the manifest text stays as it was.
    write_file(mods() / "a.esp", "a");
    write_file(mods() / "b" / "c.esp", "c");
    subject_ = UninstallSubject{
        "install_1", std::string(kGameId), "enabled", mods().native(), {file("a.esp"), file("b/c.esp")}};
  }
  fs::path mods() const { return engine_.game() / "Mods"; }
  records::InstalledFile file(const std::string& relative) const {
    return records::InstalledFile{(mods() / relative).native(), "sha_" + relative, 1, std::nullopt};
  }

  Engine engine_;
  UninstallSubject subject_;
};

// One change to an otherwise acceptable subject. `edit` runs after SetUp and before the check, so
// a refusal can be traced to that change alone.
struct SubjectCase {
  std::string name;
  std::function<void(UninstallChecks&)> edit;
  std::string refusal;  // empty: accepted
};
void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

class UninstallManifest : public UninstallChecks, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(UninstallManifest, DecidesWhetherTheFilesMayMoveToTheTrash) {
  GetParam().edit(*this);
  auto paths = check_uninstall_manifest(engine_.ctx(), subject_);
  if (GetParam().refusal.empty()) {
    ASSERT_TRUE(paths) << paths.error().debug();
    // An accepted manifest yields the absolute paths in manifest order, so the vector comparison
    // also fixes the order.
    EXPECT_EQ(*paths, (std::vector<std::string>{(mods() / "a.esp").native(), (mods() / "b/c.esp").native()}));
  } else if (GetParam().refusal == "PathEscape") {
    // "PathEscape" in the table is a marker, not a message: this branch compares the error kind
    // alone, while the other refusals must match the whole conflict error with its text.
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().kind(), ErrorKind::PathEscape) << paths.error().debug();
  } else {
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), AppError::conflict(GetParam().refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallManifest,
    ::testing::Values(
        SubjectCase{"Enabled", [](UninstallChecks&) {}, ""},
        SubjectCase{"Planned", [](UninstallChecks& t) { t.subject_.status = "planned"; },
                    "安装状态已变化或清单为空，不能直接卸载"},
        SubjectCase{"Superseded", [](UninstallChecks& t) { t.subject_.status = "superseded"; },
                    "安装状态已变化或清单为空，不能直接卸载"},
        SubjectCase{"EmptyManifest", [](UninstallChecks& t) { t.subject_.files.clear(); },
                    "安装状态已变化或清单为空，不能直接卸载"},
        SubjectCase{"OneFileOverwritten",
                    [](UninstallChecks& t) {
                      // Index 1 is `b/c.esp`; `a.esp` keeps an empty `before`. One overwritten
                      // file is enough to refuse the whole uninstall, since moving it to the trash
                      // would not bring the earlier file back.
                      t.subject_.files[1].before = records::Fingerprint{"file", 3, "x"};
                    },
                    "此安装覆盖了既有文件，请使用安装事务回滚以恢复原文件"},
        SubjectCase{"AFileThatIsTheRoot", [](UninstallChecks& t) { t.subject_.files[0].path = t.mods().native(); },
                    "安装清单含链接、重复路径或超出安装根的文件"},
        SubjectCase{"AFileOutsideTheRoot",
                    [](UninstallChecks& t) { t.subject_.files[0].path = (t.engine_.game() / "x.esp").native(); },
                    "安装清单含链接、重复路径或超出安装根的文件"},
        SubjectCase{"AFileListedTwice", [](UninstallChecks& t) { t.subject_.files.push_back(t.file("a.esp")); },
                    "安装清单含链接、重复路径或超出安装根的文件"},
        SubjectCase{"AFileBehindALink",
                    [](UninstallChecks& t) {
                      // The real folder has to go first, because a link cannot be created over an
                      // existing path. The link leads to a folder inside the same game, so the
                      // refusal comes from the link itself and not from a target outside the game.
                      fs::remove_all(t.mods() / "b");
                      fs::create_directories(t.engine_.game() / "elsewhere");
                      fs::create_directory_symlink(t.engine_.game() / "elsewhere", t.mods() / "b");
                    },
                    "安装清单含链接、重复路径或超出安装根的文件"},
        SubjectCase{"ARootInsideTheDataRoot",
                    [](UninstallChecks& t) {
                      // Root and file are moved together. The file still lies under its root,
                      // which leaves the root's own location as the reason for the refusal. The
                      // next case does the same with the temp folder.
                      t.subject_.install_root = (t.engine_.data_root() / "Mods").native();
                      t.subject_.files = {{(t.engine_.data_root() / "Mods" / "a.esp").native(), "s", 1, std::nullopt}};
                    },
                    "安装清单的根目录不在该游戏的登记范围内"},
        SubjectCase{"ARootAboveTheDataRoot",
                    [](UninstallChecks& t) {
                      t.subject_.install_root = t.engine_.temp().native();
                      t.subject_.files = {{(t.engine_.temp() / "a.esp").native(), "s", 1, std::nullopt}};
                    },
                    "安装清单的根目录不在该游戏的登记范围内"},
        SubjectCase{"ARootOutsideTheGame",
                    [](UninstallChecks& t) {
                      // The file is written to disk so that a missing path cannot explain the
                      // result. Unlike the two data root cases, this root fails with the
                      // PathEscape kind rather than a conflict message.
                      write_file(t.engine_.temp() / "other" / "a.esp", "a");
                      t.subject_.install_root = (t.engine_.temp() / "other").native();
                      t.subject_.files = {{(t.engine_.temp() / "other" / "a.esp").native(), "s", 1, std::nullopt}};
                    },
                    "PathEscape"}),
    [](const ::testing::TestParamInfo<SubjectCase>& info) { return info.param.name; });

// Builds the plan entry that agrees with a manifest record: the source fingerprint repeats its
// size and hash, and the empty second field, `before`, says that nothing is expected at the
// destination yet.
records::PlannedEntry move_entry(const records::InstalledFile& file, const std::string& dst) {
  return records::PlannedEntry{records::MoveOp{file.path, dst}, std::nullopt,
                               records::Fingerprint{"file", file.size, file.sha256}, "move"};
}

// `edit` gets both the planned entries and the trash records, so a case can change one side and
// leave the other, which is how most of the mismatches arise.
struct PlanCase {
  std::string name;
  std::function<void(std::vector<records::PlannedEntry>&, TrashByOriginal&)> edit;
  bool valid;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class UninstallStillValid : public UninstallChecks, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(UninstallStillValid, MatchesManifestFingerprintsAndTrashRecords) {
  std::vector<records::PlannedEntry> entries;
  TrashByOriginal trash;
  // Plan and trash map receive the same destination for each file: `b/c.esp` gives
  // "/data/trash/item_c.esp/payload" in both. These folders are not created, and the unedited case
  // must still pass, so the check has to work from the records alone.
  for (const auto& f : subject_.files) {
    const std::string dst = "/data/trash/item_" + fs::path(f.path).filename().native() + "/payload";
    entries.push_back(move_entry(f, dst));
    trash.emplace(f.path, dst);
  }
  GetParam().edit(entries, trash);
  // The manifest is turned into a lookup by path, so the entries are matched to files by their
  // source path and not by position.
  auto checked = check_uninstall_still_valid(entries, manifest_by_path(subject_.files), trash);
  if (GetParam().valid) {
    EXPECT_TRUE(checked) << checked.error().debug();
  } else {
    // Every kind of mismatch gives this one message, so a failing case shows that something
    // differs but not which part.
    EXPECT_EQ(checked.error(), AppError::conflict("卸载操作不再与独占安装清单、原始文件指纹和回收站记录匹配"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallStillValid,
    ::testing::Values(
        PlanCase{"AsPlanned", [](auto&, auto&) {}, true},
        PlanCase{"AManifestFileLeftBehind", [](auto& e, auto&) { e.pop_back(); }, false},
        PlanCase{"AnEditedFile", [](auto& e, auto&) { e[0].source->sha256 = "changed"; }, false},
        PlanCase{"ATrashTargetTaken",
                 [](auto& e, auto&) {
                   // A fingerprint in `before` means the plan expects a file already at the trash
                   // destination. A move there would replace it, so the plan is refused even
                   // though source and destination still match.
                   e[0].before = records::Fingerprint{"file", 1, "x"};
                 },
                 false},
        PlanCase{"AnotherTrashPath",
                 [](auto& e, auto&) { std::get<records::MoveOp>(e[0].operation).dst = "/data/trash/other/payload"; }, false},
        PlanCase{"AnExtraTrashRecord", [](auto&, auto& t) { t.emplace("/game/extra", "/data/trash/x/payload"); }, false},
        PlanCase{"ACopyInsteadOfAMove",
                 [](auto& e, auto&) {
                   // The move is copied out first because assigning to `operation` destroys the
                   // variant's current value; a reference to it would dangle while the copy is
                   // being built. The paths stay the same, so only the kind of operation differs.
                   const auto move = std::get<records::MoveOp>(e[0].operation);
                   e[0].operation = records::CopyOp{move.src, move.dst};
                 },
                 false}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// `trash_path` is a function because the trash folder is known only once the fixture's engine
// exists; it receives that folder and the row's id.
struct TrashRowCase {
  std::string name;
  std::string game_sql;  // SQL value of game_id
  int is_dir;
  std::function<std::string(const fs::path& trash, const std::string& id)> trash_path;
  bool valid;
};
void PrintTo(const TrashRowCase& c, std::ostream* os) { *os << c.name; }

class UninstallTrashRows : public UninstallChecks, public ::testing::WithParamInterface<TrashRowCase> {};

TEST_P(UninstallTrashRows, MustBeFilesOfTheGameInTheirOwnItemFolder) {
  const auto& c = GetParam();
  const fs::path trash = engine_.ctx().paths.trash_dir();
  {
    // The inner block ends this guard before the next one is taken, so the test does not ask for
    // the database lock while still holding it.
    auto guard = engine_.ctx().db.lock();
    // `game_sql` is spliced into the statement as SQL text, which lets a case write NULL as well
    // as a quoted string; the other varying values are bound as parameters.
    ASSERT_TRUE(
        guard->execute("INSERT INTO trash_items(id,original_path,trash_path,is_dir,game_id,transaction_id,"
                       "created_at) VALUES ('trash_1',?1,?2,?3," +
                           c.game_sql + ",'tx_u','t')",
                       {(mods() / "a.esp").native(), c.trash_path(trash, "trash_1"), c.is_dir}));
  }
  auto guard = engine_.ctx().db.lock();
  auto rows = read_uninstall_trash_records(guard.conn(), engine_.ctx().paths, "tx_u", kGameId);
  if (c.valid) {
    ASSERT_TRUE(rows) << rows.error().debug();
    // The result maps original path to trash path. For row "trash_1" the one accepted location is
    // `trash_1/payload` directly under the trash folder.
    EXPECT_EQ(rows->at((mods() / "a.esp").native()), (trash / "trash_1" / "payload").native());
  } else {
    EXPECT_EQ(rows.error(), AppError::conflict("卸载的回收站记录与登记游戏或文件范围不符"));
  }
}

auto payload_of(const fs::path& trash, const std::string& id) { return (trash / id / "payload").native(); }

// The refused paths each break one part of the `<trash>/<id>/payload` shape:
// `trash_1/manifest.json` has the wrong name, `trash_2/payload` belongs to another id, and
// `trash_1/x/payload` is one level too deep. A missing, empty or different game id is refused too,
// as is a folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallTrashRows,
    ::testing::Values(
        TrashRowCase{"AsRecorded", "'game_test'", 0, payload_of, true}, TrashRowCase{"NoGame", "NULL", 0, payload_of, false},
        TrashRowCase{"EmptyGame", "''", 0, payload_of, false},
        TrashRowCase{"AnotherGame", "'game_other'", 0, payload_of, false},
        TrashRowCase{"AFolder", "'game_test'", 1, payload_of, false},
        TrashRowCase{"NotThePayload", "'game_test'", 0,
                     [](const fs::path& t, const std::string& id) { return (t / id / "manifest.json").native(); }, false},
        TrashRowCase{"AnotherItemsFolder", "'game_test'", 0,
                     [](const fs::path& t, const std::string&) { return (t / "trash_2" / "payload").native(); }, false},
        TrashRowCase{"DeeperDown", "'game_test'", 0,
                     [](const fs::path& t, const std::string& id) { return (t / id / "x" / "payload").native(); }, false}),
    [](const ::testing::TestParamInfo<TrashRowCase>& info) { return info.param.name; });

// Each row would pass by itself: its own id, its own payload folder, the right game. They clash
// only in `original_path`, which is the key of the result, so one map could not hold both.
TEST_F(UninstallChecks, AnOriginalPathTrashedTwiceIsRefused) {
  const fs::path trash = engine_.ctx().paths.trash_dir();
  auto guard = engine_.ctx().db.lock();
  for (const std::string id : {"trash_1", "trash_2"}) {
    ASSERT_TRUE(
        guard->execute("INSERT INTO trash_items(id,original_path,trash_path,is_dir,game_id,transaction_id,"
                       "created_at) VALUES (?1,?2,?3,0,'game_test','tx_u','t')",
                       {id, (mods() / "a.esp").native(), payload_of(trash, id)}));
  }
  EXPECT_EQ(read_uninstall_trash_records(guard.conn(), engine_.ctx().paths, "tx_u", kGameId).error(),
            AppError::conflict("卸载的回收站记录与登记游戏或文件范围不符"));
}

}  // namespace
}  // namespace vlm::mod_installs
