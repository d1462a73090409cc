// The payload and plan checks of an install on a real data root and game folder.
#include "mods/mod_installs/payload_checks.hpp"

#include <functional>
#include <limits>

#include "core/util/digest.hpp"
#include "files/transaction/engine_fixture.hpp"

namespace vlm::mod_installs {
namespace {

namespace fs = std::filesystem;
using transaction::testing::Engine;
using vlm::testing::write_file;

class PayloadChecks : public ::testing::Test {
 public:
  Engine engine_;
};

struct PayloadCase {
  std::string name;
  std::function<fs::path(const Engine&)> make;
  std::optional<AppError> refusal;  // none: admitted
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class InstallPayload : public PayloadChecks, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(InstallPayload, IsAdmittedOnlyAsAPlainFileOfTheDownloadsOrStaging) {
  const fs::path payload = GetParam().make(engine_);
  auto admitted = check_install_payload(engine_.ctx(), payload);
  if (!GetParam().refusal) {
    ASSERT_TRUE(admitted) << admitted.error().debug();
    EXPECT_EQ(*admitted, payload);
  } else if (GetParam().refusal->kind() == ErrorKind::PathEscape) {
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().kind(), ErrorKind::PathEscape) << admitted.error().debug();
  } else {
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), *GetParam().refusal);
  }
}

fs::path file_at(const fs::path& path) {
  write_file(path, "bytes");
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallPayload,
    ::testing::Values(
        PayloadCase{"ADownload", [](const Engine& e) { return file_at(e.downloads() / "mod.zip"); }, std::nullopt},
        PayloadCase{"AStagedFile",
                    [](const Engine& e) { return file_at(e.data_root() / "staging" / "imports" / "a" / "mod.7z"); },
                    std::nullopt},
        PayloadCase{"ADownloadFragment", [](const Engine& e) { return file_at(e.downloads() / "mod.zip.part"); },
                    AppError::denied("不能安装下载片段、隔离文件或缓存元数据")},
        PayloadCase{"CachedMetadataInCapitals", [](const Engine& e) { return file_at(e.downloads() / "MOD.JSON"); },
                    AppError::denied("不能安装下载片段、隔离文件或缓存元数据")},
        PayloadCase{"AQuarantinedFile", [](const Engine& e) { return file_at(e.downloads() / "mod.zip.Rejected"); },
                    AppError::denied("不能安装下载片段、隔离文件或缓存元数据")},
        PayloadCase{"AFolder",
                    [](const Engine& e) {
                      fs::create_directories(e.downloads() / "folder.zip");
                      return e.downloads() / "folder.zip";
                    },
                    AppError::denied("载荷必须是普通文件，不能是符号链接")},
        PayloadCase{"ALink",
                    [](const Engine& e) {
                      file_at(e.downloads() / "real.zip");
                      fs::create_symlink(e.downloads() / "real.zip", e.downloads() / "link.zip");
                      return e.downloads() / "link.zip";
                    },
                    AppError::denied("载荷必须是普通文件，不能是符号链接")},
        PayloadCase{"AnotherDataRootFolder", [](const Engine& e) { return file_at(e.data_root() / "Mods" / "mod.zip"); },
                    AppError::path_escape("")},
        PayloadCase{"OutsideTheDataRoot", [](const Engine& e) { return file_at(e.game() / "mod.zip"); },
                    AppError::path_escape("")}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

records::PlannedEntry copy_entry(const std::string& src, const std::string& dst, std::uint64_t size, const std::string& sha,
                                 std::optional<records::Fingerprint> before = std::nullopt) {
  return records::PlannedEntry{records::CopyOp{src, dst}, std::move(before), records::Fingerprint{"file", size, sha}, "add"};
}

TEST_F(PayloadChecks, PlanSourcesMustBeThePayloadOrAVerifiedStagedFile) {
  records::FilePlan plan;
  plan.entries = {copy_entry("/data/downloads/mod.esp", "/game/Data/mod.esp", 3, "aa")};
  EXPECT_TRUE(verify_plan_sources(plan, "/data/downloads/mod.esp", std::nullopt));
  EXPECT_EQ(verify_plan_sources(plan, "/data/downloads/other.esp", std::nullopt).error(),
            AppError::conflict("安装预览的源路径或内容与已验证载荷不符"));
  const StagedFiles staged{{"/data/downloads/mod.esp", "aa"}};
  EXPECT_TRUE(verify_plan_sources(plan, "/data/downloads/mod.zip", staged));
  EXPECT_FALSE(verify_plan_sources(plan, "/data/downloads/mod.zip", StagedFiles{{"/data/downloads/mod.esp", "bb"}}));
  plan.entries.push_back(records::PlannedEntry{records::MkdirOp{"/game/Data/x"}, std::nullopt, std::nullopt, "add"});
  EXPECT_FALSE(verify_plan_sources(plan, "/data/downloads/mod.zip", staged));
  EXPECT_TRUE(verify_plan_sources(records::FilePlan{}, "/anything", std::nullopt));
}

TEST_F(PayloadChecks, DiskSpaceCountsAnAllowancePerFileAndMeasuresTheNearestExistingFolder) {
  records::FilePlan plan;
  plan.entries = {copy_entry("/s/empty", "/g/empty", 0, "e3")};
  EXPECT_TRUE(check_install_disk_space(plan, engine_.game() / "not" / "yet" / "there", {}));

  const std::uint64_t huge = std::uint64_t{1} << 62;
  plan.entries = {copy_entry("/s/a", "/g/a", huge, "aa")};
  auto short_of_room = check_install_disk_space(plan, engine_.game(), {});
  ASSERT_FALSE(short_of_room);
  EXPECT_TRUE(short_of_room.error().text().starts_with("磁盘空间不足：需要 " + std::to_string(huge + 4096) + " 字节，可用 "))
      << short_of_room.error().text();

  // The largest size that still fits with its allowance is short of room, not an overflow.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  plan.entries = {copy_entry("/s/a", "/g/a", kMax - 4096, "aa")};
  EXPECT_TRUE(check_install_disk_space(plan, engine_.game(), {}).error().text().starts_with("磁盘空间不足"));
  plan.entries = {copy_entry("/s/a", "/g/a", kMax - 4095, "aa")};
  EXPECT_EQ(check_install_disk_space(plan, engine_.game(), {}).error(), AppError::invalid("安装空间预算溢出"));
  plan.entries = {copy_entry("/s/a", "/g/a", kMax - 8191, "aa"), copy_entry("/s/b", "/g/b", 0, "bb")};
  EXPECT_EQ(check_install_disk_space(plan, engine_.game(), {}).error(), AppError::invalid("安装空间预算溢出"));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(check_install_disk_space(plan, engine_.game(), stop.get_token()).error().kind(), ErrorKind::Cancelled);
}

TEST_F(PayloadChecks, InstalledFilesKeepWhatTheyOverwroteOutsideAReplacement) {
  records::FilePlan plan;
  const records::Fingerprint old{"file", 2, "old"};
  plan.entries = {copy_entry("/s/a", "/g/a", 1, "aa", old),
                  records::PlannedEntry{records::MkdirOp{"/g/d"}, std::nullopt, std::nullopt, "add"},
                  copy_entry("/s/b", "/g/b", 2, "bb")};
  const auto files = build_installed_files(plan, false);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (records::InstalledFile{"/g/a", "aa", 1, old}));
  EXPECT_EQ(files[1], (records::InstalledFile{"/g/b", "bb", 2, std::nullopt}));
  EXPECT_FALSE(build_installed_files(plan, true)[0].before);
}

TEST_F(PayloadChecks, AReplacementTrashesOnlyTheOldFilesTheNewVersionDoesNotWriteAgain) {
  write_file(engine_.game() / "Mods" / "kept.esp", "old kept");
  write_file(engine_.game() / "Mods" / "gone.esp", "old gone");
  const ReplacedInstall replaced{"Old Mod",
                                 std::string(transaction::testing::kGameId),
                                 {{(engine_.game() / "Mods" / "kept.esp").native(), "k", 8, std::nullopt},
                                  {(engine_.game() / "Mods" / "gone.esp").native(), "g", 8, std::nullopt}}};
  const std::vector<records::CopyOp> copies{{"/s/kept.esp", (engine_.game() / "Mods" / "kept.esp").native()}};
  auto entries = plan_replacement_trash(engine_.ctx(), copies, replaced);
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = entries->front();
  EXPECT_EQ(entry.move.src, (engine_.game() / "Mods" / "gone.esp").native());
  EXPECT_EQ(fs::path(entry.move.dst).filename(), "payload");
  EXPECT_EQ(entry.item.reason, "替换 Old Mod 版本；请通过替换事务回滚还原");
  EXPECT_EQ(entry.item.game_id, std::string(transaction::testing::kGameId));
}

}  // namespace
}  // namespace vlm::mod_installs
