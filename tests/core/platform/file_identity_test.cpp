/*
 * Pins how a file identity is stored and compared, then checks it on a live descriptor. The last
 * test compares a query by descriptor with an independent stat by path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::platform {
namespace {

TEST(FileIdentity, HoldsTheInodeAsLittleEndianBytesOfTheObject) {
  const auto id = FileIdentity::from_device_inode(0x0102, 0x1122334455667788ULL);
  EXPECT_EQ(id.volume, 0x0102u);
  const std::array<std::uint8_t, 16> expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(id.object, expected);
  EXPECT_EQ(id.inode(), 0x1122334455667788ULL);
  EXPECT_EQ(id.device(), 0x0102u);
}

TEST(FileIdentity, ABirthOnOneSideNeverEqualsNone) {
  auto a = FileIdentity::from_device_inode(7, 9);
  auto b = a;
  EXPECT_EQ(a, b);
  // A birth of {0, 0} is a value of its own and differs from having none, so equality must look at
  // presence as well as content.
  b.birth = FileBirth{0, 0};
  EXPECT_NE(a, b);
  a.birth = FileBirth{0, 0};
  EXPECT_EQ(a, b);
}

TEST(QueryFdStatus, ReportsTypeLinksAndIdentityOfTheOpenObject) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto status = query_fd_status(fd.get());
  ASSERT_TRUE(status) << status.error().display();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_TRUE(status->is_regular());
  EXPECT_EQ(status->size, 3u);
  EXPECT_EQ(status->link_count, 1u);
  EXPECT_EQ(status->identity, FileIdentity::from_stat(st));
  // The open descriptor keeps the inode alive after its last name is gone, so the second query
  // still works and must report the removed state.
  ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
  EXPECT_TRUE(query_fd_status(fd.get())->delete_pending());
}

}  // namespace
}  // namespace vlm::platform
