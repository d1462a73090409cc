// Saving download receipts into a real manager.db in a temporary data root.
#include "storage/schema/open.hpp"
#include "web/download_tasks/artifact_lookup.hpp"
#include "web/download_tasks/receipts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/util/uuid.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::download_tasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto roots = storage_location::manager_root_paths(dir_ / "data");
    ASSERT_TRUE(roots) << roots.error().debug();
    auto db = schema::open_manager_db(roots->data_root / "manager.db");
    ASSERT_TRUE(db) << db.error().debug();
    // The last member stays null. Saving works without it, while the ingest test below expects the
    // hand-over after saving to fail.
    context_ = std::make_unique<ReceiptContext>(ReceiptContext{*roots, *db, nullptr});
  }

  // A finished file in its own folder under "downloads", as the engine leaves it.
  download::DownloadArtifact artifact(const std::string& name = "mod.zip") {
    download::DownloadArtifact a;
    a.id = util::new_uuid_v4();
    // The first eight characters of the id name the folder, which keeps the files of different
    // artifacts apart.
    const fs::path folder = context_->roots.downloads_dir() / a.id.substr(0, 8);
    fs::create_directories(folder);
    // The folder is resolved because saving accepts only a canonical path. It must exist by then,
    // which is why it is created first.
    a.path = fs::canonical(folder) / (a.id + "-" + name);
    std::ofstream(a.path) << "PK\x03\x04 bytes";
    a.filename = name;
    // The text written above has exactly ten bytes: "PK", two control bytes, a space and "bytes".
    a.size = 10;
    // The two hashes have the right length but are not computed from the file. Saves with them
    // succeed, so saving relies on the hashes it is given.
    a.sha256 = std::string(64, 'a');
    a.sha512 = std::string(128, 'b');
    a.warnings = {"下载完成后必须审查归档路径、内容和安装计划"};
    return a;
  }
  static ReceiptRecord record() { return ReceiptRecord{"modrinth", "P", "V", "Mod", "1.0", std::nullopt, std::nullopt}; }

  // The lock is taken for this one statement, so it is free again when the next save needs the
  // database.
  std::int64_t rows() { return *context_->db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM download_artifacts"); }
  // The name is pasted into the SQL, so a test can pass an expression that joins several columns
  // as well as a single column. The id is bound as a parameter.
  std::string column(const std::string& name, const std::string& id) {
    return *context_->db.lock()->query_scalar<std::string>("SELECT " + name + " FROM download_artifacts WHERE id=?1", {id});
  }

  vlm::testing::TempDir dir_;
  std::unique_ptr<ReceiptContext> context_;
  const NativeDownloadIntent skyrim_{"Skyrim", std::nullopt, std::nullopt, std::nullopt};
};

// Saving must be repeatable: an identical second save succeeds without adding a row, so a caller
// may retry it.
TEST_F(Receipts, TheSameReceiptSavedTwiceLeavesOneRow) {
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  EXPECT_EQ(rows(), 1);
  auto row = read_download_artifact(context_->db, a.id);
  // The first test covers a failed read and the second a missing row, since the read reports these
  // two outcomes differently.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->receipt.artifact.path, a.path);
  EXPECT_EQ((*row)->receipt.artifact.warnings, a.warnings);
}

// Each attempt changes one thing against the stored receipt: the file name, then the id while the
// path stays, then the intent. Every one must conflict and leave the single row as it is.
TEST_F(Receipts, AnotherReceiptUnderTheSameIdOrPathConflicts) {
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  auto renamed = a;
  renamed.filename = "other.zip";
  EXPECT_EQ(save_download_receipt(*context_, renamed, record()).error(), AppError::conflict("已存在不同的完成下载记录"));
  auto same_path = a;
  same_path.id = util::new_uuid_v4();
  EXPECT_EQ(save_download_receipt(*context_, same_path, record()).error(), AppError::conflict("已存在不同的完成下载记录"));
  auto other_intent = record();
  other_intent.intent = skyrim_;
  EXPECT_EQ(save_download_receipt(*context_, a, other_intent).error(), AppError::conflict("已存在不同的完成下载记录"));
  EXPECT_EQ(rows(), 1);
}

// A stored text that cannot be parsed cannot be shown to equal the new receipt. It counts as a
// different record and is not overwritten.
TEST_F(Receipts, AStoredRowThatIsNotJsonConflicts) {
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  ASSERT_TRUE(context_->db.lock()->execute("UPDATE download_artifacts SET artifact_json='{' WHERE id=?1", {a.id}));
  EXPECT_EQ(save_download_receipt(*context_, a, record()).error(), AppError::conflict("已存在不同的完成下载记录"));
}

TEST_F(Receipts, WebAndPlatformReceiptsFillTheirColumns) {
  const auto web = artifact("web.zip");
  auto intent = skyrim_;
  intent.project_page = "https://example.com/mods/web";
  ASSERT_TRUE(save_web_receipt(*context_, web, "https://example.com/mods/web", intent));
  // Joining with NULL gives NULL in SQL, so this also shows that the unused columns hold empty
  // text. The name falls back to the file name.
  EXPECT_EQ(column("source_id||'|'||project_id||'|'||version_id||'|'||name||'|'||version", web.id), "web|||web.zip|");
  // The intent's page was the download address itself: it is dropped.
  EXPECT_EQ(json::parse(column("artifact_json", web.id))["native_library_intent"]["project_page"], nullptr);

  const auto platform = artifact("p.zip");
  ASSERT_TRUE(save_platform_receipt(*context_, platform, PlatformOrigin{42, 7, "https://files.example/p.zip"}, skyrim_));
  // The two numbers of the origin are stored as text, 42 as the project id and 7 as the version
  // id.
  EXPECT_EQ(column("source_id||'|'||project_id||'|'||version_id||'|'||name", platform.id), "marrowick_http|42|7|p.zip");
}

// The homepage is what the source reported, the url is the download address, and an empty stored
// value means that no page may be kept.
struct PageCase {
  std::string name;
  std::optional<std::string> homepage;
  std::string url;
  std::optional<std::string> stored;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class ResolutionPages : public Receipts, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ResolutionPages, AreStoredNormalisedOrDropped) {
  const auto& c = GetParam();
  const auto a = artifact();
  sources::ResolvedFile file;
  file.source_id = "modrinth";
  // The download address matters here because a homepage equal to it is not kept as a project
  // page.
  file.url = c.url;
  file.homepage_url = c.homepage;
  ASSERT_TRUE(save_resolution_receipt(*context_, a, file, skyrim_));
  const json receipt = json::parse(column("artifact_json", a.id));
  if (c.stored) {
    EXPECT_EQ(receipt["project_page"], *c.stored);
  } else {
    // A dropped page is left out of the receipt altogether. Inside the intent, by contrast, a
    // missing page is written as null.
    EXPECT_FALSE(receipt.contains("project_page")) << receipt.dump();
  }
}

// Only the first page is kept, without its query. The others are dropped for being the download
// address itself, naming a port, looking like a download link, or being too long: 20 bytes of
// prefix and 2040 letters make 2060, above the 2048 allowed. A dropped page does not make the save
// fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolutionPages,
    ::testing::Values(
        PageCase{"QueryRemoved", "https://modrinth.com/mod/x?ref=y", "https://cdn.modrinth.com/x.zip",
                 "https://modrinth.com/mod/x"},
        PageCase{"SameAsDownload", "https://example.com/mod/x", "https://example.com/mod/x", std::nullopt},
        PageCase{"WithAPort", "https://example.com:8443/mod/x", "https://cdn.example.com/x.zip", std::nullopt},
        PageCase{"ADownloadLink", "https://example.com/files/x.zip", "https://cdn.example.com/x.zip", std::nullopt},
        PageCase{"TooLong", "https://example.com/" + std::string(2040, 'a'), "https://cdn.example.com/x.zip", std::nullopt},
        PageCase{"None", std::nullopt, "https://cdn.example.com/x.zip", std::nullopt}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.name; });

TEST_F(Receipts, AFileReplacedByADirectoryOrALinkIsNoLongerACanonicalFile) {
  const auto a = artifact();
  fs::remove(a.path);
  // The directory takes over the exact path of the file, so a check that the path merely exists
  // would still pass.
  fs::create_directory(a.path);
  EXPECT_EQ(save_download_receipt(*context_, a, record()).error(), AppError::denied("完成下载路径不再是规范普通文件"));
  const auto b = artifact();
  fs::remove(b.path);
  // The link at b's path points to the directory now standing at a's path. Neither attempt may
  // leave a row behind.
  fs::create_symlink(a.path, b.path);
  EXPECT_EQ(save_download_receipt(*context_, b, record()).error().kind(), ErrorKind::Denied);
  EXPECT_EQ(rows(), 0);
}

TEST_F(Receipts, AFileOutsideTheDownloadsFolderIsRefused) {
  auto a = artifact();
  // The file exists, is canonical and even lies in the data root. Only its place outside the
  // downloads folder is wrong, and that gives a different error kind from a path that is no longer
  // a regular file.
  const fs::path outside = fs::canonical(context_->roots.data_root) / "elsewhere.zip";
  std::ofstream(outside) << "x";
  a.path = outside;
  const auto error = save_download_receipt(*context_, a, record()).error();
  EXPECT_EQ(error.kind(), ErrorKind::PathEscape);
  // Only the fixed middle part of the message is compared, because the text around it depends on
  // the temporary folder.
  EXPECT_NE(error.text().find(" 不在允许的目录内 ("), std::string::npos) << error.text();
}

TEST_F(Receipts, ASavedReceiptThatCannotBeHandedOverNamesItselfInTheError) {
  const auto a = artifact();
  sources::ResolvedFile file;
  file.source_id = "modrinth";
  file.url = "https://cdn.example.com/x.zip";
  // The receipt is saved before the hand-over is tried. When the hand-over fails the row stays,
  // and the error carries the artifact id so that the saved file can still be referred to.
  auto finished = ingest_downloaded_artifact(*context_, file, a, skyrim_);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(finished.error().text().starts_with("下载文件已保存，但尚未入库（artifactId=" + a.id + "）。"))
      << finished.error().text();
  EXPECT_EQ(rows(), 1);
  // A classification that fails its check saves nothing.
  auto bad = skyrim_;
  // A tab is a control character and is also blank, so the game name fails its check. That check
  // runs before the save, which is why the row count stays at 1.
  bad.game_name = "\t";
  EXPECT_EQ(ingest_downloaded_artifact(*context_, file, artifact(), bad).error(),
            AppError::invalid("游戏名称为空或含控制字符"));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Receipts, ARowIsFoundByItsPathAndAnUnreadableRowFails) {
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  auto found = find_download_artifact_by_path(context_->db, a.path);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().debug());
  EXPECT_EQ((*found)->receipt.artifact.id, a.id);
  EXPECT_EQ((*found)->name, "Mod");
  // A path without a row is a successful search with an empty result. The broken JSON further down
  // must fail instead, so that damage is not mistaken for absence.
  auto other = find_download_artifact_by_path(context_->db, a.path.parent_path() / "other.zip");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  ASSERT_TRUE(context_->db.lock()->execute("UPDATE download_artifacts SET artifact_json='[' WHERE id=?1", {a.id}));
  EXPECT_FALSE(find_download_artifact_by_path(context_->db, a.path));
}

// Rows read by id or by path carry the stored project page only while it still passes the page
// check: a download link, or a page of more than 2048 bytes once normalised, reads as none.
struct StoredPageCase {
  std::string name;
  std::string stored;
  std::optional<std::string> read;
};
void PrintTo(const StoredPageCase& c, std::ostream* os) { *os << c.name; }

class StoredProjectPages : public Receipts, public ::testing::WithParamInterface<StoredPageCase> {};

TEST_P(StoredProjectPages, ReadBackNormalisedOrNotAtAll) {
  const auto& c = GetParam();
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  // The page is written straight into the JSON, because saving through the normal functions would
  // normalise or drop it first.
  ASSERT_TRUE(context_->db.lock()->execute(
      "UPDATE download_artifacts SET artifact_json=json_set(artifact_json,'$.project_page',?2) WHERE id=?1",
      {a.id, c.stored}));
  auto by_id = read_download_artifact(context_->db, a.id);
  ASSERT_TRUE(by_id && *by_id) << (by_id ? "none" : by_id.error().debug());
  EXPECT_EQ((*by_id)->receipt.project_page, c.read);
  // An unusable page is the only thing lost: the rest of the receipt still reads back as stored.
  EXPECT_EQ((*by_id)->receipt.artifact.sha256, a.sha256);
  // The lookup by path must apply the same page check as the lookup by id, so both are held to the
  // same expected value.
  auto by_path = find_download_artifact_by_path(context_->db, a.path);
  ASSERT_TRUE(by_path && *by_path);
  EXPECT_EQ((*by_path)->receipt.project_page, c.read);
}

// The prefix has 24 bytes, so 2024 letters bring the page to the limit of 2048 and 2025 letters go
// one byte over it.
const std::string kLongPagePrefix = "https://example.com/mod/";

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredProjectPages,
    ::testing::Values(StoredPageCase{"APage", "https://example.com/mod/x?ref=feed", "https://example.com/mod/x"},
                      StoredPageCase{"ADownloadLink", "https://example.com/files/mod-1.0.zip", std::nullopt},
                      StoredPageCase{"PageOf2048Bytes", kLongPagePrefix + std::string(2048 - kLongPagePrefix.size(), 'a'),
                                     kLongPagePrefix + std::string(2048 - kLongPagePrefix.size(), 'a')},
                      StoredPageCase{"PageOf2049Bytes", kLongPagePrefix + std::string(2049 - kLongPagePrefix.size(), 'a'),
                                     std::nullopt}),
    [](const ::testing::TestParamInfo<StoredPageCase>& info) { return info.param.name; });

// The edit changes a copy of the row that was read back, and accepted tells whether validation
// must still recognise it as the stored record.
struct ReceiptEdit {
  std::string name;
  std::function<void(ReceiptRow&)> edit;
  bool accepted;
};
void PrintTo(const ReceiptEdit& c, std::ostream* os) { *os << c.name; }

class ReceiptValidation : public Receipts, public ::testing::WithParamInterface<ReceiptEdit> {};

// The stored row carries a project page with a query, as rows written before pages were
// normalised do, and reads back normalised; the receipt handed over is edited by the case.
TEST_P(ReceiptValidation, AcceptsOnlyTheStoredRecordOrItsNormalisedForm) {
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  ASSERT_TRUE(
      context_->db.lock()->execute("UPDATE download_artifacts SET artifact_json=json_set(artifact_json,'$.project_page',"
                                   "'https://example.com/mod/x?ref=feed') WHERE id=?1",
                                   {a.id}));
  auto stored = read_download_artifact(context_->db, a.id);
  ASSERT_TRUE(stored && *stored);
  ReceiptRow receipt = **stored;
  GetParam().edit(receipt);
  auto checked = validate_download_receipt(context_->db, receipt);
  if (GetParam().accepted) {
    ASSERT_TRUE(checked) << checked.error().debug();
    // The accepted cases hand over the page with or without its query, but the returned row
    // carries the normalised page each time.
    EXPECT_EQ(checked->receipt.project_page, "https://example.com/mod/x");
  } else {
    EXPECT_EQ(checked.error(), AppError::conflict("完成下载的目录记录不匹配"));
  }
}

// Differences of spelling are accepted: the page before or after normalisation, and a path with a
// doubled separator. Differences of content are refused, whether in the page, the hash, the
// version, the intent or the id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptValidation,
    ::testing::Values(
        ReceiptEdit{"AsStored", [](ReceiptRow&) {}, true},
        ReceiptEdit{"CanonicalProjectPage", [](ReceiptRow& r) { r.receipt.project_page = "https://example.com/mod/x"; },
                    true},
        ReceiptEdit{"StoredProjectPageWithItsQuery",
                    [](ReceiptRow& r) { r.receipt.project_page = "https://example.com/mod/x?ref=feed"; }, true},
        ReceiptEdit{"PathWithADoubledSeparator",
                    [](ReceiptRow& r) {
                      auto text = r.receipt.artifact.path.native();
                      // The last separator is doubled, so the text differs from the stored path
                      // while both name the same file. A plain comparison of the two strings would
                      // refuse it.
                      text.insert(text.rfind('/'), "/");
                      r.receipt.artifact.path = text;
                    },
                    true},
        ReceiptEdit{"OtherProjectPage", [](ReceiptRow& r) { r.receipt.project_page = "https://example.com/mod/y"; }, false},
        ReceiptEdit{"OtherHash", [](ReceiptRow& r) { r.receipt.artifact.sha256 = std::string(64, 'c'); }, false},
        ReceiptEdit{"OtherVersion", [](ReceiptRow& r) { r.version = "2.0"; }, false},
        ReceiptEdit{"AnIntentAdded",
                    [](ReceiptRow& r) {
                      // The stored record has no intent. Adding one on the way back must be
                      // refused, or a receipt could gain a classification that was never saved.
                      r.receipt.native_library_intent = NativeDownloadIntent{"Skyrim", {}, {}, {}};
                    },
                    false},
        ReceiptEdit{"UnknownId", [](ReceiptRow& r) { r.receipt.artifact.id = util::new_uuid_v4(); }, false}),
    [](const ::testing::TestParamInfo<ReceiptEdit>& info) { return info.param.name; });

// Names are compared by a key that ignores letter case and treats a run of spaces or tabs as one
// space. The space itself still counts, so "StardewValley" is another game, as is a name with an
// extra word.
TEST_F(Receipts, ARetryUnderAGameNameComparesNameKeys) {
  const auto a = artifact();
  ReceiptRecord classified = record();
  classified.intent = NativeDownloadIntent{"Stardew Valley", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_download_receipt(*context_, a, classified));
  // The given input stays the same in both loops while the resolved name varies, so the outcome is
  // decided by the resolved name.
  const ClassificationInput given{.game_name = "stardew   VALLEY"};
  for (const std::string name : {"Stardew Valley", "stardew   VALLEY", "STARDEW\tvalley"}) {
    const NativeDownloadIntent resolved{name, std::nullopt, std::nullopt, std::nullopt};
    auto same = validate_download_retry_receipt(a.id, resolved, given, context_->db);
    ASSERT_TRUE(same) << name << ": " << same.error().debug();
    EXPECT_EQ(same->receipt.artifact.id, a.id);
  }
  for (const std::string name : {"StardewValley", "Stardew Valley 2"}) {
    const NativeDownloadIntent resolved{name, std::nullopt, std::nullopt, std::nullopt};
    auto other = validate_download_retry_receipt(a.id, resolved, given, context_->db);
    ASSERT_FALSE(other) << name;
    // The given name would match the stored game here, yet the resolved one does not, and that is
    // enough for a conflict.
    EXPECT_EQ(other.error(), AppError::conflict("重试必须使用原下载归类的游戏"));
  }
}

TEST_F(Receipts, AReceiptWhosePathRowIsAnotherRecordIsRefused) {
  const auto a = artifact();
  ASSERT_TRUE(save_download_receipt(*context_, a, record()));
  auto stored = read_download_artifact(context_->db, a.id);
  ASSERT_TRUE(stored && *stored);
  // The path column no longer names the file that the record describes.
  ASSERT_TRUE(context_->db.lock()->execute("UPDATE download_artifacts SET path='/elsewhere.zip' WHERE id=?1", {a.id}));
  // The id still finds the row, but the path column no longer agrees with the record. Finding the
  // id is therefore not enough: the path must lead to the same record.
  EXPECT_EQ(validate_download_receipt(context_->db, **stored).error(), AppError::conflict("完成下载的目录记录不匹配"));
}

}  // namespace
}  // namespace vlm::download_tasks
