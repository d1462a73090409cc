// Verifying library archives, opening them for a game and resolving paths back to entries.
#include "mods/library/archive_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/safe_fs/file_ops.hpp"
#include "core/util/program_stop.hpp"
#include "library_fixture.hpp"
#include "mods/library/belonging.hpp"

namespace vlm::mod_library {
namespace {

namespace fs = std::filesystem;

// Tests the path from a library archive on disk to the entry that describes it. The first tests
// write an archive through the fixture, then compare it with its record, changing the bytes, the
// digest or a stop request. The later ones start from a game and an id, or from a path, and expect
// the matching entry or a specific refusal. Expected errors are compared whole, so their texts are
// part of what is checked.
class ArchiveCheck : public testing::LibraryFixture {
 protected:
  // Without a SHA-512 the file is checked against the entry's record alone; a digest passed here
  // must match as well.
  Status verify(const fs::path& path, const LibraryEntry& entry, std::optional<std::string> sha512 = std::nullopt,
                std::stop_token stop = {}) {
    return verify_library_archive_file(path.string(), entry, sha512, stop);
  }
  // Knows no downloaded artifact for any path, so a lookup that succeeds with it must have found
  // the entry from the library path itself.
  static ArtifactByPath no_downloads() {
    return [](const fs::path&) -> Result<std::optional<std::string>> { return std::nullopt; };
  }
};

TEST_F(ArchiveCheck, CopiesAndVerifiesInOnePass) {
  add_game("g", "Skyrim");
  const std::string bytes(300000, 'x');
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), bytes);
  const auto path = roots().data_root / entry.archive_relative_path;
  auto fd = safe_fs::open_file_read(path.string());
  ASSERT_TRUE(fd);
  util::Sha512 sha512;
  sha512.update(bytes);
  std::string copied;
  auto ok = copy_and_verify_archive(fd->get(), path.string(), entry, sha512.finish_hex(),
                                    [&](std::string_view block) -> Status {
                                      // Collects the blocks in the order they arrive. Comparing
                                      // the result with the 300000 source bytes proves that none
                                      // was lost, repeated or reordered while the digests were
                                      // computed.
                                      copied.append(block);
                                      return {};
                                    });
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(copied, bytes);
}

TEST_F(ArchiveCheck, AnyDifferenceFromTheRecordIsTheSameConflict) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), "abcdef");
  const auto path = roots().data_root / entry.archive_relative_path;
  const auto mismatch = AppError::conflict("归档大小、摘要或文件身份与记录不符");

  util::Sha512 sha512;
  sha512.update("abcdef");
  const std::string right512 = sha512.finish_hex();
  EXPECT_TRUE(verify(path, entry, right512));
  // 128 characters is the length of a SHA-512 in hex, so this digest is refused for its value and
  // not for its form. The file still matches the rest of the record.
  EXPECT_EQ(verify(path, entry, std::string(128, '0')).error(), mismatch);

  testing::write_file(path, "abcdeX");  // same size, other bytes
  EXPECT_EQ(verify(path, entry).error(), mismatch);
  testing::write_file(path, "abcdefg");  // one byte more
  EXPECT_EQ(verify(path, entry).error(), mismatch);
}

TEST_F(ArchiveCheck, AnEmptyArchiveVerifiesAgainstTheDigestOfNoBytes) {
  add_game("g", "Skyrim");
  // No block carries data here, so the digest must be right without any update, and a size of zero
  // must not count as an error.
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), "");
  EXPECT_TRUE(verify(roots().data_root / entry.archive_relative_path, entry));
}

// The caller's stop and the program's end, raised before it, each end the check at its first block.
TEST_F(ArchiveCheck, ARaisedStopCancelsBeforeTheFirstBlock) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), "abc");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(verify(roots().data_root / entry.archive_relative_path, entry, std::nullopt, stop.get_token()).error(),
            AppError::cancelled());
  // The program stop is shared by the whole process. It is cleared first to start from a known
  // state and cleared again straight after the call, or later tests in this process would be
  // cancelled too.
  util::reset_program_stop();
  util::request_program_stop();
  auto ended = verify(roots().data_root / entry.archive_relative_path, entry);
  util::reset_program_stop();
  EXPECT_EQ(ended.error(), AppError::cancelled());
}

TEST_F(ArchiveCheck, ReadsTheEntryOfAGameAfterVerifyingIt) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), "bytes");
  auto opened = read_library_entry_for_game(*context_, "g", "e1");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(opened->archive, roots().data_root / entry.archive_relative_path);
  EXPECT_EQ(opened->payload, roots().data_root / entry.payload_relative_path);
  // An unknown id is answered with not_found, and the text names that id.
  EXPECT_EQ(read_library_entry_for_game(*context_, "g", "nope").error(), AppError::not_found("模组库归档: nope"));
}

TEST_F(ArchiveCheck, ResolvesALibraryPathToItsEntry) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), "bytes");
  auto found = resolve_library_archive_path(*context_, "g", roots().data_root / entry.archive_relative_path, no_downloads());
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->entry.id, "e1");
}

TEST_F(ArchiveCheck, RefusesPathsThroughLinksAndOutsideTheStorage) {
  add_game("g", "Skyrim");
  const auto entry = add_entry("e1", "Skyrim", std::string("g"), "bytes");
  // Three levels above the archive file, still relative to the data root. The link made next
  // points at this directory, so the remaining path below it is the same under either name.
  const auto category = fs::path(entry.archive_relative_path).parent_path().parent_path().parent_path();
  fs::create_directory_symlink(roots().data_root / category, roots().mods_dir() / "alias");
  // Reaches the very same archive file, but through the "alias" link. The refusal therefore
  // concerns the route and not the content.
  const auto through_link = roots().mods_dir() / "alias" /
                            fs::path(entry.archive_relative_path).lexically_relative(category);
  EXPECT_EQ(resolve_library_archive_path(*context_, "g", through_link, no_downloads()).error(),
            AppError::denied("不接受经链接或别名引用的模组库归档"));

  // Holds the same bytes as the entry's archive, yet is refused: a path is matched to an entry by
  // its place, not by its content.
  testing::write_file(roots().mods_dir() / "loose.zip", "bytes");
  EXPECT_EQ(resolve_library_archive_path(*context_, "g", roots().mods_dir() / "loose.zip", no_downloads()).error(),
            AppError::denied("路径不对应已准备好的模组库归档"));
  // Lies outside the mods directory altogether and gets a different message from the loose file,
  // so the two refusals stay distinguishable.
  EXPECT_EQ(resolve_library_archive_path(*context_, "g", dir_ / "x.zip", no_downloads()).error(),
            AppError::denied("模组库路径不在活动存储根中"));
}

TEST_F(ArchiveCheck, ResolvesADownloadPathThroughItsRecordedArtifact) {
  add_game("g", "Skyrim");
  add_entry("e1", "Skyrim", std::nullopt, "bytes");
  const auto download = roots().downloads_dir() / "e1-mod.zip";
  ArtifactByPath lookup = [&](const fs::path& path) -> Result<std::optional<std::string>> {
    // Only this exact path has an artifact, and its id equals the entry's id, which is how a
    // download leads to the library entry. Any other path in the downloads directory, such as
    // other.zip, gets the refusal for an unprepared archive.
    if (path == download) return std::optional<std::string>("e1");
    return std::nullopt;
  };
  auto found = resolve_library_archive_path(*context_, "g", download, lookup);
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->entry.id, "e1");
  EXPECT_EQ(resolve_library_archive_path(*context_, "g", roots().downloads_dir() / "other.zip", lookup).error(),
            AppError::denied("路径不对应已准备好的模组库归档"));
}

}  // namespace
}  // namespace vlm::mod_library
