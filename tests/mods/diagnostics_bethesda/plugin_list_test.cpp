/*
 * Drives the Plugins.txt check against real plug-in files in a temporary game folder. A test
 * writes headers into Data, then feeds numbered lines to a scratch store that bethesda_load_order
 * takes over and turns into reports and findings. Results come back by two paths: full batches go
 * through a callback into flushed_, while the last batch is the return value, so a test on a long
 * list has to look at both. Files must be written before the check runs, because it opens them to
 * read their masters.
 */
#include "mods/diagnostics_bethesda/plugin_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/gaming_home.hpp"
#include "fakes/temp_dir.hpp"
#include "mods/diagnostics_bethesda/tes4_writer.hpp"

namespace vlm::diagnostics {
namespace {
namespace fs = std::filesystem;

// The fixture ties writer and check together through game_: plugin() writes below it and check()
// passes it as the root, so a test that replaces game_ must do so before calling either.
class PluginList : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() needs an existing path, so it is applied to the temporary folder and "Game" is
    // appended afterwards. With links in the temporary path resolved, paths built from game_ can
    // be compared literally with reported ones.
    game_ = fs::canonical(tmp_.path()) / "Game";
    fs::create_directories(game_ / "Data");
  }
  // Writes a file that holds a header record and nothing else. The stream closes when the function
  // returns, so the bytes are on disk before a check reads them.
  void plugin(const std::string& name, const std::vector<std::string>& masters) {
    Tes4Writer writer;
    for (const auto& master : masters) writer.master(master);
    const auto bytes = writer.bytes();
    std::ofstream out(game_ / "Data" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Feeds the lines (numbered from 1) and runs the check; batches before the last are kept.
  ReadAlong::Result check(const std::vector<std::string>& lines, std::optional<std::size_t> cut_line = std::nullopt) {
    auto scratch = PluginsScratch::open();
    EXPECT_TRUE(scratch.has_value());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      // cut_line counts from 1 like the line numbers, hence k + 1; a value of 2 marks the second
      // element of lines. Without a value no line is marked.
      const bool cut = cut_line && *cut_line == k + 1;
      EXPECT_TRUE(scratch->insert_row(LineRecord{k + 1, lines[k], cut}).has_value());
    }
    // The scratch store is moved in, so each run needs a new one. The stop token belongs to a
    // source on which nobody requests a stop, so the run goes to its end.
    auto result = bethesda_load_order(
        std::move(*scratch), {game_}, [this]() -> Result<fs::path> { return game_ / "Data"; }, "Plugins.txt",
        std::stop_source().get_token(),
        [this](ReadAlong::Result batch) -> Status {
          // Returning an empty Status tells the check to go on with the next batch.
          flushed_.push_back(std::move(batch));
          return {};
        });
    EXPECT_TRUE(result.has_value());
    // A failed run has already been recorded by the expectation above; the empty result lets the
    // calling test go on to its own assertions instead of reading a missing value.
    return result.value_or(ReadAlong::Result{});
  }

  testing::TempDir tmp_;
  fs::path game_;
  // Holds the batches in the order they were handed over, without the last one, so it stays empty
  // for the short lists of most tests here.
  std::vector<ReadAlong::Result> flushed_;
};

TEST_F(PluginList, IgnoresWhatIsNotAPluginLineWithoutCountingIt) {
  for (const auto* name : {"Foo.esm", "Bar.esp"}) plugin(name, {});
  const auto result = check({"*", "#*Foo.esp", "*Textures/Foo.esp", "*Foo.esp.bak", "*.esp", "*con.esp", "*Foo.bsa",
                             "  *  Foo.esm  ", "", "*Bar.esp"});
  ASSERT_EQ(result.report.plugins.size(), 2u);
  EXPECT_EQ(result.report.plugins[0].name, "Foo.esm");
  EXPECT_EQ(result.report.plugins[0].list_line, 8u);
  EXPECT_EQ(result.report.plugins[0].load_order, 1u);
  EXPECT_EQ(result.report.plugins[1].load_order, 2u);
  EXPECT_EQ(result.report.status, BethesdaScanStatus::Scanned);
  EXPECT_EQ(result.report.notes, std::vector<std::string>{std::string(kPluginScopeNote)});
}

TEST_F(PluginList, DuplicatesKeepTheFirstLineAndStillCount) {
  plugin("Foo.esp", {});
  plugin("Bar.esp", {});
  const auto result = check({"", "", "*Foo.esp", "", "", "", "*foo.ESP", "*Bar.esp"});
  ASSERT_EQ(result.report.plugins.size(), 2u);
  EXPECT_EQ(result.report.plugins[0].list_line, 3u);
  EXPECT_EQ(result.report.plugins[1].load_order, 3u);
}

TEST_F(PluginList, MasterFindings) {
  plugin("Early.esm", {});
  plugin("Late.esm", {});
  plugin("Off.esm", {});
  plugin("Foo.esp", {"Early.esm", "Off.esm", "Late.esm", "Absent.esm"});
  const auto result = check({"*Early.esm", "Off.esm", "*Off.esm", "*Foo.esp", "*Late.esm"});
  ASSERT_EQ(result.report.plugins.size(), 4u);
  const auto& foo = result.report.plugins[2];
  EXPECT_EQ(foo.name, "Foo.esp");
  EXPECT_EQ(foo.disabled_masters, std::vector<std::string>{"Off.esm"});
  EXPECT_EQ(foo.masters_after_plugin, std::vector<std::string>{"Late.esm"});
  EXPECT_EQ(foo.unlisted_masters, std::vector<std::string>{"Absent.esm"});
  EXPECT_EQ(foo.missing_masters, std::vector<std::string>{"Absent.esm"});
  EXPECT_EQ(result.report.status, BethesdaScanStatus::Partial);
  // Absent.esm is in two of the lists above but yields a single finding, for the missing file;
  // being unlisted adds no finding of its own.
  ASSERT_EQ(result.findings.size(), 3u);
  EXPECT_EQ(result.findings[0].kind, MasterFinding::Kind::MissingMasters);
  EXPECT_EQ(result.findings[1].kind, MasterFinding::Kind::DisabledMasters);
  EXPECT_EQ(result.findings[2].kind, MasterFinding::Kind::MastersAfterPlugin);
  EXPECT_EQ(result.findings[2].list_line, 4u);
  EXPECT_EQ(foo.notes.back(), "主文件在当前 Plugins.txt 中排在插件之后: Late.esm");
}

// The game sees its Data folder without regard to letter case, so names in Plugins.txt and in
// plug-in headers find their files whatever case they are written in (here on the gaming home's
// Skyrim, whose file is HearthFires.esm).
struct CaseFoldCase {
  std::string name;
  std::string list_line;  // the plug-in's line in Plugins.txt
  std::vector<std::string> masters;
  std::vector<std::string> missing;
};

class PluginNamesInAnotherCase : public PluginList, public ::testing::WithParamInterface<CaseFoldCase> {};

TEST_P(PluginNamesInAnotherCase, FindTheirFiles) {
  const CaseFoldCase& c = GetParam();
  const auto home = vlm::testing::make_gaming_home(fs::canonical(tmp_.path()));
  // Replaces the folder made by SetUp, so that plugin() and check() both work on the gaming home's
  // Skyrim.
  game_ = home.skyrim;
  plugin("Update.esm", c.masters);
  const auto result = check({"*Skyrim.esm", "*HearthFires.esm", c.list_line});
  ASSERT_EQ(result.report.plugins.size(), 3u);
  const auto& update = result.report.plugins[2];
  EXPECT_EQ(update.header_status, PluginHeaderStatus::Parsed) << update.notes.front();
  // The reported path has the spelling of the file on disk, even when the list line says
  // update.ESM; the masters below keep the spelling of the header.
  EXPECT_EQ(update.path, (home.skyrim / "Data" / "Update.esm").string());
  EXPECT_EQ(update.masters, c.masters);
  EXPECT_EQ(update.missing_masters, c.missing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginNamesInAnotherCase,
    ::testing::Values(CaseFoldCase{"AMasterInAnotherCase", "*Update.esm", {"Skyrim.esm", "Hearthfires.esm"}, {}},
                      CaseFoldCase{"APluginLineInAnotherCase", "*update.ESM", {"SKYRIM.ESM"}, {}},
                      CaseFoldCase{"AMasterThatIsNotThere", "*Update.esm", {"Hearthfire.esm"}, {"Hearthfire.esm"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PluginList, CutLineMakesThePartialAndHidesUnlisted) {
  plugin("Foo.esp", {"Absent.esm"});
  const auto result = check({"*Foo.esp", "*Somethinglong"}, 2);
  EXPECT_EQ(result.report.status, BethesdaScanStatus::Partial);
  ASSERT_EQ(result.report.notes.size(), 2u);
  EXPECT_EQ(result.report.notes[1], "Plugins.txt 读取不完整；仅对已结束的物理行尝试解析。");
  ASSERT_EQ(result.report.plugins.size(), 1u);
  EXPECT_TRUE(result.report.plugins[0].unlisted_masters.empty());
  EXPECT_EQ(result.report.plugins[0].missing_masters, std::vector<std::string>{"Absent.esm"});
}

// Forty lines come out as batches of 16, 16 and 8. P5.esp has no file and falls into the first
// batch, so that one is Partial while the second stays Scanned: status and notes belong to a
// batch, not to the whole run.
TEST_F(PluginList, MissingPluginFileAndBatches) {
  std::vector<std::string> lines;
  for (int k = 0; k < 40; ++k) {
    lines.push_back("*P" + std::to_string(k) + ".esp");
    if (k != 5) plugin("P" + std::to_string(k) + ".esp", {});
  }
  const auto last = check(lines);
  ASSERT_EQ(flushed_.size(), 2u);
  EXPECT_EQ(flushed_[0].report.plugins.size(), 16u);
  EXPECT_EQ(flushed_[1].report.plugins.size(), 16u);
  EXPECT_EQ(last.report.plugins.size(), 8u);
  const auto& missing = flushed_[0].report.plugins[5];
  EXPECT_EQ(missing.header_status, PluginHeaderStatus::Missing);
  EXPECT_EQ(missing.notes, std::vector<std::string>{"Plugins.txt 声明的插件文件不存在"});
  EXPECT_EQ(flushed_[0].report.notes.back(), "P5.esp: Plugins.txt 声明的插件文件不存在");
  EXPECT_EQ(flushed_[0].report.status, BethesdaScanStatus::Partial);
  EXPECT_EQ(flushed_[1].report.status, BethesdaScanStatus::Scanned);
}

// Calls the check directly because check() passes a resolver that succeeds. The forty lines are
// still split into three batches, and each of them repeats the reason, so a reader of any single
// batch learns why it has no plug-ins.
TEST_F(PluginList, UnresolvedDataRootMakesEveryBatchUnavailable) {
  std::vector<std::string> lines;
  for (int k = 0; k < 40; ++k) lines.push_back("*P" + std::to_string(k) + ".esp");
  auto scratch = PluginsScratch::open();
  ASSERT_TRUE(scratch.has_value());
  for (std::size_t k = 0; k < lines.size(); ++k) ASSERT_TRUE(scratch->insert_row(LineRecord{k + 1, lines[k], false}));
  auto last = bethesda_load_order(
      std::move(*scratch), {game_},
      []() -> Result<fs::path> { return std::unexpected(AppError::not_found("适配管理根: data")); }, "Plugins.txt",
      std::stop_source().get_token(),
      [this](ReadAlong::Result batch) -> Status {
        flushed_.push_back(std::move(batch));
        return {};
      });
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(flushed_.size(), 2u);
  for (const auto& report : {flushed_[0].report, flushed_[1].report, last->report}) {
    EXPECT_EQ(report.status, BethesdaScanStatus::Unavailable);
    EXPECT_TRUE(report.plugins.empty());
    ASSERT_EQ(report.notes.size(), 2u);
    EXPECT_TRUE(report.notes[1].starts_with("无法确认 Data 根: ")) << report.notes[1];
  }
}

}  // namespace
}  // namespace vlm::diagnostics
