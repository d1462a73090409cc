/*
 * Checks read_tes4_data on real files: what it returns and how much it takes from the byte budget
 * that the caller passes by reference. The budget is shared state between calls, so a plug-in read
 * earlier leaves less for the next one. Files that are missing or are links fail before anything
 * is charged, while a header that the remaining budget can't cover is reported as Limited, not as
 * damaged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.hpp"
#include "mods/diagnostics_bethesda/tes4_header.hpp"
#include "mods/diagnostics_bethesda/tes4_writer.hpp"

namespace vlm::diagnostics {
namespace {
namespace fs = std::filesystem;
using Kind = PluginHeaderError::Kind;

class Tes4Reader : public ::testing::Test {
 protected:
  // The reader refuses symbolic links, so links in the temporary path are resolved before the root
  // is built from it.
  void SetUp() override {
    game_ = fs::canonical(tmp_.path()) / "Game";
    fs::create_directories(game_ / "Data");
  }
  // Returning closes the stream, so the file is complete before the test reads it.
  fs::path write(std::string_view name, const Bytes& bytes) {
    const auto path = game_ / "Data" / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  testing::TempDir tmp_;
  fs::path game_;
};

TEST_F(Tes4Reader, ReadsMastersAndLowersTheBudget) {
  const auto bytes = Tes4Writer().subrecord("HEDR", Bytes(12, 0)).master("Base.esm").bytes();
  const auto path = write("Foo.esp", bytes);
  std::uint64_t budget = kTes4RunBudgetBytes;
  const auto masters = read_tes4_data({game_}, path, budget);
  ASSERT_TRUE(masters.has_value()) << masters.error().reason;
  EXPECT_EQ(*masters, std::vector<std::string>{"Base.esm"});
  // The charge equals the file's length, here 71 bytes: 24 of record header, 18 for HEDR, 15 for
  // MAST and 14 for DATA.
  EXPECT_EQ(budget, kTes4RunBudgetBytes - bytes.size());
}

TEST_F(Tes4Reader, ReadsNoMoreThanThePrefixOfALargeFile) {
  auto bytes = Tes4Writer().master("Base.esm").bytes();
  bytes.resize(1'000'000, 0xAB);  // records after the header are never read
  const auto path = write("Big.esm", bytes);
  std::uint64_t budget = kTes4RunBudgetBytes;
  const auto masters = read_tes4_data({game_}, path, budget);
  ASSERT_TRUE(masters.has_value()) << masters.error().reason;
  // For a large file the charge stops at the prefix length instead of the million bytes on disk.
  EXPECT_EQ(budget, kTes4RunBudgetBytes - kTes4PrefixBytes);
}

TEST_F(Tes4Reader, BudgetShorterThanTheRecordIsALimit) {
  const auto path = write("Foo.esp", Tes4Writer().master("Base.esm").bytes());
  // The file has 53 bytes: a 24-byte header and 29 of data. A budget of 30 reaches 6 bytes into
  // the data, and since the file itself is long enough, the error is Limited and not truncation.
  std::uint64_t budget = 30;
  const auto masters = read_tes4_data({game_}, path, budget);
  ASSERT_FALSE(masters.has_value());
  EXPECT_EQ(masters.error(), (PluginHeaderError{Kind::Limited, "TES4 数据区超过读取前缀"}));
  EXPECT_EQ(budget, 0u);

  // The spent budget is passed on as it is, to show that a further read fails at once with a
  // reason of its own.
  const auto empty_budget = read_tes4_data({game_}, path, budget);
  ASSERT_FALSE(empty_budget.has_value());
  EXPECT_EQ(empty_budget.error(), (PluginHeaderError{Kind::Limited, "读取预算为零"}));
}

// A file without bytes gives the same error as a spent budget, although the budget here is full.
// Code that handles this reason can't conclude from it that the budget is used up.
TEST_F(Tes4Reader, EmptyFileReachesNoBudget) {
  const auto path = write("Empty.esp", {});
  std::uint64_t budget = kTes4RunBudgetBytes;
  const auto masters = read_tes4_data({game_}, path, budget);
  ASSERT_FALSE(masters.has_value());
  EXPECT_EQ(masters.error(), (PluginHeaderError{Kind::Limited, "读取预算为零"}));
}

// A missing file has its own kind and an empty reason, so the caller has to supply any message.
TEST_F(Tes4Reader, MissingPluginIsMissing) {
  std::uint64_t budget = kTes4RunBudgetBytes;
  const auto masters = read_tes4_data({game_}, game_ / "Data" / "Absent.esp", budget);
  ASSERT_FALSE(masters.has_value());
  EXPECT_EQ(masters.error(), (PluginHeaderError{Kind::Missing, ""}));
  EXPECT_EQ(budget, kTes4RunBudgetBytes);
}

TEST_F(Tes4Reader, LinkedPluginIsUnreadable) {
  // The target is a valid plug-in in the same folder, so the link alone can be the cause of the
  // refusal.
  const auto target = write("Real.esp", Tes4Writer().master("Base.esm").bytes());
  fs::create_symlink(target, game_ / "Data" / "Link.esp");
  std::uint64_t budget = kTes4RunBudgetBytes;
  const auto masters = read_tes4_data({game_}, game_ / "Data" / "Link.esp", budget);
  ASSERT_FALSE(masters.has_value());
  EXPECT_EQ(masters.error().kind, Kind::Unreadable);
  EXPECT_NE(masters.error().reason.find("诊断不跟随符号链接: "), std::string::npos) << masters.error().reason;
  EXPECT_EQ(budget, kTes4RunBudgetBytes);
}

}  // namespace
}  // namespace vlm::diagnostics
