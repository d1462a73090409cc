/*
 * Runs hand-written Minecraft log lines through the Fabric line collector and then the parser, and
 * checks the status, versions, mod list and dependency findings that come out. The shared road is
 * analyse(): it starts a fresh collector, offers the lines in order under their numbers and parses
 * what was retained, so a test that uses it covers both stages. failure_block() builds the input
 * for the tests about a failed mod resolution. The tests for single detail texts and for the
 * collector's bounds call those functions directly, since the combined result would hide which
 * stage refused something.
 */
#include "mods/diagnostics_fabric/fabric_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm::diagnostics {
namespace {

// The status is what marks the log as readable: the test for an unread file changes just that
// field to Missing. modified_at is a recognisable value because the ambiguity test expects it back
// unchanged. No file name is set here, yet the results are expected to name logs/latest.log.
FileRecord read_record() {
  FileRecord record;
  record.kind = FileKind::Log;
  record.status = ReadStatus::Read;
  record.modified_at = "2026-12-18T10:00:00+00:00";
  return record;
}

// Feeds the lines, numbered from 1, through the collector and analyses what it kept.
FabricLogAnalysis analyse(const std::vector<std::string>& lines, std::optional<std::size_t> cut = std::nullopt) {
  // A new collector for each call, because it carries state from line to line; reusing one would
  // mix the retained lines of two logs.
  FabricLineCollector collector;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // cut is a line number and not an index, so it is compared with k + 1: a cut of 2 flags
    // lines[1] as truncated. Without a cut no line is flagged.
    collect_fabric_line(collector, LineRecord{k + 1, lines[k], cut && *cut == k + 1});
  }
  // The parser sees the retained lines alone, so positions in that list need not match the log.
  // Line numbers in the result have to come from the number stored in each record.
  return parse_fabric_log(collector.retained, read_record());
}

const std::string kStartup = "[12:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7";

// Each refused case departs from an accepted line in one place, so a failing case name points at
// the rule that changed. Hour 24 and minute 60 are the first values past a clock's range, and the
// bad version has a space where a dot belongs.
TEST(FabricLog, StartupLineGivesVersions) {
  struct Case {
    std::string name;
    std::string line;
    FabricStatus status;
  };
  const std::vector<Case> cases = {
      {"plain", kStartup, FabricStatus::StartupObserved},
      {"game provider logger",
       "[12:00:00] [main/INFO] (FabricLoader/GameProvider) Loading Minecraft 1.20.1 with Fabric Loader 0.15.7",
       FabricStatus::StartupObserved},
      {"other logger", "[12:00:00] [main/INFO] (Other) Loading Minecraft 1.20.1 with Fabric Loader 0.15.7",
       FabricStatus::Unrecognized},
      {"hour 24", "[24:00:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7", FabricStatus::Unrecognized},
      {"minute 60", "[12:60:00] [main/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7",
       FabricStatus::Unrecognized},
      {"level Info", "[12:00:00] [main/Info]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7",
       FabricStatus::Unrecognized},
      {"thread with !", "[12:00:00] [ma!n/INFO]: Loading Minecraft 1.20.1 with Fabric Loader 0.15.7",
       FabricStatus::Unrecognized},
      {"bad version", "[12:00:00] [main/INFO]: Loading Minecraft 1.20 1 with Fabric Loader 0.15.7",
       FabricStatus::Unrecognized},
  };
  for (const auto& c : cases) {
    // The ordinary first line pushes the startup line to number 2. An index counted from 0, or a
    // constant 1, would then fail the startup_line check.
    const auto result = analyse({"[11:59:59] [main/INFO]: starting", c.line});
    EXPECT_EQ(result.startup.status, c.status) << c.name;
    // The file is named for refused lines too, so a result without versions still says which log
    // was looked at.
    EXPECT_EQ(result.startup.file, "logs/latest.log") << c.name;
    if (c.status == FabricStatus::StartupObserved) {
      EXPECT_EQ(result.startup.game_version, "1.20.1") << c.name;
      EXPECT_EQ(result.startup.loader_version, "0.15.7") << c.name;
      EXPECT_EQ(result.startup.startup_line, 2u) << c.name;
    } else {
      EXPECT_FALSE(result.startup.game_version.has_value()) << c.name;
    }
  }
}

// Repetition alone makes a log ambiguous, even when both copies say the same. The first log has
// two identical startup lines. The second has one startup line and two lists, each complete by
// itself with one mod declared and one given, and neither is preferred.
TEST(FabricLog, TwoStartupLinesOrTwoHeadersAreAmbiguous) {
  const std::vector<std::vector<std::string>> logs = {
      {kStartup, "[12:00:01] [main/INFO]: x", kStartup},
      {kStartup, "[12:00:01] [main/INFO]: Loading 1 mod:", "\t- a1 1.0", "",
       "[12:00:02] [main/INFO]: Loading 1 mod:", "\t- a1 1.0"},
  };
  for (const auto& log : logs) {
    const auto result = analyse(log);
    EXPECT_EQ(result.startup.status, FabricStatus::Ambiguous);
    // The file's own data survives ambiguity, while everything read from its lines is dropped:
    // versions, startup line and mods.
    EXPECT_EQ(result.startup.modified_at, "2026-12-18T10:00:00+00:00");
    EXPECT_FALSE(result.startup.game_version.has_value());
    EXPECT_FALSE(result.startup.startup_line.has_value());
    EXPECT_TRUE(result.startup.mods.empty());
  }
}

TEST(FabricLog, ModListIsReadWhenComplete) {
  const std::string header = "[12:00:01] [main/INFO]: Loading 3 mods:";
  const auto complete = analyse(
      {kStartup, header, "\t- fabricloader 0.15.7", "\t   \\-- mixinextras 0.3.5", "\t- minecraft 1.20.1", ""});
  EXPECT_EQ(complete.startup.status, FabricStatus::SelectionReported);
  EXPECT_EQ(complete.startup.declared_count, 3u);
  EXPECT_EQ(complete.startup.selection_line, 2u);
  ASSERT_EQ(complete.startup.mods.size(), 3u);
  EXPECT_EQ(complete.startup.mods[1].id, "mixinextras");
  EXPECT_EQ(complete.startup.mods[1].version, "0.3.5");
  EXPECT_TRUE(complete.startup.mods[1].nested);
  EXPECT_EQ(complete.startup.mods[2].line, 5u);

  // Two entries against a declared 3. The next stamped line ends the list, and the entries read so
  // far are kept under the partial status.
  const auto short_list = analyse(
      {kStartup, header, "\t- fabricloader 0.15.7", "\t- minecraft 1.20.1", "[12:00:02] [main/INFO]: done"});
  EXPECT_EQ(short_list.startup.status, FabricStatus::PartialSelection);
  EXPECT_EQ(short_list.startup.mods.size(), 2u);

  // Here the count does match, 3 of 3, but fabricloader appears twice. A matching count is
  // therefore not enough for a complete list, and the repeated entry stays in mods.
  const auto repeated = analyse(
      {kStartup, header, "\t- fabricloader 0.15.7", "\t- fabricloader 0.15.7", "\t- minecraft 1.20.1", ""});
  EXPECT_EQ(repeated.startup.status, FabricStatus::PartialSelection);
  EXPECT_EQ(repeated.startup.mods.size(), 3u);

  // A declared count of 5000 is not taken over at all: declared_count stays unset and the entry
  // below the header is not read, although it is well formed.
  const auto too_many = analyse({kStartup, "[12:00:01] [main/INFO]: Loading 5000 mods:", "\t- a1 1.0"});
  EXPECT_EQ(too_many.startup.status, FabricStatus::PartialSelection);
  EXPECT_FALSE(too_many.startup.declared_count.has_value());
  EXPECT_TRUE(too_many.startup.mods.empty());

  // A nested entry needs an entry before it to belong to. If this one were counted, 1 of 1 would
  // wrongly look complete.
  const auto nested_first = analyse({kStartup, "[12:00:01] [main/INFO]: Loading 1 mod:", "\t\\-- a1 1.0", ""});
  EXPECT_EQ(nested_first.startup.status, FabricStatus::PartialSelection);
  EXPECT_TRUE(nested_first.startup.mods.empty());
}

TEST(FabricLog, MarkersBeforeStartupAndUnreadFilesCountForNothing) {
  const auto before = analyse({"[12:00:01] [main/INFO]: Loading 1 mod:", "\t- a1 1.0", kStartup});
  EXPECT_EQ(before.startup.status, FabricStatus::StartupObserved);
  EXPECT_FALSE(before.startup.selection_line.has_value());

  // An unread log must be told apart from a log that was read but holds no valid startup line: the
  // first is Unavailable, the second Unrecognized.
  FileRecord missing = read_record();
  missing.status = ReadStatus::Missing;
  const auto unavailable = parse_fabric_log({}, missing);
  EXPECT_EQ(unavailable.startup.status, FabricStatus::Unavailable);
}

// A failure block as the loader writes it, with the given details (and install lines when no
// fix is offered).
std::vector<std::string> failure_block(const std::vector<std::string>& details, bool chinese = false) {
  std::vector<std::string> lines = {
      kStartup,
      "[12:00:02] [main/WARN]: Mod resolution failed",
      "[12:00:02] [main/INFO]: Immediate reason: [HARD_DEP foo 1.0 -> fabric-api]",
      "[12:00:02] [main/INFO]: Reason: [HARD_DEP foo 1.0 -> fabric-api]",
      "[12:00:02] [main/INFO]: No fix?",
      "[12:00:02] [main/ERROR]: Incompatible mods found!",
      "net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible with the game or each other!",
  };
  for (const auto& detail : details) {
    lines.push_back(" - " + detail);
    lines.push_back(chinese ? "\t - 你需要安装 fabric-api 的任意版本。"
                            : "\t - You need to install any version of fabric-api.");
  }
  lines.push_back(
      "\tat net.fabricmc.loader.impl.FormattedException.ofLocalized(FormattedException.java:51) ~[fabric-loader-0.15.7.jar:?]");
  lines.push_back(
      "\tat net.fabricmc.loader.impl.FabricLoaderImpl.load(FabricLoaderImpl.java:199) ~[fabric-loader-0.15.7.jar:?]");
  return lines;
}

// One detail of each kind: a dependency that is missing and one with the wrong version.
// startup.failure_line holds just the number, while result.failure_line carries the raw line as
// evidence.
TEST(FabricLog, FailureBlockGivesOneFindingPerDetail) {
  const auto result = analyse(failure_block({
      "Mod 'Foo' (foo) 1.0.0 requires any version of fabric-api, which is missing!",
      "Mod 'Bar' (bar) 2.1 requires version 1.2.0 or later of mod 'Baz' (baz), but only the wrong version is present: 1.0.0!",
  }));
  EXPECT_EQ(result.startup.status, FabricStatus::ResolutionFailed);
  EXPECT_EQ(result.startup.failure_line, 2u);
  ASSERT_TRUE(result.failure_line.has_value());
  EXPECT_EQ(result.failure_line->text, "[12:00:02] [main/WARN]: Mod resolution failed");
  ASSERT_EQ(result.findings.size(), 2u);
  EXPECT_EQ(result.findings[0].line.number, 8u);
  // The message uses the id in parentheses, foo, and not the display name Foo. It leaves the
  // required version out and refers to the raw evidence for it.
  EXPECT_EQ(result.findings[0].message, "Fabric 日志记录：foo 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");
  EXPECT_EQ(result.findings[1].message, "Fabric 日志记录：bar 2.1 所需的依赖 baz 版本不匹配；要求及已发现版本见原始证据");
}

// Sixteen details give sixteen findings; a seventeenth makes the whole block unusable.
TEST(FabricLog, AtMostSixteenDetailsInABlock) {
  std::vector<std::string> details;
  for (int k = 0; k < 17; ++k) {
    const std::string id = "m" + std::to_string(k);
    // Each detail gets its own id, because a repeated detail would also empty the findings and
    // hide the effect of the count.
    details.push_back("Mod 'M" + std::to_string(k) + "' (" + id +
                      ") 1.0.0 requires any version of fabric-api, which is missing!");
  }
  // Leaving off the last detail gives m0 to m15; checking the first and last message shows that
  // the order is kept and nothing is dropped at either end.
  const auto sixteen = analyse(failure_block(std::vector<std::string>(details.begin(), details.end() - 1)));
  ASSERT_EQ(sixteen.findings.size(), 16u);
  EXPECT_EQ(sixteen.findings.front().message, "Fabric 日志记录：m0 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");
  EXPECT_EQ(sixteen.findings.back().message, "Fabric 日志记录：m15 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");

  const auto seventeen = analyse(failure_block(details));
  // The failure itself is still reported; only the findings are withheld, and all of them rather
  // than just the seventeenth.
  EXPECT_EQ(seventeen.startup.status, FabricStatus::ResolutionFailed);
  EXPECT_TRUE(seventeen.findings.empty());
}

TEST(FabricLog, ChineseFailureBlock) {
  // The requirement stands before the dependency here, as in English. The detail is refused
  // outright instead of being read with the two parts exchanged.
  const auto result = analyse(failure_block({"模组 'Foo' (foo) 1.0.0 需要 任意版本 的 fabric-api，但没有安装它！"}, true));
  // The Chinese requirement comes after the dependency: "<dependency> 的 <requirement>".
  const auto swapped = analyse(failure_block({"模组 'Foo' (foo) 1.0.0 需要 fabric-api 的 任意版本，但没有安装它！"}, true));
  EXPECT_TRUE(result.findings.empty());
  ASSERT_EQ(swapped.findings.size(), 1u);
  EXPECT_EQ(swapped.findings[0].message, "Fabric 日志记录：foo 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");
}

TEST(FabricLog, UnusableDetailsGiveNoFindings) {
  const std::string missing = "Mod 'Foo' (foo) 1.0.0 requires any version of fabric-api, which is missing!";
  std::vector<std::string> seventeen;
  for (int k = 0; k < 17; ++k) {
    // The version differs in each text, from 1.0.0 to 1.0.16, so no detail repeats and the number
    // of details is what refuses the block.
    seventeen.push_back("Mod 'Foo' (foo) 1.0." + std::to_string(k) +
                        " requires any version of fabric-api, which is missing!");
  }
  // The repeated detail is valid when it stands alone, so the repetition is the reason for its
  // refusal.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"detail outside the rules", {"Mod Foo needs fabric-api"}},
      {"repeated detail", {missing, missing}},
      {"seventeen details", seventeen},
  };
  for (const auto& [name, details] : cases) {
    const auto result = analyse(failure_block(details));
    EXPECT_EQ(result.startup.status, FabricStatus::ResolutionFailed) << name;
    EXPECT_TRUE(result.failure_line.has_value()) << name;
    EXPECT_TRUE(result.findings.empty()) << name;
  }
}

// Calls the detail parser without the surrounding log. A detail keeps the mod's id and version,
// the dependency's id and the kind; the requirement and the versions found are checked for form
// but not returned, as with 0.9/3.0 in the first case.
TEST(FabricLog, DependencyDetailForms) {
  struct Case {
    std::string text;
    FabricLanguage language;
    std::optional<DependencyDetail> detail;
  };
  using K = DependencyDetail::Kind;
  // Refused texts include requirement wording outside the known forms, such as "some version" or
  // 随便, and an id with a capital letter. In Chinese the word 模组 before the first mod may be
  // present or absent.
  const std::vector<Case> cases = {
      {"'Foo' (foo) 1.0 requires any version between 1.0 (inclusive) and 2.0 (exclusive) of mod 'Bar' (bar), but only "
       "the wrong versions are present: 0.9/3.0!",
       FabricLanguage::English, DependencyDetail{"foo", "1.0", "bar", K::Mismatch}},
      {"'Foo' (foo) 1.0 requires any 1.20.x version of minecraft, which is missing!", FabricLanguage::English,
       DependencyDetail{"foo", "1.0", "minecraft", K::Missing}},
      {"'Foo' (foo) 1.0 requires any version before 2 of bar, which is missing!", FabricLanguage::English,
       DependencyDetail{"foo", "1.0", "bar", K::Missing}},
      {"'Foo' (foo) 1.0 requires some version of bar, which is missing!", FabricLanguage::English, std::nullopt},
      {"'Foo' (foo) 1.0 requires version 2 of 'Bar' (bar), but only the wrong version is present: 1/2!",
       FabricLanguage::English, std::nullopt},
      {"'Foo' (Foo) 1.0 requires any version of bar, which is missing!", FabricLanguage::English, std::nullopt},
      {"模组 'Foo' (foo) 1.0 需要 模组 'Bar' (bar) 的 1.2 及以上版本，但已经安装了的版本 1.0 不对！",
       FabricLanguage::Chinese, DependencyDetail{"foo", "1.0", "bar", K::Mismatch}},
      {"'Foo' (foo) 1.0 需要 bar 的 从 1.0（含）到 2.0（不含）的任意版本，但没有安装它！", FabricLanguage::Chinese,
       DependencyDetail{"foo", "1.0", "bar", K::Missing}},
      {"'Foo' (foo) 1.0 需要 bar 的 随便，但没有安装它！", FabricLanguage::Chinese, std::nullopt},
  };
  // Both sides are optionals, so the comparison also fails when a text that should be refused
  // yields a detail.
  for (const auto& c : cases) EXPECT_EQ(parse_dependency_detail(c.text, c.language), c.detail) << c.text;
}

TEST(FabricLog, CollectorKeepsLinesShortAndBounded) {
  FabricLineCollector collector;
  collect_fabric_line(collector, {1, kStartup, false});
  // A line that matters to no rule is dropped, which leaves the startup line alone in the list.
  collect_fabric_line(collector, {2, "[12:00:01] [main/INFO]: unrelated", false});
  EXPECT_EQ(collector.retained.size(), 1u);
  collect_fabric_line(collector, {3, "[12:00:02] [main/WARN]: Mod resolution failed", false});
  // Offers 96 lines, numbers 4 to 99, of which the 64 up to number 67 are kept: 1 startup + 1
  // failure + 64 = 66. Each is offered with 2000 characters and not flagged, so the 1024
  // characters and the truncated flag checked below are the collector's own work.
  for (std::uint64_t n = 4; n < 100; ++n) collect_fabric_line(collector, {n, std::string(2000, 'x'), false});
  // The failure line and the 64 lines after it.
  ASSERT_EQ(collector.retained.size(), 66u);
  EXPECT_EQ(collector.retained.back().number, 67u);
  EXPECT_EQ(collector.retained.back().text.size(), 1024u);
  EXPECT_TRUE(collector.retained.back().truncated);
}

}  // namespace
}  // namespace vlm::diagnostics
