/*
 * Checks which paths diagnostics may read, using a real temporary tree where Game is the managed
 * root and a sibling folder lies outside it. resolve_diagnostic_path admits or refuses a path,
 * open_diagnostic_file also refuses links and takes a snapshot, and recheck_diagnostic_file later
 * compares that snapshot with the file on disk. The order is therefore open first, then recheck
 * with the same roots. Refusals are compared by kind and mostly by exact text, so the wording is
 * part of what is tested.
 */
#include "mods/diagnostics/diagnostic_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.hpp"

namespace vlm::diagnostics {
namespace {
namespace fs = std::filesystem;

class DiagnosticPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Without the canonical form, the
    // root check or the link check could refuse paths that the tests expect to be admitted.
    base_ = fs::canonical(tmp_.path());
    game_ = base_ / "Game";
    fs::create_directories(game_ / "logs");
    fs::create_directories(base_ / "elsewhere");
    testing::write_file(game_ / "logs" / "a.log", "one\n");
    testing::write_file(base_ / "elsewhere" / "b.log", "two\n");
  }

  testing::TempDir tmp_;
  fs::path base_;
  fs::path game_;
};

void expect_error(const Status& status, ErrorKind kind, const std::string& text) {
  // ASSERT leaves only this helper, not the calling test, but it keeps error() from being asked of
  // a successful status.
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), kind);
  EXPECT_EQ(status.error().text(), text);
}

TEST_F(DiagnosticPaths, AdmitsFilesUnderTheRootAndMissingOnes) {
  EXPECT_TRUE(resolve_diagnostic_path({game_}, game_ / "logs" / "a.log").has_value());
  EXPECT_TRUE(resolve_diagnostic_path({game_}, game_ / "logs" / "absent.log").has_value());
  // Even missing parent folders are admitted: absence is reported by opening, not by resolving.
  EXPECT_TRUE(resolve_diagnostic_path({game_}, game_ / "no" / "such" / "dir.log").has_value());
}

TEST_F(DiagnosticPaths, RefusesPathsOutsideTheRoots) {
  // Game2 begins with the same letters as Game, so a plain string prefix test would wrongly admit
  // the sibling.
  fs::create_directories(base_ / "Game2");
  const fs::path relative = "logs/a.log";
  // This names an existing file under the root and is still refused, because of its ".."
  // component.
  const fs::path dotted = game_ / "logs" / ".." / "logs" / "a.log";
  const fs::path sibling = base_ / "Game2" / "x.log";
  for (const auto& path : {relative, dotted, sibling}) {
    expect_error(resolve_diagnostic_path({game_}, path), ErrorKind::PathEscape, path.string());
  }
}

TEST_F(DiagnosticPaths, RefusesSymbolicLinksOnTheWay) {
  fs::create_directory_symlink(base_ / "elsewhere", game_ / "linked");
  fs::create_symlink(base_ / "elsewhere" / "b.log", game_ / "logs" / "link.log");
  // The text names the link itself, here the folder in the middle, not the requested file.
  expect_error(resolve_diagnostic_path({game_}, game_ / "linked" / "b.log"), ErrorKind::Denied,
               "诊断不跟随符号链接: " + (game_ / "linked").string());
  expect_error(resolve_diagnostic_path({game_}, game_ / "logs" / "link.log"), ErrorKind::Denied,
               "诊断不跟随符号链接: " + (game_ / "logs" / "link.log").string());
  // A link that points inside the root is refused all the same.
  fs::create_symlink(game_ / "logs" / "a.log", game_ / "inner.log");
  expect_error(resolve_diagnostic_path({game_}, game_ / "inner.log"), ErrorKind::Denied,
               "诊断不跟随符号链接: " + (game_ / "inner.log").string());
  const auto opened = open_diagnostic_file({game_}, game_ / "logs" / "link.log");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Denied);
}

TEST_F(DiagnosticPaths, JudgesAgainstTheDeepestRoot) {
  // Of the roots Game and Game/Data, a path under Data is judged by Data, whose own check
  // refuses a root that is a link.
  fs::create_directory_symlink(base_ / "elsewhere", game_ / "Data");
  const auto status = resolve_diagnostic_path({game_, game_ / "Data"}, game_ / "Data" / "b.log");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Denied);
  // Judged by Game, the same path would have met the link message instead; this text shows that
  // Data was chosen.
  EXPECT_EQ(status.error().text(), "管理根缺失、不是 canonical 目录或已被替换: " + (game_ / "Data").string());
}

TEST_F(DiagnosticPaths, OpenTakesTheSnapshotAndRecheckPassesWhileUnchanged) {
  auto file = open_diagnostic_file({game_}, game_ / "logs" / "a.log");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->snapshot.size, 4u);
  EXPECT_TRUE(recheck_diagnostic_file({game_}, *file).has_value());
}

TEST_F(DiagnosticPaths, OpenOfAMissingFileIsNotFound) {
  const auto file = open_diagnostic_file({game_}, game_ / "logs" / "absent.log");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), ErrorKind::Io);
  // Resolving admits the absent path, so this error comes from the open itself.
  EXPECT_EQ(file.error().os_kind(), "not found");
  EXPECT_TRUE(file.error().display().starts_with("IO 错误: "));
}

TEST_F(DiagnosticPaths, RecheckNoticesAnAppendedFile) {
  auto file = open_diagnostic_file({game_}, game_ / "logs" / "a.log");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  {
    // The inner block closes the stream, so the file has grown from 4 to 9 bytes before the
    // recheck.
    std::ofstream out(game_ / "logs" / "a.log", std::ios::app);
    out << "more\n";
  }
  expect_error(recheck_diagnostic_file({game_}, *file), ErrorKind::Conflict, "读取期间文件有变化；请重新开始诊断");
}

TEST_F(DiagnosticPaths, RecheckNoticesAFileReplacedBySameSizedOne) {
  auto file = open_diagnostic_file({game_}, game_ / "logs" / "a.log");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // Both contents are 4 bytes long, so size gives nothing away. The two files exist side by side
  // before the rename, so they are distinct file objects.
  testing::write_file(game_ / "logs" / "new.log", "ONE\n");
  fs::rename(game_ / "logs" / "new.log", game_ / "logs" / "a.log");
  const auto status = recheck_diagnostic_file({game_}, *file);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Conflict);
  EXPECT_TRUE(status.error().text().starts_with("文件对象已改变: ")) << status.error().text();
}

}  // namespace
}  // namespace vlm::diagnostics
