// The ingest of staged desktop imports and received files into the library.
#include "mods/library/ingest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/safe_fs/file_ops.hpp"
#include "core/util/uuid.hpp"
#include "files/archive/archive_builders.hpp"
#include "library_fixture.hpp"

namespace vlm::mod_library {
namespace {

namespace fs = std::filesystem;

// Runs both imports against real files and rows, from the source record to the archive in the
// library. A test stages a file together with a record that describes it, alters one of the two,
// imports, and then looks at the error, the entry's state and the disk. An entry is pending until
// its archive is in place and ready afterwards, and a repeated import continues from whichever
// state it finds. To imitate an interrupted import, tests finish one and then set both the row and
// the file back.
class Ingest : public testing::LibraryFixture {
 protected:
  // Digest and size are computed from the bytes written, so the record is right until a test
  // changes it. The default folder is a fresh UUID because the import accepts no other folder
  // names, and its first eight characters make the id, as in "imp-3f2a9c1e".
  StagedImport stage(const std::string& bytes, const std::string& filename = "Better Trees.zip",
                     std::string folder = util::new_uuid_v4()) {
    const fs::path path = roots().staging_dir() / "imports" / folder / filename;
    testing::write_file(path, bytes);
    return StagedImport{"imp-" + folder.substr(0, 8), path, filename, util::hex_encode(util::sha256(bytes)),
                        static_cast<std::int64_t>(bytes.size())};
  }
  // A new file renamed over the old one would have another inode, so an equal number shows that
  // the archive was not replaced by a fresh copy. A failed stat fails the test and gives 0.
  static ino_t inode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(Ingest, AStagedImportIngestedTwiceIsCopiedOnce) {
  add_game("g", "Skyrim");
  const auto staged = stage("archive bytes");
  // The game name is empty here; the category directory comes from the name registered for game
  // "g".
  auto first = import_local_archive_to_library(*context_, staged, "", std::string("g"));
  ASSERT_TRUE(first) << first.error().debug();
  // The entry's folder is its display name, here the file name, followed by "--" and the id, which
  // the layout check compares with the entry.
  EXPECT_EQ(first->archive_relative_path, "Mods/Skyrim/Better Trees.zip--" + staged.id + "/archive/Better Trees.zip");
  const auto archive = roots().data_root / first->archive_relative_path;
  EXPECT_EQ(testing::read_file(archive), "archive bytes");
  EXPECT_EQ(util::hex_encode(util::sha256(testing::read_file(archive))), first->sha256);
  const auto before = inode(archive);

  auto second = import_local_archive_to_library(*context_, staged, "", std::string("g"));
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(inode(archive), before);
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries WHERE state='ready'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries"), 1);
  EXPECT_TRUE(fs::exists(staged.path));  // a desktop import is copied, never moved
}

TEST_F(Ingest, APendingEntryWithAValidStagingFileIsFinishedWithoutACopy) {
  add_game("g", "Skyrim");
  const auto staged = stage("archive bytes");
  auto first = import_local_archive_to_library(*context_, staged, "", std::string("g"));
  ASSERT_TRUE(first) << first.error().debug();
  // As if the earlier ingest stopped after its copy: the archive still under its staging name.
  const auto archive = roots().data_root / first->archive_relative_path;
  // The staging name is the archive's own name behind a fixed prefix in the same folder, here
  // ".archive-incoming-Better Trees.zip".
  const auto incoming = archive.parent_path() / (".archive-incoming-" + first->filename);
  fs::rename(archive, incoming);
  // The row has to go back to pending along with the rename, so that database and disk describe
  // the same interrupted import.
  ASSERT_TRUE(database().lock()->execute("UPDATE mod_library_entries SET state='pending'"));
  fs::remove(staged.path);  // a copy would now fail

  auto finished = import_local_archive_to_library(*context_, staged, "", std::string("g"));
  ASSERT_TRUE(finished) << finished.error().debug();
  EXPECT_EQ(testing::read_file(archive), "archive bytes");
  EXPECT_FALSE(fs::exists(incoming));
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries WHERE state='ready'"), 1);
}

TEST_F(Ingest, AnInvalidStagingFileIsMovedAsideAndCopiedAgain) {
  add_game("g", "Skyrim");
  const auto staged = stage("archive bytes");
  auto first = import_local_archive_to_library(*context_, staged, "", std::string("g"));
  ASSERT_TRUE(first);
  const auto archive = roots().data_root / first->archive_relative_path;
  fs::remove(archive);
  // These 4 bytes cannot pass for the recorded 13, so the leftover must not be taken as the
  // finished copy.
  testing::write_file(archive.parent_path() / (".archive-incoming-" + first->filename), "half");
  ASSERT_TRUE(database().lock()->execute("UPDATE mod_library_entries SET state='pending'"));
  auto finished = import_local_archive_to_library(*context_, staged, "", std::string("g"));
  ASSERT_TRUE(finished) << finished.error().debug();
  EXPECT_EQ(testing::read_file(archive), "archive bytes");
  // The rejected leftover is kept under a new name. The search goes by prefix because the rest of
  // that name is not fixed here.
  int aside = 0;
  for (const auto& item : fs::directory_iterator(archive.parent_path())) {
    if (item.path().filename().string().starts_with(".archive-incomplete_")) ++aside;
  }
  EXPECT_EQ(aside, 1);
}

// The UUID is well formed apart from its capital letters. The refusal comes before a row is
// written, unlike the content mismatch in the next test, which leaves a pending one.
TEST_F(Ingest, OnlyCanonicalLowerCaseUuidFoldersAreAccepted) {
  auto staged = stage("bytes", "a.zip", "3F2A9C1E-0B7D-4C55-9E1A-2B3C4D5E6F70");
  EXPECT_EQ(import_local_archive_to_library(*context_, staged, "Skyrim", std::nullopt).error(),
            AppError::denied("模组库只接收明确验证的管理器归档来源"));
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries"), 0);
}

TEST_F(Ingest, SameSizeOtherBytesAreAMismatch) {
  auto staged = stage("archive bytes");
  // Both texts are 13 bytes long, so the size check passes and only the digest can tell them
  // apart.
  staged.sha256 = util::hex_encode(util::sha256("archive BYTES"));
  EXPECT_EQ(import_local_archive_to_library(*context_, staged, "Skyrim", std::nullopt).error(),
            AppError::conflict("归档大小、摘要或文件身份与记录不符"));
  // The entry stays pending for a later ingest of the right content.
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries WHERE state='pending'"), 1);
}

TEST_F(Ingest, AMissingLibraryRootIsTheFolderChecksError) {
  const auto staged = stage("bytes");
  fs::remove_all(roots().mods_dir());
  auto missing = import_local_archive_to_library(*context_, staged, "Skyrim", std::nullopt);
  ASSERT_FALSE(missing);
  // Io tells a missing library folder from a refused source, which would be Denied.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(Ingest, TheSameIdRefusesOtherContentOrAnotherOwner) {
  add_game("g", "Skyrim");
  add_game("h", "Oblivion");
  const auto staged = stage("bytes");
  // This first import is bound to no game, and the three refusals below are all measured against
  // it.
  ASSERT_TRUE(import_local_archive_to_library(*context_, staged, "Skyrim", std::nullopt));
  auto other = staged;
  other.filename = "b.zip";
  other.path = staged.path.parent_path() / "b.zip";
  // The bytes and the name key are the same as before ("skyrim" and "Skyrim" fold together), so
  // the conflict can come only from the other file name and path.
  testing::write_file(other.path, "bytes");
  EXPECT_EQ(import_local_archive_to_library(*context_, other, "skyrim", std::nullopt).error(),
            AppError::conflict("归档标识已有不同的来源或内容"));
  // Game g has the entry's name but does not take it over silently; the caller is told to bind it
  // explicitly. Game h has another name and gets a different refusal.
  EXPECT_EQ(import_local_archive_to_library(*context_, staged, "", std::string("g")).error(),
            AppError::conflict("请明确绑定未登记的模组归档"));
  EXPECT_EQ(import_local_archive_to_library(*context_, staged, "", std::string("h")).error(),
            AppError::conflict("归档已归属其他游戏"));
}

TEST_F(Ingest, MalformedFieldsAreRefused) {
  auto staged = stage("bytes");
  // A SHA-256 digest in hex has 64 digits, so this fails on its form before any content is
  // compared.
  staged.sha256 = "abc";
  EXPECT_EQ(import_local_archive_to_library(*context_, staged, "Skyrim", std::nullopt).error(),
            AppError::invalid("归档标识、大小或摘要无效"));
  // Staged afresh, so that the bad digest from the step above cannot be what is refused.
  staged = stage("bytes");
  staged.id = "Bad Id";
  EXPECT_EQ(import_local_archive_to_library(*context_, staged, "Skyrim", std::nullopt).error(),
            AppError::invalid("归档标识、大小或摘要无效"));
  EXPECT_EQ(import_local_archive_to_library(*context_, stage("x"), " \t", std::nullopt).error(),
            AppError::invalid("游戏名称为空或含控制字符"));
}

TEST_F(Ingest, AReceivedFileIsTakenThroughItsHandle) {
  // Received files must open as an archive, so this needs a real zip, while the desktop imports
  // above pass with plain text.
  const std::string zip = archive::testing::build_zip({{"Data/tree.dds", "texture"}});
  const auto path = roots().incoming_dir() / "pack.zip";
  testing::write_file(path, zip);
  auto fd = safe_fs::open_file_read(path.string());
  ASSERT_TRUE(fd);
  SourceHandle source;
  // The descriptor's ownership passes to the source and from there into the import, so neither may
  // be used afterwards.
  source.fd = std::move(*fd);
  ReceivedDownload received{"rec-1", fs::canonical(path), "pack.zip", util::hex_encode(util::sha256(zip)),
                            static_cast<std::int64_t>(zip.size())};
  auto entry = import_download_to_library(*context_, received, "Skyrim", std::nullopt, std::move(source), "Lush\tForests",
                                          std::string("https://example.com/mods/lush"));
  ASSERT_TRUE(entry) << entry.error().debug();
  EXPECT_EQ(entry->name, "pack.zip");  // a display name with a tab is not used
  EXPECT_EQ(entry->project_page, std::optional<std::string>("https://example.com/mods/lush"));
  EXPECT_EQ(entry->source_id, "local");
  EXPECT_EQ(testing::read_file(roots().data_root / entry->archive_relative_path), zip);
  // Like a desktop import, a received file is copied and stays where it was.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(Ingest, AReceivedFileThatIsNoArchiveStaysPending) {
  const auto path = roots().incoming_dir() / "pack.zip";
  testing::write_file(path, "not an archive");
  auto fd = safe_fs::open_file_read(path.string());
  ASSERT_TRUE(fd);
  SourceHandle source;
  source.fd = std::move(*fd);
  // The digest and the size of 14 match the content, so what refuses the file is the check that it
  // is an archive. By then the entry has been recorded and stays pending.
  ReceivedDownload received{"rec-1", fs::canonical(path), "pack.zip", util::hex_encode(util::sha256("not an archive")), 14};
  ASSERT_FALSE(
      import_download_to_library(*context_, received, "Skyrim", std::nullopt, std::move(source), "Pack", std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM mod_library_entries WHERE state='pending'"), 1);
}

// Digest and size are correct, and the error is the one for a source in the wrong place, although
// the handle is empty as well.
TEST_F(Ingest, AReceivedFileOutsideTheReceiptFoldersIsRefused) {
  const auto path = roots().downloads_dir() / "pack.zip";
  testing::write_file(path, "received");
  ReceivedDownload received{"rec-1", path, "pack.zip", util::hex_encode(util::sha256("received")), 8};
  EXPECT_EQ(
      import_download_to_library(*context_, received, "Skyrim", std::nullopt, SourceHandle{}, "x", std::nullopt).error(),
      AppError::denied("模组库只接收明确验证的管理器归档来源"));
}

}  // namespace
}  // namespace vlm::mod_library
