// The folder "private" and the folders made like it, on real folders: created the user's alone,
// an existing one narrowed to its owner, anything but a plain folder of the user's refused.
#include "storage/credentials/plain_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/file_modes.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::credentials {
namespace {

namespace fs = std::filesystem;
using vlm::testing::mode_of;
using vlm::testing::TempDir;
using vlm::testing::UsualUmask;
using vlm::testing::write_file;

struct ModeCase {
  std::string name;
  mode_t before;
  mode_t after;
};

TEST(EnsurePlainDirectory, KeepsAFolderOfTheUsersToItsOwner) {
  UsualUmask umask;
  const ModeCase cases[] = {
      {"made by the default mask", 0755, 0700},
      {"open to all", 0777, 0700},
      {"group only", 0750, 0700},
      {"set-group-id", 02775, 0700},
      {"already private", 0700, 0700},
      {"read-only for its owner, nothing for others", 0500, 0500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto dir = fs::canonical(tmp.path()) / "private";
    fs::create_directory(dir);
    write_file(dir / "kept", "x");
    ::chmod((dir / "kept").c_str(), 0644);
    ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
    const auto ok = ensure_plain_directory(dir);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
    EXPECT_EQ(mode_of(dir), c.after);
    // Only the folder: what lies in it keeps its mode.
    EXPECT_EQ(mode_of(dir / "kept"), 0644u);
    ::chmod(dir.c_str(), 0700);
  }
}

TEST(EnsurePlainDirectory, CreatesAMissingFolderForItsOwnerOnly) {
  UsualUmask umask;
  TempDir tmp;
  const auto dir = fs::canonical(tmp.path()) / "private";
  ASSERT_TRUE(ensure_plain_directory(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(EnsurePlainDirectory, RefusesALinkAndAFile) {
  TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  fs::create_directory(root / "elsewhere");
  ::chmod((root / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  write_file(root / "file", "not a folder");
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    const auto refused = ensure_plain_directory(root / name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), kPlainDirectoryText);
  }
  // Nothing was changed through the link.
  EXPECT_EQ(mode_of(root / "elsewhere"), 0755u);
}

TEST(EnsurePlainDirectory, RefusesAFolderOfAnotherUserAndLeavesItAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another user";
  TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  fs::create_directory(root / "theirs");
  ASSERT_EQ(::chmod((root / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  const auto refused = ensure_plain_directory(root / "theirs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kPlainDirectoryText);
  struct stat st {};
  ASSERT_EQ(::lstat((root / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(EnsurePrivateFolder, MakesTheApplicationFolderAndItsPrivateFolderAndAnswersItsCanonicalPath) {
  UsualUmask umask;
  TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  // The user's data folder behind a link, the application folder not there yet.
  fs::create_directory(root / "real-data");
  fs::create_directory_symlink(root / "real-data", root / "data");
  const auto made = ensure_private_folder(root / "data" / "com.marrowick.vlm");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, root / "real-data" / "com.marrowick.vlm" / "private");
  EXPECT_EQ(mode_of(*made), 0700u);

  // A second time finds it as it is; one that others could reach is narrowed.
  ASSERT_EQ(::chmod(made->c_str(), 0755), 0);
  const auto again = ensure_private_folder(root / "data" / "com.marrowick.vlm");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(mode_of(*made), 0700u);

  // An application folder that is a file is an I/O error, "private" a link the plain-folder text.
  write_file(root / "file-app", "x");
  const auto file_app = ensure_private_folder(root / "file-app");
  ASSERT_FALSE(file_app);
  EXPECT_EQ(file_app.error().kind(), ErrorKind::Io);
  fs::create_directories(root / "linked-app");
  fs::create_directory_symlink(root / "real-data", root / "linked-app" / "private");
  const auto linked = ensure_private_folder(root / "linked-app");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), kPlainDirectoryText);
}

TEST(MakeCanonicalFolder, CreatesWhatIsMissingForItsOwnerOnlyAndLeavesWhatIsThere) {
  UsualUmask umask;
  TempDir tmp;
  const auto root = fs::canonical(tmp.path());
  // The user's folder open to others, as a home folder may be, with nothing of the path below it.
  fs::create_directory(root / "home");
  ASSERT_EQ(::chmod((root / "home").c_str(), 0755), 0);
  const auto app = root / "home" / ".local" / "share" / "com.marrowick.vlm";
  const auto made = make_canonical_folder(app);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, app);
  for (const auto& folder : {root / "home" / ".local", root / "home" / ".local" / "share", app}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(root / "home"), 0755u);

  // Found again as it is: a folder made by another program keeps its mode, and so does what lies in it.
  const auto other = root / "home" / "other";
  fs::create_directory(other);
  ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
  write_file(other / "kept", "x");
  ASSERT_EQ(::chmod((other / "kept").c_str(), 0644), 0);
  for (const auto& folder : {app, other}) {
    const auto again = make_canonical_folder(folder);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, folder);
  }
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(other), 0755u);
  EXPECT_EQ(mode_of(other / "kept"), 0644u);

  // Reached through a link: the canonical path, the link's target made.
  fs::create_directory_symlink(root / "home", root / "linked-home");
  const auto linked = make_canonical_folder(root / "linked-home" / "cache" / "com.marrowick.vlm");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(*linked, root / "home" / "cache" / "com.marrowick.vlm");
  EXPECT_EQ(mode_of(root / "home" / "cache"), 0700u);
  EXPECT_EQ(mode_of(*linked), 0700u);

  // A file in its place, or on the way, is an I/O error, and nothing is made.
  write_file(root / "file", "x");
  for (const auto& folder : {root / "file", root / "file" / "below"}) {
    const auto refused = make_canonical_folder(folder);
    ASSERT_FALSE(refused) << folder;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "file"));
}

}  // namespace
}  // namespace vlm::credentials
