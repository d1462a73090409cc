// The check of every queued folder in the user walk: a folder recorded as a child and still a
// plain folder is probed; one that has since become a link, lies below a link, is recorded in a
// non-canonical form or has gone is not probed and gives its warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "core/util/program_stop.hpp"
#include "fakes/temp_dir.hpp"
#include "games/scan/folder_walk.hpp"
#include "games/scan/scan_context.hpp"

namespace vlm::games_scan {
namespace {

namespace fs = std::filesystem;

struct QueuedCase {
  std::string name;
  std::string child;  // the child path as recorded, relative to the root
  std::optional<std::string> warning_key;
};
void PrintTo(const QueuedCase& c, std::ostream* out) { *out << c.name; }

class QueuedFolderCheck : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedFolderCheck, ProbesOnlyFoldersStillInCanonicalFormWithoutLinks) {
  vlm::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path()) / "Library";
  fs::create_directories(root / "Real");
  fs::create_directories(root / "Other" / "Inner");
  fs::create_directory_symlink(root / "Other", root / "Link");

  auto folder = ScratchFolder::create();
  ASSERT_TRUE(folder);
  auto scratch = open_scan_database(*folder);
  ASSERT_TRUE(scratch);
  // The root was listed earlier in this scan; the walk takes its recorded children as they are.
  const std::string child = root.string() + "/" + GetParam().child;
  ASSERT_TRUE(scratch->execute("INSERT INTO listings(root,hint) VALUES (?1,0)", {root.string()}));
  ASSERT_TRUE(scratch->execute("INSERT INTO children(root,path) VALUES (?1,?2)", {root.string(), child}));

  ScanOptions options;
  options.include_common_roots = false;
  options.max_depth = 1;
  std::stop_source never;
  const std::string roots[] = {root.string()};
  {
    ScanContext ctx(*scratch, options, {}, never.get_token());
    ASSERT_TRUE(walk_user_roots(ctx, std::span<const std::string>(roots)));
    const ScanResult page = ctx.take_page();
    if (GetParam().warning_key) {
      ASSERT_EQ(page.warnings.size(), 1u);
      EXPECT_EQ(page.warnings[0].path, child);
      EXPECT_EQ(page.warnings[0].key, *GetParam().warning_key);
    } else {
      EXPECT_TRUE(page.warnings.empty());
    }
  }
  auto probed = scratch->query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM probes WHERE root=?1)", {child});
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, !GetParam().warning_key.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedFolderCheck,
                         ::testing::Values(QueuedCase{"PlainFolder", "Real", std::nullopt},
                                           QueuedCase{"NowALink", "Link", "scan.directory_replaced"},
                                           QueuedCase{"BelowALink", "Link/Inner", "scan.directory_replaced"},
                                           QueuedCase{"DotComponent", "./Real", "scan.directory_replaced"},
                                           QueuedCase{"DoubleSeparator", "/Real", "scan.directory_replaced"},
                                           QueuedCase{"Gone", "Missing", "error.io"}),
                         [](const auto& info) { return info.param.name; });

// The program's end stops a walk as the scan's own cancellation does, before its first folder.
TEST(UserWalk, TheProgramsEndStopsItBeforeItsFirstFolder) {
  vlm::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path()) / "Library";
  fs::create_directories(root / "Game");
  auto folder = ScratchFolder::create();
  ASSERT_TRUE(folder);
  auto scratch = open_scan_database(*folder);
  ASSERT_TRUE(scratch);
  ScanOptions options;
  options.include_common_roots = false;
  std::stop_source never;
  const std::string roots[] = {root.string()};
  util::reset_program_stop();
  ScanContext ctx(*scratch, options, {}, never.get_token());
  util::request_program_stop();
  auto walked = walk_user_roots(ctx, std::span<const std::string>(roots));
  util::reset_program_stop();
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(scratch->query_scalar<std::int64_t>("SELECT count(*) FROM probes").value(), 0);
}

}  // namespace
}  // namespace vlm::games_scan
