/*
 * Exercises opening directories by walking a path component by component, on a real tree that
 * contains links. The walk starts either from an absolute path or from a handle already held, and
 * the tests check that both refuse links, bad names and non-directories with fixed error texts.
 * Opened objects are compared by identity with a stat, since equal paths do not prove equal
 * objects.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "core/safe_fs/directory_handle.hpp"
#include "open_modes.hpp"

namespace vlm::safe_fs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReparse = "Windows 路径包含重解析点";
constexpr std::string_view kNotDirectory = "Windows 路径组件不是目录";

// Builds the tree that the cases share: "link" points to "real", and "real/escape" leads out to
// "outside". One link therefore stays within the tree's real folder and the other leaves it, and
// both must be refused alike.
class OpenPath : public SafeFsTest {
 protected:
  void SetUp() override {
    SafeFsTest::SetUp();
    fs::create_directories(fs_at("real/inner"));
    testing::write_file(fs_at("real/inner/file.txt"), "x");
    testing::write_file(fs_at("outside/secret.txt"), "secret");
    fs::create_directory_symlink(fs_at("real"), fs_at("link"));
    fs::create_directory_symlink(fs_at("outside"), fs_at("real/escape"));
  }
};

TEST_P(OpenPath, OpensEachComponentOfARealPath) {
  auto dir = open_path_on_local_volume(at("real/inner"), CreateMissing::No);
  ASSERT_TRUE(dir) << dir.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(at("real/inner").c_str(), &st), 0);
  EXPECT_EQ(dir->status().identity, platform::FileIdentity::from_stat(st));
  // The chain reaches up to the volume root.
  const DirectoryHandle* up = &*dir;
  while (up->parent() != nullptr) up = up->parent();
  EXPECT_TRUE(up->status().is_dir());
}

TEST_P(OpenPath, RefusesALinkAnywhereInThePath) {
  // The link stands last, first, below a real folder, and before a file. In the fourth path the
  // final component is a regular file, yet the link error must win, because the walk has to stop
  // at the link before it reaches the file.
  for (const char* relative : {"link", "link/inner", "real/escape", "real/escape/secret.txt"}) {
    auto dir = open_path_on_local_volume(at(relative), CreateMissing::No);
    ASSERT_FALSE(dir) << relative;
    EXPECT_EQ(dir.error().kind(), ErrorKind::Denied) << relative;
    EXPECT_EQ(dir.error().text(), kReparse) << relative;
  }
  auto parent = open_parent_dir(at("link/inner/file.txt"), CreateMissing::No);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().text(), kReparse);
}

TEST_P(OpenPath, WalkCreatesMissingDirectoriesButNotThroughAFile) {
  auto created = open_path_on_local_volume(at("real/b/c"), CreateMissing::Yes);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(fs::is_directory(fs_at("real/b/c")));

  auto missing = open_path_on_local_volume(at("real/x/y"), CreateMissing::No);
  ASSERT_FALSE(missing);
  // A missing folder is an Io error and not Denied, so callers can tell absence from refusal.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().os_kind(), "not found");

  // Permission to create does not help when an existing file stands in the middle of the path:
  // file.txt must not be replaced or passed over.
  auto through_file = open_path_on_local_volume(at("real/inner/file.txt/d"), CreateMissing::Yes);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().text(), kNotDirectory);
}

TEST_P(OpenPath, TwoWalksCreatingTheSameDirectoryBothSucceed) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh number per round means both threads find the folder and its leaf missing each time.
    // Whichever loses the race to create a level meets an existing directory and must carry on
    // with it instead of failing.
    const std::string target = at("race/" + std::to_string(round) + "/leaf");
    bool first = false;
    bool second = false;
    // Each thread writes its own flag, and the flags are read only after both joins, so the test
    // itself has no data race.
    std::thread a([&] { first = open_path_on_local_volume(target, CreateMissing::Yes).has_value(); });
    std::thread b([&] { second = open_path_on_local_volume(target, CreateMissing::Yes).has_value(); });
    a.join();
    b.join();
    EXPECT_TRUE(first && second) << round;
  }
}

TEST_P(OpenPath, RefusesSpecialFiles) {
  ASSERT_EQ(::mkfifo(at("real/pipe").c_str(), 0600), 0);
  auto parent = open_path_on_local_volume(at("real"), CreateMissing::No);
  ASSERT_TRUE(parent);
  // A plain blocking O_RDONLY open of a pipe without a writer waits until one appears, so the
  // refusal must come without such a wait or the test hangs.
  auto opened = open_relative_no_reparse(*parent, "pipe", O_RDONLY, Disposition::OpenExisting);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "只允许打开 Windows 磁盘上的文件或目录");
}

TEST_P(OpenPath, OpenDirBelowWalksFromTheHandleNotFromThePath) {
  auto real = open_path_on_local_volume(at("real"), CreateMissing::No);
  ASSERT_TRUE(real);
  // The folder is moved away and a link to another folder takes its name.
  fs::rename(fs_at("real"), fs_at("moved"));
  fs::create_directory_symlink(fs_at("outside"), fs_at("real"));
  // The path "real" now leads to "outside", which has no "inner". Success, with the identity of
  // moved/inner, shows that the walk began at the held handle.
  auto inner = open_dir_below(*real, "inner", CreateMissing::No);
  ASSERT_TRUE(inner) << inner.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(at("moved/inner").c_str(), &st), 0);
  EXPECT_EQ(inner->status().identity, platform::FileIdentity::from_stat(st));
  // The escape link moved along with the folder, so starting from a handle must not relax the link
  // check.
  auto escape = open_dir_below(*real, "escape", CreateMissing::No);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().text(), kReparse);
}

TEST_P(OpenPath, OpenDirBelowValidatesEveryName) {
  auto real = open_path_on_local_volume(at("real"), CreateMissing::No);
  ASSERT_TRUE(real);
  // "inner/../.." begins with a valid name, so checking the first component is not enough. The
  // others are harmless on Linux but not under Windows naming rules: a reserved device name, a
  // colon and a trailing dot. CreateMissing::Yes rules out mere absence as the cause of failure.
  for (const char* relative : {"..", "inner/../..", "aux", "a:b", "name."}) {
    auto refused = open_dir_below(*real, relative, CreateMissing::Yes);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Denied) << relative;
    EXPECT_TRUE(refused.error().text().starts_with("无效或不安全的 Windows 路径: ")) << relative;
  }
  // An empty relative path has no component to validate and is accepted, unlike the names above.
  EXPECT_TRUE(open_dir_below(*real, "", CreateMissing::No));
  EXPECT_TRUE(open_dir_below(*real, "inner", CreateMissing::No));
}

TEST_P(OpenPath, ParentOfTheRootIsThePathError) {
  // The root has no last component to split off, so it is rejected as a path error.
  auto root = open_parent_dir("/", CreateMissing::No);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "无效或不安全的 Windows 路径: /");
  // Only the parent has to exist. The last name is handed back as text, and the target is neither
  // required nor created.
  auto parent = open_parent_dir(at("real/not-yet"), CreateMissing::No);
  ASSERT_TRUE(parent) << parent.error().display();
  EXPECT_EQ(parent->name, "not-yet");
  EXPECT_FALSE(fs::exists(fs_at("real/not-yet")));
}

TEST_P(OpenPath, ListingHandleOfTheRootAndOfAFolderIsReadable) {
  for (const std::string& path : {std::string("/"), at("real")}) {
    auto listed = open_dir_for_listing(path);
    ASSERT_TRUE(listed) << path << ": " << listed.error().display();
    // An O_PATH descriptor cannot be used to read directory entries, so a handle meant for listing
    // must have been opened without that flag.
    const int flags = ::fcntl(listed->fd(), F_GETFL);
    EXPECT_EQ(flags & O_PATH, 0) << path;
  }
}

TEST_P(OpenPath, ProcIsNotALocalDisk) {
  if (!fs::exists("/proc/self")) GTEST_SKIP() << "/proc is not mounted";
  // /proc/self is itself a symbolic link, yet the expected text is about the volume, so the local
  // disk check must come before the link is met.
  auto proc = open_path_on_local_volume("/proc/self", CreateMissing::No);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().text(), "无法确认 Windows 盘符是本地卷: 文件系统 proc 不是本地磁盘");
}

// The expectations above do not depend on the mode, so both ways of opening must give the same
// error kinds and texts.
VLM_IN_BOTH_OPEN_MODES(OpenPath);

}  // namespace
}  // namespace vlm::safe_fs
