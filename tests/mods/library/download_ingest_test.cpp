// Finished downloads handed to the library: moved out of "downloads", the receipt re-pointed.
#include "mods/library/download_ingest.hpp"

#include <gtest/gtest.h>

#include "core/util/uuid.hpp"
#include "library_fixture.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::mod_library {
namespace {

namespace fs = std::filesystem;

// Follows a finished download into the library. The fixture writes a file into the downloads
// directory and stores a receipt for it; ingesting then moves the file, creates the entry and
// points the receipt at the new place. The tests read the database and disk afterwards to see that
// all of these agree. Refusals are tested with receipts that do not match the requested game or
// their stored row.
class DownloadIngest : public testing::LibraryFixture {
 protected:
  download_tasks::ReceiptRow save(const std::string& bytes, const download_tasks::NativeDownloadIntent& intent) {
    download::DownloadArtifact a;
    a.id = util::new_uuid_v4();
    a.filename = "sodium.zip";
    // The id in front of the file name keeps downloads apart, since every one saved here is called
    // sodium.zip.
    a.path = fs::canonical(roots().downloads_dir()) / (a.id + "-sodium.zip");
    testing::write_file(a.path, bytes);
    a.size = bytes.size();
    a.sha256 = util::hex_encode(util::sha256(bytes));
    download_tasks::ReceiptContext receipts{roots(), database(), nullptr};
    EXPECT_TRUE(download_tasks::save_download_receipt(
        receipts, a, download_tasks::ReceiptRecord{"modrinth", "P1", "V1", "Sodium", "1.0", std::nullopt, intent}));
    // The row is read back rather than built by hand, because ingesting compares the receipt it is
    // given with the stored one.
    auto row = download_tasks::read_download_artifact(database(), a.id);
    EXPECT_TRUE(row && *row);
    return **row;
  }
};

TEST_F(DownloadIngest, AFinishedDownloadMovesIntoTheLibraryAndItsReceiptFollows) {
  add_game("g", "Skyrim");
  // The author hint has spaces around it on purpose; the stored hint is expected as "Jane".
  const download_tasks::NativeDownloadIntent intent{"Skyrim", std::string("g"), std::nullopt, std::string(" Jane ")};
  const auto row = save("downloaded bytes", intent);
  ModLibraryDownloads library(*context_);
  auto entry = library.ingest_download_receipt(row, intent);
  ASSERT_TRUE(entry) << entry.error().debug();
  EXPECT_EQ(entry->artifact_id, row.receipt.artifact.id);
  EXPECT_EQ(entry->game_id, std::optional<std::string>("g"));
  const auto archive = roots().data_root / entry->relative_path;
  EXPECT_EQ(testing::read_file(archive), "downloaded bytes");
  // The file is moved, not copied: nothing may remain at the download path.
  EXPECT_FALSE(fs::exists(row.receipt.artifact.path));

  auto moved = download_tasks::read_download_artifact(database(), row.receipt.artifact.id);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->receipt.artifact.path, archive);
  // The receipt's path now names the library archive, while the transport path keeps the place the
  // file was downloaded to.
  EXPECT_EQ((*moved)->receipt.transport_path, std::optional<std::string>(row.receipt.artifact.path.native()));
  EXPECT_EQ(*database().lock()->query_scalar<std::string>("SELECT source_id||'|'||project_id||'|'||author_hint FROM "
                                                          "mod_library_entries"),
            "modrinth|P1|Jane");

  // The download path now resolves to the entry through the receipt's record.
  auto resolved = resolve_library_archive_path(*context_, "g", archive);
  ASSERT_TRUE(resolved) << resolved.error().debug();
  EXPECT_EQ(resolved->entry.id, row.receipt.artifact.id);
}

TEST_F(DownloadIngest, ARetryMustUseTheClassifiedGame) {
  add_game("g", "Skyrim");
  add_game("h", "Oblivion");
  const auto row = save("bytes", {"Skyrim", std::string("g"), std::nullopt, std::nullopt});
  // The receipt was classified for g, so asking for h is a conflict even though h is a registered
  // game.
  EXPECT_EQ(ingest_download_receipt(*context_, row, "", std::string("h"), AuthorHintMode::Retry).error(),
            AppError::conflict("重试必须使用原下载归类的游戏"));
  const auto unclassified = save("other", {"Skyrim", std::nullopt, std::nullopt, std::nullopt});
  auto plain = unclassified;
  // Only this copy loses its intent; the stored row keeps it. The game name passed below still
  // agrees, so the difference between copy and row is what causes the conflict.
  plain.receipt.native_library_intent.reset();
  // A receipt that differs from its stored row is refused before anything moves.
  EXPECT_EQ(ingest_download_receipt(*context_, plain, "Skyrim", std::nullopt, AuthorHintMode::None).error().kind(),
            ErrorKind::Conflict);
  EXPECT_TRUE(fs::exists(unclassified.receipt.artifact.path));
}

TEST(ValidateAuthorHint, AcceptsPublicNamesOnly) {
  EXPECT_EQ(validate_author_hint(std::nullopt, std::string("a://b")).error(),
            AppError::invalid("作者提示必须是公开作者名，不能是链接"));
  // Two spaces get the same refusal as a link: a hint that is blank must not be stored as a name.
  EXPECT_EQ(validate_author_hint(std::nullopt, std::string("  ")).error(),
            AppError::invalid("作者提示必须是公开作者名，不能是链接"));
  // 256 characters is the longest hint accepted; 257 is refused.
  EXPECT_TRUE(validate_author_hint(std::nullopt, std::string(256, 'a')));
  EXPECT_FALSE(validate_author_hint(std::nullopt, std::string(257, 'a')));
}

}  // namespace
}  // namespace vlm::mod_library
