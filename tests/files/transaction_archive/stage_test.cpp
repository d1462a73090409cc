// One compress or extract entry carried out in a staging folder: what it needs before it runs,
// where its output lands, and the refusals of what the archive holds, with the real 7-Zip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive_fixture.hpp"
#include "core/safe_fs/held_directory.hpp"
#include "fakes/temp_dir.hpp"
#include "files/archive/catalog.hpp"
#include "files/transaction/plan_ops.hpp"
#include "files/transaction_archive/archive_fingerprint.hpp"
#include "files/transaction_archive/archive_stage.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::transaction_archive {
namespace {

namespace fs = std::filesystem;
using testing::pack_with_7zip;
using testing::use_installed_7zip;
using vlm::testing::TempDir;
using vlm::testing::write_file;

// Runs single compress and extract entries through preview and then apply_archive_op, with the
// real 7-Zip and real folders. The preview yields the fingerprint of the source as reviewed;
// apply_archive_op takes it along with the staging folder and answers the path and fingerprint of
// a payload there. The tests change the source, the free space or the archive's content between or
// before those two calls and check which error comes back. They also check what is left in staging
// and that the target itself is not created, since the entry stops at the staged payload.
class StagedEntry : public ::testing::Test {
 protected:
  // base_ is built from temp_ in the initializer list, which works because temp_ is declared
  // before it. Failures throw, as ASSERT cannot be used in a constructor.
  StagedEntry() : base_(fs::canonical(temp_.path())) {
    use_installed_7zip();
    auto roots = storage_location::manager_root_paths(base_ / "data");
    if (!roots) throw std::runtime_error(roots.error().display());
    roots_ = *roots;
    // Made first, because the staging folder below it is created with its parent already in place.
    fs::create_directories(base_ / "work");
    auto held = safe_fs::create_dir_existing_parent((base_ / "work" / "archive").native());
    if (!held) throw std::runtime_error(held.error().display());
    staging_.emplace(std::move(*held));
    write_file(base_ / "game" / "MyMod" / "a.esp", "plugin");
    write_file(base_ / "game" / "MyMod" / "textures" / "t.dds", std::string(100'000, 't'));
  }
  // The override outlives a single test, so it is cleared here and not in the test that sets it:
  // the destructor also runs when an ASSERT ends that test early.
  ~StagedEntry() override { archive::set_free_bytes_override_for_tests(std::nullopt); }

  // The source is the same MyMod folder each time; the extension of the given name chooses the
  // archive format.
  records::FileOp compress_to(std::string_view name) {
    return records::CompressOp{(base_ / "game" / "MyMod").native(), (base_ / "game" / name).native()};
  }
  Result<records::Fingerprint> preview(const records::FileOp& op) {
    // The source is dereferenced without a check, so this helper fits only operations that have
    // one, as compress and extract do.
    return preview_archive_source(roots_, op, *transaction::operation_source(op), transaction::operation_target(op), true);
  }
  bool staging_is_empty() const { return fs::is_empty(staging_->path); }

  TempDir temp_;
  fs::path base_;
  storage_location::ManagedRoots roots_;
  // Optional because the held folder comes from a call in the constructor body that can fail, so
  // it cannot be set in the initializer list.
  std::optional<safe_fs::HeldDirectory> staging_;
};

// The missing fingerprint is noticed before the first write, so staging stays empty even though
// the source is present and readable.
TEST_F(StagedEntry, WithoutTheReviewedFingerprintNothingIsCreated) {
  auto staged = apply_archive_op(roots_, compress_to("pack.zip"), std::nullopt, *staging_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(staged.error().text(), "缺少归档源的预览指纹");
  EXPECT_TRUE(staging_is_empty());
}

struct FormatCase {
  std::string target;
  std::string payload;
};

class CompressFormat : public StagedEntry, public ::testing::WithParamInterface<FormatCase> {};

// The extension is matched without regard to case, and the payload gets the lower-case form:
// pack.ZIP is staged as payload.zip.
TEST_P(CompressFormat, PacksAVerifiedCopyIntoThePayloadOfTheTargetsFormat) {
  const auto op = compress_to(GetParam().target);
  auto reviewed = preview(op);
  ASSERT_TRUE(reviewed) << reviewed.error().display();
  auto staged = apply_archive_op(roots_, op, *reviewed, *staging_);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(staged->path, (fs::path(staging_->path) / GetParam().payload).native());
  EXPECT_EQ(staged->fingerprint, fingerprint_archive_file(staged->path).value());
  // 7-Zip packed the copy in "input", never the live folder.
  EXPECT_EQ(fingerprint_archive_tree(roots_, (fs::path(staging_->path) / "input" / "MyMod").native(), "/x").value(),
            *reviewed);
  // Staging is as far as the entry goes; putting the payload at its target is a separate step.
  EXPECT_FALSE(fs::exists(base_ / "game" / GetParam().target));
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressFormat,
                         ::testing::Values(FormatCase{"pack.7z", "payload.7z"}, FormatCase{"pack.ZIP", "payload.zip"}),
                         [](const auto& info) { return info.param.payload == "payload.7z" ? "SevenZ" : "Zip"; });

// One byte short of the need: the override is 67,108,864 + 8191 bytes, and taking off the reserve
// leaves the 8191 the message reports. The preview runs before the override is set, so only the
// staging step sees the small volume.
TEST_F(StagedEntry, AStagingVolumeWith8191BytesLeftIsRefusedNaming8192) {
  const auto op = compress_to("pack.zip");
  auto reviewed = preview(op);
  ASSERT_TRUE(reviewed);
  // The budget keeps 64 MiB in reserve; 8191 bytes are left above it.
  archive::set_free_bytes_override_for_tests((64ull << 20) + 8191);
  auto staged = apply_archive_op(roots_, op, *reviewed, *staging_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(staged.error().text(), "磁盘空间不足：需要 8192 字节，可用 8191 字节");
  EXPECT_TRUE(staging_is_empty());
}

TEST_F(StagedEntry, AFileAddedAfterReviewFailsTheCopyAndNoArchiveIsMade) {
  const auto op = compress_to("pack.zip");
  auto reviewed = preview(op);
  ASSERT_TRUE(reviewed);
  // The added file is empty, so the total size stays at 6 + 100,000 bytes. The change shows in the
  // listing digest alone, through the extra record.
  write_file(base_ / "game" / "MyMod" / "added.txt", "");
  auto staged = apply_archive_op(roots_, op, *reviewed, *staging_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "不能确认事务文件的身份，已保留原位等待恢复: " + (base_ / "game" / "MyMod").native());
  EXPECT_FALSE(fs::exists(fs::path(staging_->path) / "payload.zip"));
}

struct ExtractRefusal {
  std::string label;
  std::string entry;         // a file the archive holds
  // Only "downloads" is compared; any other value puts the target in the game folder.
  std::string target_place;  // "game" or "downloads"
  ErrorKind kind;
  std::string text;
};

class ExtractRefusals : public StagedEntry, public ::testing::WithParamInterface<ExtractRefusal> {};

// The preview must succeed, because it looks at the archive as a file to be identified. The
// refusal comes from apply_archive_op, once the names inside are judged by the rules of the
// target's place.
TEST_P(ExtractRefusals, CheckWhatTheArchiveHeldUnderTheTargetsRules) {
  write_file(base_ / "src" / GetParam().entry, "x");
  const fs::path archive = base_ / "mod.zip";
  pack_with_7zip(base_ / "src", archive);
  const fs::path target = (GetParam().target_place == "downloads" ? roots_.downloads_dir() : base_ / "game") / "unpacked";
  const records::FileOp op = records::ExtractOp{archive.native(), target.native()};
  auto reviewed = preview(op);
  ASSERT_TRUE(reviewed) << reviewed.error().display();
  auto staged = apply_archive_op(roots_, op, *reviewed, *staging_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), GetParam().kind) << staged.error().display();
  EXPECT_EQ(staged.error().text(), GetParam().text);
  EXPECT_FALSE(fs::exists(target));
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractRefusals,
                         ::testing::Values(ExtractRefusal{"RetainedFolder", "mod/.vlm-retained/a", "game", ErrorKind::Denied,
                                                          "归档操作不能访问受保护的路径"},
                                           ExtractRefusal{"UnfinishedDownloadIntoDownloads", "mod/b.zip.part", "downloads",
                                                          ErrorKind::Denied, "归档操作不能访问未完成或隔离的载荷"}),
                         [](const auto& info) { return info.param.label; });

// Holds the same entry as the refused downloads case, but the target lies in the game folder,
// where a .part name is allowed. An unpacked payload is a folder without an extension, and its
// size counts the unpacked bytes, here 1, not those of the archive.
TEST_F(StagedEntry, AnUnfinishedDownloadOutsideTheDownloadAreaUnpacks) {
  write_file(base_ / "src" / "mod" / "b.zip.part", "x");
  pack_with_7zip(base_ / "src", base_ / "mod.zip");
  const records::FileOp op = records::ExtractOp{(base_ / "mod.zip").native(), (base_ / "game" / "unpacked").native()};
  auto reviewed = preview(op);
  ASSERT_TRUE(reviewed);
  auto staged = apply_archive_op(roots_, op, *reviewed, *staging_);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(staged->path, (fs::path(staging_->path) / "payload").native());
  EXPECT_EQ(staged->fingerprint.kind, "dir");
  EXPECT_EQ(staged->fingerprint.size, 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(staged->path) / "mod" / "b.zip.part"));
}

TEST_F(StagedEntry, AnArchiveReplacedAfterReviewIsNotUnpacked) {
  write_file(base_ / "src" / "a.txt", "a");
  pack_with_7zip(base_ / "src", base_ / "mod.zip");
  const records::FileOp op = records::ExtractOp{(base_ / "mod.zip").native(), (base_ / "game" / "unpacked").native()};
  auto reviewed = preview(op);
  ASSERT_TRUE(reviewed);
  // Removed first, so the second pack starts with no archive at that path. The new one also holds
  // b.txt, so its bytes no longer match the reviewed fingerprint, and no payload folder may
  // appear.
  fs::remove(base_ / "mod.zip");
  write_file(base_ / "src" / "b.txt", "b");
  pack_with_7zip(base_ / "src", base_ / "mod.zip");
  auto staged = apply_archive_op(roots_, op, *reviewed, *staging_);
  ASSERT_FALSE(staged);
  EXPECT_FALSE(fs::exists(fs::path(staging_->path) / "payload"));
}

}  // namespace
}  // namespace vlm::transaction_archive
