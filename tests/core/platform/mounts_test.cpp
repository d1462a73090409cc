/*
 * Tests the mount table in two ways: on a fixed text, where ids and depths are known, and on the
 * running system. Parsed entries feed find_covering_mount, which matches a path given as
 * components; the file system check takes a descriptor and a type name instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>

#include "core/platform/mounts.hpp"
#include "core/platform/unique_fd.hpp"

namespace vlm::platform {
namespace {

// Ids 40 and 42 share one mount point, and id 41 has a space escaped as \040. The last line is
// malformed and must be dropped, which leaves five entries.
constexpr std::string_view kTable =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 28 8:17 /@home /home rw,relatime shared:5 - btrfs /dev/sdb1 rw\n"
    "41 40 0:50 / /home/u/My\\040Games rw master:3 - fuse.sshfs host: rw\n"
    "42 28 0:51 / /home rw - tmpfs tmpfs rw\n"
    "broken line\n";

std::vector<std::string_view> parts(std::initializer_list<std::string_view> list) { return list; }

TEST(ParseMountTable, ReadsIdsDevicesRootsDecodedMountPointsAndTypes) {
  const auto table = parse_mount_table(kTable);
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[2].id, 40u);
  EXPECT_EQ(table[2].device, makedev(8, 17));
  EXPECT_EQ(table[2].root, "/@home");
  EXPECT_EQ(table[2].fs_type, "btrfs");  // after the optional "shared:5" field
  EXPECT_EQ(table[3].mount_point, "/home/u/My Games");
  EXPECT_EQ(table[3].fs_type, "fuse.sshfs");
}

TEST(FindCoveringMount, TakesTheDeepestComponentPrefixAndTheTopmostOfEqualOnes) {
  const auto table = parse_mount_table(kTable);
  // The three components of "/home/u/My Games" match and "x" is left over, hence a depth of 3.
  auto deep = find_covering_mount(table, parts({"home", "u", "My Games", "x"}));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->entry.id, 41u);
  EXPECT_EQ(deep->covered_components, 3u);

  auto home = find_covering_mount(table, parts({"home", "u", "MyGames"}));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->entry.id, 42u);  // the tmpfs listed after the btrfs mount covers it
  EXPECT_EQ(home->covered_components, 1u);

  // "homes" starts with the text "home" but is another component, so only the root mount fits,
  // with no component covered.
  auto root = find_covering_mount(table, parts({"homes"}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entry.id, 28u);
  EXPECT_EQ(root->covered_components, 0u);
}

TEST(NonLocalFileSystemReason, AcceptsTheRootFileSystemAndRefusesProc) {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  auto local = non_local_file_system_reason(root.get(), "ext4");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "");

  UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc) GTEST_SKIP() << "/proc is not mounted";
  // A refusal is still a successful call: the outer result tells whether the check could be made,
  // the string inside gives the reason.
  auto refused = non_local_file_system_reason(proc.get(), "proc");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "文件系统 proc 不是本地磁盘");
}

TEST(ReadMountTable, FindsTheRootMount) {
  auto table = read_mount_table();
  ASSERT_TRUE(table) << table.error().display();
  auto root = find_covering_mount(*table, {});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entry.mount_point, "/");
}

}  // namespace
}  // namespace vlm::platform
