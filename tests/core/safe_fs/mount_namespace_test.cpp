// Mount points inside a folder the program works in. Each case runs in a forked child that enters
// a private mount namespace (as root, or as an unprivileged user through a user namespace) and
// mounts a tmpfs there, so nothing outside the test sees the mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/safe_fs/directory_handle.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "core/safe_fs/move_remove.hpp"
#include "open_modes.hpp"

namespace vlm::safe_fs {
namespace {

namespace fs = std::filesystem;

constexpr int kNamespaceRefused = 77;
constexpr std::string_view kReparse = "Windows 路径包含重解析点";

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Enters a mount namespace in which this process may mount; false when the kernel refuses.
bool enter_private_mount_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `body` in a child inside its own mount namespace. The body returns an empty text on
// success or a description of what failed.
void run_in_mount_namespace(const std::function<std::string()>& body) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (!enter_private_mount_namespace()) ::_exit(kNamespaceRefused);
    const std::string failure = body();
    if (!failure.empty()) (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failure;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) failure.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNamespaceRefused) {
    GTEST_SKIP() << "the kernel refuses private mount namespaces here (unshare CLONE_NEWNS / CLONE_NEWUSER)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << failure;
}

class MountPoint : public SafeFsTest {
 protected:
  // game/ holds the folder "mnt", on which the child mounts a tmpfs holding secret.txt.
  void SetUp() override {
    SafeFsTest::SetUp();
    fs::create_directories(fs_at("game/mnt"));
    testing::write_file(fs_at("game/own.txt"), "own");
  }

  std::string mount_tmpfs() const {
    if (::mount("tmpfs", at("game/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return "mount tmpfs failed";
    std::ofstream(fs_at("game/mnt/secret.txt")) << "secret";
    return {};
  }

  static std::string expect_reparse(const Status& result, std::string_view what) {
    if (result) return std::string(what) + ": accepted\n";
    if (result.error().text() != kReparse) return std::string(what) + ": " + result.error().display() + "\n";
    return {};
  }
};

TEST_P(MountPoint, IsRefusedWhenWalkedIntoFromAHeldDirectory) {
  const bool fallback = GetParam();
  run_in_mount_namespace([&]() -> std::string {
    platform::set_openat2_disabled_for_testing(fallback);
    if (auto failed = mount_tmpfs(); !failed.empty()) return failed;
    std::string failures;
    auto game = open_path_on_local_volume(at("game"), CreateMissing::No);
    if (!game) return "open game: " + game.error().display();
    auto below = open_dir_below(*game, "mnt", CreateMissing::No);
    failures += expect_reparse(below ? Status() : fail(below.error()), "open_dir_below mnt");
    auto through = open_dir_below(*game, "mnt/deeper", CreateMissing::Yes);
    failures += expect_reparse(through ? Status() : fail(through.error()), "open_dir_below mnt/deeper");

    HeldDirectory held{at("game"), *game};
    auto file = create_file_in_dir(held, "mnt/planted.txt");
    failures += expect_reparse(file ? Status() : fail(file.error()), "create_file_in_dir");
    failures += expect_reparse(create_dir_path_in(held, "mnt\\sub"), "create_dir_path_in");
    if (fs::exists(fs_at("game/mnt/planted.txt")) || fs::exists(fs_at("game/mnt/deeper")) ||
        fs::exists(fs_at("game/mnt/sub"))) {
      failures += "something was created on the mounted file system\n";
    }
    return failures;
  });
}

TEST_P(MountPoint, StopsATreeRemovalBeforeAnythingInsideTheMountIsTouched) {
  const bool fallback = GetParam();
  run_in_mount_namespace([&]() -> std::string {
    platform::set_openat2_disabled_for_testing(fallback);
    if (auto failed = mount_tmpfs(); !failed.empty()) return failed;
    struct stat st {};
    if (::lstat(at("game").c_str(), &st) != 0) return "lstat game";
    std::string failures = expect_reparse(remove_dir_tree_if_same(at("game"), platform::FileIdentity::from_stat(st)),
                                          "remove_dir_tree_if_same");
    std::ifstream secret(fs_at("game/mnt/secret.txt"));
    std::stringstream text;
    text << secret.rdbuf();
    if (text.str() != "secret") failures += "the file on the mounted file system is gone\n";
    return failures;
  });
}

TEST_P(MountPoint, MovesDoNotCrossIntoIt) {
  const bool fallback = GetParam();
  run_in_mount_namespace([&]() -> std::string {
    platform::set_openat2_disabled_for_testing(fallback);
    if (auto failed = mount_tmpfs(); !failed.empty()) return failed;
    auto moved = move_path_no_replace(at("game/own.txt"), at("game/mnt/own.txt"), std::nullopt);
    if (moved) return "the move crossed into the mount";
    if (moved.error().os_kind() != "crosses devices") return "move: " + moved.error().debug();
    if (!fs::exists(fs_at("game/own.txt"))) return "the source is gone";
    return {};
  });
}

// A path on the mounted file system is opened from the root of that mount, as a path on another
// drive would be: the mount point is that volume's root, and the parent it hides is not entered.
TEST_P(MountPoint, PathsOnTheMountedFileSystemStartAtItsRoot) {
  const bool fallback = GetParam();
  run_in_mount_namespace([&]() -> std::string {
    platform::set_openat2_disabled_for_testing(fallback);
    if (auto failed = mount_tmpfs(); !failed.empty()) return failed;
    auto file = open_file_read(at("game/mnt/secret.txt"));
    if (!file) return "open_file_read: " + file.error().display();
    auto root = open_path_on_local_volume(at("game/mnt"), CreateMissing::No);
    if (!root) return "open the mount root: " + root.error().display();
    if (root->parent() != nullptr) return "the mount root has a parent in its chain";
    auto parent = open_parent_dir(at("game/mnt"), CreateMissing::No);
    if (parent) return "a volume root has no parent here";
    return {};
  });
}

// A bind mount shows another folder of the same file system: the device numbers match, and only
// the mount itself tells that the walk would leave the tree.
TEST_P(MountPoint, ABindMountOfTheSameFileSystemIsRefusedToo) {
  const bool fallback = GetParam();
  fs::create_directories(fs_at("elsewhere"));
  testing::write_file(fs_at("elsewhere/keep.txt"), "keep");
  run_in_mount_namespace([&]() -> std::string {
    platform::set_openat2_disabled_for_testing(fallback);
    if (::mount(at("elsewhere").c_str(), at("game/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount failed";
    std::string failures;
    auto game = open_path_on_local_volume(at("game"), CreateMissing::No);
    if (!game) return "open game: " + game.error().display();
    auto below = open_dir_below(*game, "mnt", CreateMissing::No);
    failures += expect_reparse(below ? Status() : fail(below.error()), "open_dir_below mnt");
    struct stat st {};
    if (::lstat(at("game").c_str(), &st) != 0) return "lstat game";
    failures += expect_reparse(remove_dir_tree_if_same(at("game"), platform::FileIdentity::from_stat(st)),
                               "remove_dir_tree_if_same");
    if (!fs::exists(fs_at("elsewhere/keep.txt"))) failures += "the bound folder's file was removed\n";
    return failures;
  });
  EXPECT_TRUE(fs::exists(fs_at("elsewhere/keep.txt")));
}

VLM_IN_BOTH_OPEN_MODES(MountPoint);

}  // namespace
}  // namespace vlm::safe_fs
