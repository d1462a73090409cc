/*
 * Runs the safe_fs file and directory operations against a real temporary tree and checks both the
 * result and what is left on disk. The fixture plants a regular file, a file outside the game
 * folder and a symlink leading out to it. The cases then link, rename or swap entries between
 * calls, to show that an operation acts on the object it was asked about or on nothing. Expected
 * identities come from a plain lstat of the path. Every case runs twice, once with openat2 and
 * once with the openat fallback, as chosen by the parameter that SafeFsTest reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/safe_fs/directory_handle.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/safe_fs/managed_root.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "open_modes.hpp"

namespace vlm::safe_fs {
namespace {

namespace fs = std::filesystem;

// Expected when a symlink stands anywhere on the path, as a folder on the way or as the last name.
// The wording speaks of Windows reparse points, but here a Linux symlink triggers it. Tests
// compare the whole text.
constexpr std::string_view kReparse = "Windows 路径包含重解析点";

// Uses lstat, so a symlink would yield its own identity and not its target's. The check is EXPECT
// because ASSERT macros cannot be used in a function that returns a value; on failure the test is
// marked failed and goes on with a zeroed stat.
platform::FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return platform::FileIdentity::from_stat(st);
}

std::string changed(const std::string& path) { return "文件对象已改变: " + path; }

class FileOps : public SafeFsTest {
 protected:
  // The base SetUp has to run, since it picks the open mode from the parameter; without it both
  // runs would use the same mode. The symlink comes last because create_directory_symlink does not
  // create the game folder it is placed in.
  void SetUp() override {
    SafeFsTest::SetUp();
    testing::write_file(fs_at("game/data/file.txt"), "content");
    testing::write_file(fs_at("outside/keep.txt"), "keep");
    fs::create_directory_symlink(fs_at("outside"), fs_at("game/junction"));
  }
};

TEST_P(FileOps, CreateFileNewNeverReplacesAndCreatesMissingParents) {
  // Neither game/new nor game/new/deeper exists yet, so the call has to create both.
  auto created = create_file_new(at("game/new/deeper/file.txt"));
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_EQ(::write(created->get(), "abc", 3), 3);
  EXPECT_EQ(testing::read_file(fs_at("game/new/deeper/file.txt")), "abc");

  // The content check after the refusal shows that the existing file was not truncated on the way
  // to the error.
  auto again = create_file_new(at("game/data/file.txt"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_kind(), "already exists");
  EXPECT_EQ(testing::read_file(fs_at("game/data/file.txt")), "content");

  EXPECT_TRUE(create_dir_new(at("game/fresh")));
  // An existing directory is an error here, whereas ensure_dir_path accepts one.
  auto dir_again = create_dir_new(at("game/fresh"));
  ASSERT_FALSE(dir_again);
  EXPECT_EQ(dir_again.error().os_kind(), "already exists");
}

TEST_P(FileOps, OpenFileReadRefusesDirectoriesLinksAndForbiddenNames) {
  auto opened = open_file_read(at("game/data/file.txt"));
  ASSERT_TRUE(opened) << opened.error().display();
  char buffer[16] = {};
  // Seven is the length of "content"; the larger buffer would let a longer read show.
  EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 7);

  // Linux lets a plain read-only open succeed on a directory, so the operation needs a check of
  // its own to refuse it.
  auto dir = open_file_read(at("game/data"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ErrorKind::Io);

  fs::create_symlink(fs_at("outside/keep.txt"), fs_at("game/data/link.txt"));
  // Both paths lead to outside/keep.txt: the first through a link as a folder on the way, the
  // second through a link as the last name.
  for (const char* relative : {"game/junction/keep.txt", "game/data/link.txt"}) {
    auto linked = open_file_read(at(relative));
    ASSERT_FALSE(linked) << relative;
    EXPECT_EQ(linked.error().text(), kReparse) << relative;
  }
  // Linux would accept all three names. The error names just the offending component, such as
  // "aux.txt", not the whole path, and nothing may have been created by then.
  for (const char* name : {"aux.txt", "a:b", "name."}) {
    auto refused = create_file_new(at(std::string("game/data/") + name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), std::string("无效或不安全的 Windows 路径: ") + name);
    EXPECT_FALSE(fs::exists(fs_at(std::string("game/data/") + name))) << name;
  }
}

TEST_P(FileOps, ReadWriteRefusesAFileWithTwoHardLinks) {
  // The second name raises the link count to two, so a write through one name would also change
  // what the other shows. That is reported as a changed object, with kind Conflict.
  ASSERT_EQ(::link(at("game/data/file.txt").c_str(), at("game/data/second.txt").c_str()), 0);
  auto opened = open_file_read_write(at("game/data/file.txt"), false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(opened.error().text(), changed(at("game/data/file.txt")));

  // With true as the second argument a missing file is created. Its identity, queried through the
  // descriptor, must match what lstat finds at the path.
  auto created = open_file_read_write(at("game/data/made.txt"), true);
  ASSERT_TRUE(created) << created.error().display();
  auto identity = query_regular_file_identity(created->get(), at("game/data/made.txt"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, identity_of(fs_at("game/data/made.txt")));
}

// The result has two layers: the outer one tells whether the lookup failed, the inner one whether
// there is an identity to report. Hence the double dereference below.
TEST_P(FileOps, StatPathReportsIdentityOrNone) {
  auto file = stat_path(at("game/data/file.txt"));
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(*file);
  EXPECT_EQ(**file, identity_of(fs_at("game/data/file.txt")));
  EXPECT_FALSE((*file)->birth);

  // A missing last name and a missing folder on the way both count as none, not as an error.
  for (const char* relative : {"game/missing.txt", "game/nowhere/file.txt"}) {
    auto none = stat_path(at(relative));
    ASSERT_TRUE(none) << relative << ": " << none.error().display();
    EXPECT_FALSE(*none) << relative;
  }
  ASSERT_EQ(::link(at("game/data/file.txt").c_str(), at("game/data/second.txt").c_str()), 0);
  // A regular file with two links is reported as none, while open_file_read_write answers the same
  // state with a Conflict.
  auto hard_linked = stat_path(at("game/data/file.txt"));
  ASSERT_TRUE(hard_linked);
  EXPECT_FALSE(*hard_linked);

  auto junction = stat_path(at("game/junction"));
  ASSERT_FALSE(junction);
  EXPECT_EQ(junction.error().text(), kReparse);

  // The root has no last name to look up in a parent, so it is a case of its own.
  auto root = stat_path("/");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ(**root, identity_of("/"));
}

TEST_P(FileOps, HeldVolumeRootsStillRefuseWhatWasPlacedOnTheWaySince) {
  // Stays in scope to the end of the test, so every call below runs with it in place. The first
  // stat and open succeed before anything is swapped; whatever they leave held must not mislead
  // the later calls.
  const VolumeRootReuse reuse;
  auto first = stat_path(at("game/data/file.txt"));
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().display());
  ASSERT_TRUE(open_file_read(at("game/data/file.txt")));

  // The folder on the way becomes a link to a folder holding a file of the same name.
  testing::write_file(fs_at("outside/file.txt"), "elsewhere");
  // Renamed rather than deleted, so that the same folder, with the same file in it, can be put
  // back at the end.
  fs::rename(fs_at("game/data"), fs_at("game/data-before"));
  fs::create_directory_symlink(fs_at("outside"), fs_at("game/data"));
  // Had the link been followed, this would have found outside/file.txt and succeeded.
  auto through_link = stat_path(at("game/data/file.txt"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text(), kReparse);
  auto read_through_link = open_file_read(at("game/data/file.txt"));
  ASSERT_FALSE(read_through_link);
  EXPECT_EQ(read_through_link.error().text(), kReparse);

  // A name that is gone is none, and a new one is seen as itself.
  fs::remove(fs_at("game/data"));
  auto gone = stat_path(at("game/data/file.txt"));
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_FALSE(*gone);
  fs::rename(fs_at("game/data-before"), fs_at("game/data"));
  auto back = stat_path(at("game/data/file.txt"));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, identity_of(fs_at("game/data/file.txt")));
}

TEST_P(FileOps, MoveOntoAnExistingTargetChangesNothing) {
  testing::write_file(fs_at("game/target.txt"), "target");
  // With nullopt no identity is expected of the source, so the existing target is the sole reason
  // to refuse. The error names the target, and both files keep their content.
  auto moved = move_path_no_replace(at("game/data/file.txt"), at("game/target.txt"), std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(moved.error().text(), "目标已存在: " + at("game/target.txt"));
  EXPECT_EQ(testing::read_file(fs_at("game/data/file.txt")), "content");
  EXPECT_EQ(testing::read_file(fs_at("game/target.txt")), "target");
}

TEST_P(FileOps, MoveRenamesInPlaceAndCreatesParentsOnlyWithoutAnExpectedIdentity) {
  const auto id = identity_of(fs_at("game/data/file.txt"));
  ASSERT_TRUE(move_path_no_replace(at("game/data/file.txt"), at("game/data/renamed.txt"), id));
  // A rename keeps the same file, so the recorded identity still holds under the new name and can
  // be used for the next move.
  EXPECT_EQ(identity_of(fs_at("game/data/renamed.txt")), id);

  // Giving an expected identity makes a missing target folder an error. The same move with
  // nullopt, just below, creates new/dir and succeeds.
  auto no_parent = move_path_no_replace(at("game/data/renamed.txt"), at("game/new/dir/file.txt"), id);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().os_kind(), "not found");
  ASSERT_TRUE(move_path_no_replace(at("game/data/renamed.txt"), at("game/new/dir/file.txt"), std::nullopt));
  EXPECT_EQ(testing::read_file(fs_at("game/new/dir/file.txt")), "content");

  // Directories move the same way.
  ASSERT_TRUE(move_path_no_replace(at("game/new"), at("game/new2"), identity_of(fs_at("game/new"))));
  EXPECT_TRUE(fs::exists(fs_at("game/new2/dir/file.txt")));
}

TEST_P(FileOps, MoveWithAChangedIdentityFailsBeforeAnythingMoves) {
  // A real identity, but of another file, as if the source had been replaced since it was
  // recorded.
  auto other = identity_of(fs_at("outside/keep.txt"));
  auto moved = move_path_no_replace(at("game/data/file.txt"), at("game/moved.txt"), other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), changed(at("game/data/file.txt")));
  EXPECT_TRUE(fs::exists(fs_at("game/data/file.txt")));
  EXPECT_FALSE(fs::exists(fs_at("game/moved.txt")));

  // Apart from the birth time this identity is right, so the refusal shows that a birth time, once
  // given, takes part in the comparison.
  auto with_birth = identity_of(fs_at("game/data/file.txt"));
  with_birth.birth = platform::FileBirth{0, 0};
  EXPECT_FALSE(move_path_no_replace(at("game/data/file.txt"), at("game/moved.txt"), with_birth));

  // A link swapped in at the source is not moved in place of the recorded file.
  fs::rename(fs_at("game/data/file.txt"), fs_at("game/data/real.txt"));
  fs::create_symlink(fs_at("outside/keep.txt"), fs_at("game/data/file.txt"));
  // The expected identity is that of the original file, now named real.txt. The error is the one
  // for links, not the one for a changed object.
  auto swapped = move_path_no_replace(at("game/data/file.txt"), at("game/moved.txt"),
                                      identity_of(fs_at("game/data/real.txt")));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text(), kReparse);
  EXPECT_FALSE(fs::exists(fs_at("game/moved.txt")));
}

TEST_P(FileOps, RemoveDirTreeOnlyWhileItIsTheRecordedObject) {
  testing::write_file(fs_at("game/work/a/b/c.txt"), "c");
  // These two links, one to a folder and one to a file, lead out of the tree. A removal that
  // followed them would destroy what lies in outside.
  fs::create_directory_symlink(fs_at("outside"), fs_at("game/work/a/to-outside"));
  fs::create_symlink(fs_at("outside/keep.txt"), fs_at("game/work/keep-link"));
  // Taken before any swap; the three removals below all use this value.
  const auto recorded = identity_of(fs_at("game/work"));

  // Replaced by another folder of the same name: refused, nothing removed.
  fs::rename(fs_at("game/work"), fs_at("game/work-old"));
  testing::write_file(fs_at("game/work/other.txt"), "other");
  auto refused = remove_dir_tree_if_same(at("game/work"), recorded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), changed(at("game/work")));
  EXPECT_TRUE(fs::exists(fs_at("game/work/other.txt")));

  // Replaced by a link to the recorded folder: refused too.
  fs::remove_all(fs_at("game/work"));
  fs::create_directory_symlink(fs_at("game/work-old"), fs_at("game/work"));
  // The link's target does have the recorded identity, so a check that followed the link would
  // accept it and remove the wrong entry.
  EXPECT_FALSE(remove_dir_tree_if_same(at("game/work"), recorded));
  EXPECT_TRUE(fs::exists(fs_at("game/work-old/a/b/c.txt")));

  fs::remove(fs_at("game/work"));
  fs::rename(fs_at("game/work-old"), fs_at("game/work"));
  // Renaming the folder back restores the very object that was recorded, so the same identity now
  // matches.
  ASSERT_TRUE(remove_dir_tree_if_same(at("game/work"), recorded));
  EXPECT_FALSE(fs::exists(fs_at("game/work")));
  // Links inside were removed as links; what they pointed to is untouched.
  EXPECT_EQ(testing::read_file(fs_at("outside/keep.txt")), "keep");
}

TEST_P(FileOps, HeldDirectoryWorksInsideAndStopsOnceThePathNamesAnotherObject) {
  auto held = create_dir_existing_parent(at("game/stage"));
  ASSERT_TRUE(held) << held.error().display();
  // The missing folders sub and dir are created on the way.
  auto file = create_file_in_dir(*held, "sub/dir/file.txt");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_TRUE(fs::is_regular_file(fs_at("game/stage/sub/dir/file.txt")));
  // The backslash is a separator here, giving two nested folders, although Linux would allow it
  // inside a single name.
  EXPECT_TRUE(create_dir_path_in(*held, "one\\two"));
  EXPECT_TRUE(fs::is_directory(fs_at("game/stage/one/two")));
  auto identity = held_directory_identity(*held);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->first, identity_of(fs_at("game/stage")));
  EXPECT_EQ(identity->second, at("game/stage"));

  EXPECT_FALSE(create_file_in_dir(*held, "sub/dir/file.txt"));  // never replaces
  // If ".." were followed, the file would land in game, beside the held folder.
  EXPECT_FALSE(create_file_in_dir(*held, "../escape.txt"));
  EXPECT_FALSE(fs::exists(fs_at("game/escape.txt")));

  // Moved away and another folder created at its path.
  fs::rename(fs_at("game/stage"), fs_at("game/stage-moved"));
  fs::create_directory(fs_at("game/stage"));
  // The held handle outlives the rename, so without a comparison against the path the file would
  // appear in stage-moved. Both places are checked for that reason.
  auto refused = create_file_in_dir(*held, "late.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), changed(at("game/stage")));
  EXPECT_FALSE(fs::exists(fs_at("game/stage/late.txt")));
  EXPECT_FALSE(fs::exists(fs_at("game/stage-moved/late.txt")));

  // A link to somewhere else swapped in at the path: refused, nothing written there.
  fs::remove(fs_at("game/stage"));
  fs::create_directory_symlink(fs_at("outside"), fs_at("game/stage"));
  EXPECT_FALSE(create_file_in_dir(*held, "late.txt"));
  EXPECT_FALSE(create_dir_path_in(*held, "late"));
  EXPECT_FALSE(fs::exists(fs_at("outside/late.txt")));
  EXPECT_FALSE(fs::exists(fs_at("outside/late")));
}

TEST_P(FileOps, EnsureDirPathCreatesTheWholeChainButNotThroughALink) {
  ASSERT_TRUE(ensure_dir_path(at("game/a/b/c")));
  EXPECT_TRUE(fs::is_directory(fs_at("game/a/b/c")));
  EXPECT_TRUE(ensure_dir_path(at("game/a/b/c")));  // already there
  // Following the link would create the folder as outside/new.
  auto linked = ensure_dir_path(at("game/junction/new"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kReparse);
  EXPECT_FALSE(fs::exists(fs_at("outside/new")));
}

TEST_P(FileOps, CreateDirExistingParentNeedsTheParent) {
  // Unlike ensure_dir_path, this does not create the missing parent, and the failed call leaves no
  // part of the chain behind.
  auto held = create_dir_existing_parent(at("game/none/stage"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().os_kind(), "not found");
  EXPECT_FALSE(fs::exists(fs_at("game/none")));
}

TEST_P(FileOps, ManagedRootMustBeACanonicalPlainDirectory) {
  EXPECT_TRUE(verify_managed_root(at("game")));
  const std::string refused_prefix = "管理根缺失、不是 canonical 目录或已被替换: ";
  // game/../game leads to the very folder accepted above, yet is refused because the text itself
  // must be canonical. The error repeats the path as it was given.
  for (const std::string& path : {std::string("relative/dir"), at("game/../game"), at("game/./data"), at("game/junction")}) {
    auto refused = verify_managed_root(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), refused_prefix + path) << path;
  }
  auto missing = verify_managed_root(at("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// The TEST_P cases run only once they are instantiated; false selects openat2 and true the
// fallback.
VLM_IN_BOTH_OPEN_MODES(FileOps);

}  // namespace
}  // namespace vlm::safe_fs
