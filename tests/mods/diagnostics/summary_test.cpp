/*
 * Checks how file records become a diagnostic summary of evidence, causes, advice and unknowns,
 * and how a long summary is split into pages. The fixture sets up a context around a temporary
 * game folder; tests build records by hand and mostly pass them through summarize, so log text
 * needs no file on disk. Evidence is numbered e1, e2 and so on, and causes cite those ids, a link
 * that paging has to keep intact. Only the plugin list test puts files under Data.
 */
#include "mods/diagnostics/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace vlm::diagnostics {
namespace {

namespace fs = std::filesystem;

// Spelled out here and not taken from the code under test, so a change of wording there fails the
// comparison.
constexpr const char* kNoRuntime = "没有运行游戏或校验加载器 ABI；没有完整依赖解算、存档兼容性验证或自动排序。";
constexpr const char* kNoHistory =
    "没有读取聊天/工具历史作为游戏故障证据，也没有将诊断结果写入历史；由调用方按会话权限记录。";
constexpr const char* kDependency = "日志提示可能缺少依赖或存在不兼容依赖；未解算版本或自动下载";

class Summary : public ::testing::Test {
 protected:
  Summary() {
    // Resolves links in the temporary path first. Where the temporary folder is itself reached
    // through a link, game_ would otherwise differ from paths that have been resolved.
    game_ = fs::canonical(tmp_.path());
    fs::create_directories(game_ / "Data");
    context_.game_id = "g1";
    context_.adapter_slug = "sample-game";
    context_.game_root = game_;
    context_.roots = {game_};
    // The callback captures the fixture and reads game_ when it is called, so context_ must not
    // outlive the fixture.
    context_.data_root = [this]() -> Result<fs::path> { return game_ / "Data"; };
    // Supplies the log part for follow-on pages. The limitation "fresh" marks such a page, so a
    // test can tell it from one that kept the logs of the original summary.
    context_.new_log_page = [] {
      LogReport page;
      page.game_id = "g1";
      page.limitations = {"fresh"};
      return page;
    };
  }

  static FileRecord record(const std::vector<std::string>& lines, FileKind kind = FileKind::Log) {
    FileRecord r;
    r.file = "C:\\game\\logs\\a.log";
    r.kind = kind;
    r.status = ReadStatus::Read;
    // Lines are numbered from 1, as evidence cites them, and start out as not truncated.
    for (std::size_t k = 0; k < lines.size(); ++k) r.lines.push_back({k + 1, lines[k], false});
    return r;
  }

  DiagnosticSummary summarize(std::vector<FileRecord> files) {
    LogReport page;
    page.game_id = "g1";
    page.files = std::move(files);
    // The token keeps the stop state alive after its temporary source is gone. With no source left
    // nobody can request a stop, so the call is never cancelled.
    auto summary = diagnostic_summary(context_, limits_, std::move(page), std::stop_source().get_token());
    // ASSERT macros need a function that returns void, so a failure is only recorded here and the
    // caller goes on with an empty summary.
    EXPECT_TRUE(summary.has_value());
    return summary.value_or(DiagnosticSummary{});
  }

  vlm::testing::TempDir tmp_;
  fs::path game_;
  SummaryContext context_;
  SummaryLimits limits_ = summary_limits(2048, 64);
};

TEST(SummaryLimits, EvidencePageSizeIsClampedToOneThrough128) {
  // Pairs of requested and effective page size. Zero is raised to 1, because a page that holds no
  // evidence could never work through a list; 129 is lowered to 128.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {{0, 1},     {1, 1},     {64, 64},
                                                                    {128, 128}, {129, 128}, {100'000, 128}};
  for (const auto& [asked, page] : cases) EXPECT_EQ(summary_limits(2048, asked).evidence_page, page) << asked;
  EXPECT_EQ(summary_limits(100'000, 64).line_chars, 8192u);
}

TEST_F(Summary, NothingRecognisedGivesThePlaceholder) {
  const auto summary = summarize({record({"started", "ready"})});
  EXPECT_EQ(summary.status, "unknown");
  // A summary without findings still has one cause. It cites no evidence and brings no advice, so
  // readers of the list need no special case for an empty one.
  ASSERT_EQ(summary.causes.size(), 1u);
  EXPECT_EQ(summary.causes[0].kind, CauseKind::Unknown);
  EXPECT_EQ(summary.causes[0].basis, Basis::Unknown);
  EXPECT_EQ(summary.causes[0].summary, kPlaceholderCauseText);
  EXPECT_TRUE(summary.causes[0].evidence_ids.empty());
  EXPECT_TRUE(summary.repair_suggestions.empty());
  // The whole list is compared: with no load order kind and no Fabric log, nothing beyond these
  // two standing notices may appear.
  EXPECT_EQ(summary.unknowns, (std::vector<std::string>{kNoRuntime, kNoHistory}));
}

TEST_F(Summary, NamesTheUserRootsStillToBeRegistered) {
  LogReport page;
  page.game_id = "g1";
  page.files = {record({"started"})};
  // The first two issues ask for a root to be registered, and their roots are joined into one
  // notice. The third is also a refused permission, but because of a symbolic link, so "game" must
  // not be named in the notice.
  page.issues = {ReadIssue{"plugins", "Plugins.txt", "权限被拒绝: 请先登记用户管理根: plugins"},
                 ReadIssue{"saves", "x.log", "权限被拒绝: 请先登记用户管理根: saves"},
                 ReadIssue{"game", "logs/link.log", "权限被拒绝: 诊断不跟随符号链接: /g/logs"}};
  auto summary = diagnostic_summary(context_, limits_, std::move(page), std::stop_source().get_token());
  ASSERT_TRUE(summary.has_value());
  EXPECT_NE(std::ranges::find(
                summary->unknowns,
                "用户管理根 plugins、saves 尚未登记，未读取其中的日志或加载顺序；请在「用户管理目录」中选择并添加。"),
            summary->unknowns.end())
      << ::testing::PrintToString(summary->unknowns);
}

TEST_F(Summary, LogLinesAreClassifiedByThePhraseTable) {
  struct Case {
    std::string name;
    std::string slug;
    std::string line;
    // No value means that the line must produce no evidence at all.
    std::optional<CauseKind> kind;
  };
  // The first row contains "missing dependency" and still yields nothing, because the negative
  // phrase "No errors" is tested before the others. Rows that share a phrase but differ in slug
  // show that some phrases count only for one game. The last row shows that matching ignores
  // letter case.
  const std::vector<Case> cases = {
      {"negative group first", "sample-game", "No errors, 1 missing dependency", std::nullopt},
      {"dependency", "sample-game", "Missing dependency: foo", CauseKind::Dependency},
      {"version", "sample-game", "ERROR: Unsupported Runtime detected", CauseKind::Version},
      {"java only for minecraft", "sample-game", "UnsupportedClassVersionError", std::nullopt},
      {"java for minecraft", "minecraft-java", "java.lang.UnsupportedClassVersionError: x", CauseKind::Version},
      {"incompatible mods for minecraft", "minecraft-java", "Incompatible mods found!", CauseKind::Dependency},
      {"incompatible mods elsewhere", "sample-game", "Incompatible mods found!", std::nullopt},
      {"stardew", "stardew-valley", "Skipped 2 mods: X requires mods which aren't installed", CauseKind::Dependency},
      {"missing file", "sample-game", "java.io.FileNotFoundException: a.cfg", CauseKind::MissingFile},
      {"loader", "sample-game", "Mod X failed to load", CauseKind::Loader},
      {"full lower case", "sample-game", "MISSING DEPENDENCY", CauseKind::Dependency},
  };
  for (const auto& c : cases) {
    context_.adapter_slug = c.slug;
    // Every call builds a new summary, so numbering starts again and the single finding is e1 in
    // each round.
    const auto summary = summarize({record({c.line})});
    if (!c.kind) {
      EXPECT_TRUE(summary.evidence.empty()) << c.name;
      EXPECT_EQ(summary.status, "unknown") << c.name;
      continue;
    }
    ASSERT_EQ(summary.evidence.size(), 1u) << c.name;
    EXPECT_EQ(summary.status, "findings") << c.name;
    EXPECT_EQ(summary.evidence[0].id, "e1") << c.name;
    EXPECT_EQ(summary.evidence[0].source, "log") << c.name;
    EXPECT_EQ(summary.evidence[0].text, c.line) << c.name;
    EXPECT_EQ(summary.evidence[0].line, 1u) << c.name;
    ASSERT_EQ(summary.causes.size(), 1u) << c.name;
    EXPECT_EQ(summary.causes[0].kind, *c.kind) << c.name;
    EXPECT_EQ(summary.causes[0].basis, Basis::Heuristic) << c.name;
  }
  // Set again so that the check below does not depend on which row ends the table.
  context_.adapter_slug = "sample-game";
  const auto dependency = summarize({record({"Missing dependency: foo"})});
  EXPECT_EQ(dependency.causes[0].summary, kDependency);
}

TEST_F(Summary, SameCauseCollectsItsEvidenceAndAdviceOnce) {
  auto lines = record({"a failed to load", "b failed to load", "c could not load", "x failed to load"});
  // This line holds the same phrase as the first two, but a truncated line is not used as
  // evidence, so the ids below stop at e3.
  lines.lines[3].truncated = true;
  auto summary = summarize({lines});
  // Three lines with the same finding share one cause, which collects their ids, and one piece of
  // advice.
  ASSERT_EQ(summary.causes.size(), 1u);
  EXPECT_EQ(summary.causes[0].evidence_ids, (std::vector<std::string>{"e1", "e2", "e3"}));
  ASSERT_EQ(summary.repair_suggestions.size(), 1u);
  EXPECT_EQ(summary.repair_suggestions[0].kind, CauseKind::Loader);
  EXPECT_TRUE(summary.repair_suggestions[0].requires_confirmation);
  const auto before = summary;
  // summarize has already added the advice. A second run must find it present and change nothing.
  diagnostic_advice(summary);
  EXPECT_EQ(summary, before);
}

TEST_F(Summary, PluginListEntriesAreCheckedWithoutFollowingThem) {
  std::ofstream(game_ / "Data" / "Real.esp") << "x";
  // A directory with a plugin's name exists on disk but is not a regular file, which has to be
  // told apart from a missing one.
  fs::create_directories(game_ / "Data" / "Folder.esp");
  context_.load_order_kind = records::LoadOrderKind::BethesdaPlugins;
  auto list = record(
      {"# comment", "*Foo.ESP", "*foo.esp", "*Textures/Foo.esp", "*Foo.txt", "*Foo", "*Real.esp", "*Folder.esp", "Off.esp"},
      FileKind::LoadOrder);
  list.file = "C:\\game\\Plugins.txt";
  const auto summary = summarize({list});
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& e : summary.evidence) got.emplace_back(*e.line, e.source);
  // Foo.ESP missing; foo.esp duplicate and missing; three unsafe; Folder.esp not a file.
  const std::vector<std::uint64_t> lines = {2, 3, 3, 4, 5, 6, 8};
  ASSERT_EQ(got.size(), lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(got[k].first, lines[k]) << k;
    EXPECT_EQ(got[k].second, "load_order") << k;
  }
  std::vector<std::string> kinds;
  for (const auto& cause : summary.causes) kinds.push_back(cause.summary);
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "启用列表中的插件文件在当前布局中不存在（文件名不区分大小写）",
                       "插件列表存在重复名称；未自动重排或删除条目",
                       "插件列表包含非插件名/不安全条目；没有把条目当成路径访问",
                       "启用的插件名对应的目标不是普通文件",
                   }));
  EXPECT_EQ(
      summary.unknowns.back(),
      "插件诊断只在有界范围内读取 Plugins.txt 声明的 loose 插件 TES4 MAST；不验证 MO2/VFS、非默认配置、归档/BSA/BA2、ESL slot 或完整有效顺序。");
}

TEST_F(Summary, MasterFindingsBecomeEvidence) {
  context_.load_order_kind = records::LoadOrderKind::BethesdaPlugins;
  auto list = record({}, FileKind::LoadOrder);
  list.bethesda = BethesdaPluginReport{BethesdaScanStatus::Partial, {}, {}};
  // The findings are put on the record by hand, so this covers only their conversion into
  // evidence; no plugin header is read.
  list.master_findings.push_back({MasterFinding::Kind::MissingMasters,
                                  1,
                                  "C:\\game\\Plugins.txt",
                                  "C:\\game\\Data\\Foo.esp",
                                  "Foo.esp",
                                  {"Base.esm", "Extra.esm"}});
  list.master_findings.push_back({MasterFinding::Kind::MastersAfterPlugin,
                                  2,
                                  "C:\\game\\Plugins.txt",
                                  "C:\\game\\Data\\Bar.esp",
                                  "Bar.esp",
                                  {"Late.esm"}});
  const auto summary = summarize({list});
  ASSERT_EQ(summary.evidence.size(), 2u);
  EXPECT_EQ(summary.evidence[0].source, "bethesda_plugin_header");
  EXPECT_EQ(summary.evidence[0].text, "Foo.esp (C:\\game\\Data\\Foo.esp) 的 TES4 MAST 主文件不存在: Base.esm, Extra.esm");
  // The evidence points at the list that names the plugin. The plugin's own path appears only in
  // the text.
  EXPECT_EQ(summary.evidence[0].file, "C:\\game\\Plugins.txt");
  EXPECT_EQ(summary.evidence[1].source, "bethesda_plugin_order");
  EXPECT_EQ(summary.causes[0].kind, CauseKind::Dependency);
  // A master that is absent is a dependency problem, while one that is present but listed too late
  // is a load order problem.
  EXPECT_EQ(summary.causes[1].kind, CauseKind::LoadOrder);
  ASSERT_TRUE(summary.bethesda_plugins.has_value());
  EXPECT_EQ(summary.bethesda_plugins->status, BethesdaScanStatus::Partial);
}

TEST_F(Summary, FabricFindingsTakeThePlaceOfTheirLines) {
  context_.adapter_slug = "minecraft-java";
  auto latest = record({"[12:00:02] [main/WARN]: Mod resolution failed",
                        " - Mod 'Foo' (foo) 1 requires any version of bar, which is missing!"});
  latest.path = game_ / "logs" / "latest.log";
  FabricLogAnalysis analysis;
  analysis.startup.status = FabricStatus::ResolutionFailed;
  // The failure line is the headline of the failed resolution; the finding holds the detail line
  // below it.
  analysis.failure_line = latest.lines[0];
  analysis.findings.push_back({latest.lines[1], "Fabric 日志记录：foo 1 所需的依赖 bar 缺失；版本要求见原始证据"});
  latest.fabric = analysis;
  const auto summary = summarize({latest});
  ASSERT_TRUE(summary.fabric_startup.has_value());
  EXPECT_EQ(summary.fabric_startup->status, FabricStatus::ResolutionFailed);
  // The detail line would match the dependency phrases; it counts once, as the loader's finding.
  ASSERT_EQ(summary.evidence.size(), 1u);
  EXPECT_EQ(summary.evidence[0].source, "fabric_dependency");
  // Findings from the Fabric analysis count as observed, whereas phrase matches are only
  // heuristic.
  EXPECT_EQ(summary.causes[0].basis, Basis::Observed);

  // Without findings, the failure line itself becomes the first evidence, and the cause says that
  // no specific conflict was identified.
  latest.fabric->findings.clear();
  const auto bare = summarize({latest});
  // A lower bound and not an exact count: with no finding to claim it, the detail line may be
  // matched by the phrases again.
  ASSERT_GE(bare.evidence.size(), 1u);
  EXPECT_EQ(bare.evidence[0].source, "fabric_startup");
  EXPECT_EQ(bare.causes[0].summary, "Fabric 日志记录了依赖解析失败；未确定具体冲突或修复方案");

  // A Fabric log that could not be read still yields a startup section, marked unavailable, so the
  // gap is visible in the summary.
  auto missing = latest;
  missing.fabric.reset();
  missing.status = ReadStatus::Missing;
  missing.modified_at = "2026-01-01T00:00:00+00:00";
  const auto unavailable = summarize({missing});
  ASSERT_TRUE(unavailable.fabric_startup.has_value());
  EXPECT_EQ(unavailable.fabric_startup->status, FabricStatus::Unavailable);
  // The path is given relative to the game root, with forward slashes.
  EXPECT_EQ(unavailable.fabric_startup->file, "logs/latest.log");
}

TEST_F(Summary, UnknownsAreCappedAndCut) {
  DiagnosticSummary summary;
  // The list holds 64 entries. u0 to u62 take the first 63, the last place goes to the notice that
  // the list is full, and the rest are dropped with the truncated flag set.
  for (int k = 0; k < 70; ++k) add_unknown(summary, "u" + std::to_string(k));
  ASSERT_EQ(summary.unknowns.size(), 64u);
  EXPECT_EQ(summary.unknowns[62], "u62");
  EXPECT_EQ(summary.unknowns.back(), kUnknownsFullText);
  EXPECT_TRUE(summary.logs.truncated);

  DiagnosticSummary long_one;
  add_unknown(long_one, std::string(3000, 'x'));
  EXPECT_EQ(long_one.unknowns[0].size(), 2048u);
  EXPECT_TRUE(long_one.logs.truncated);
  // The same long text is cut to the same 2048 characters and recognised as already present.
  // Comparing it before the cut would add it a second time.
  add_unknown(long_one, std::string(3000, 'x'));
  EXPECT_EQ(long_one.unknowns.size(), 1u);
}

TEST_F(Summary, SanitizeEscapesControlsAndCounts) {
  // Each row gives the input, the limit, the expected text and whether it was cut. A tab stays,
  // while a line feed, a C1 control and a bidirectional override are written as escapes. The limit
  // counts characters of the output, not bytes: U+0085 grows into an escape of which only three
  // characters fit, and a limit of 2 keeps two Chinese characters, six bytes in UTF-8.
  const std::vector<std::tuple<std::string, std::size_t, std::string, bool>> cases = {
      {"a\tb", 10, "a\tb", false},
      {"a\nb", 10, "a\\u{a}b", false},
      {"\xE2\x80\xAE"
       "x",
       10, "\\u{202e}x", false},
      {"\xC2\x85", 3, "\\u{", true},
      {"中文字", 2, "中文", true},
  };
  for (const auto& [in, n, out, cut] : cases) {
    const auto [text, was_cut] = sanitize_diagnostic_text(in, n);
    EXPECT_EQ(text, out) << in;
    EXPECT_EQ(was_cut, cut) << in;
  }
}

TEST_F(Summary, EvidencePagesKeepTheirOwnCauses) {
  DiagnosticSummary summary = new_diagnostic_summary(context_);
  summary.logs.limitations = {"first"};
  summary.unknowns = {"u"};
  const std::vector<CauseKind> kinds = {CauseKind::Loader, CauseKind::Version, CauseKind::Loader, CauseKind::Dependency,
                                        CauseKind::Version};
  for (auto kind : kinds) {
    // The text "s" plus the kind makes one cause per kind. Five pieces of evidence therefore give
    // three causes: loader with e1 and e3, version with e2 and e5, dependency with e4.
    add_evidence(summary, 100, SIZE_MAX, kind, Basis::Heuristic, "f", 1, "t", "log", "s" + std::to_string(int(kind)));
  }
  summary.fabric_startup = FabricStartup{};
  std::vector<DiagnosticSummary> pages;
  // Finished pages go to the callback, and the final one is returned instead. It has to be
  // appended afterwards to complete the sequence.
  auto last = split_summary_by_evidence(context_, summary, 2, [&](DiagnosticSummary page) -> Status {
    pages.push_back(std::move(page));
    return {};
  });
  ASSERT_TRUE(last.has_value());
  pages.push_back(*last);
  ASSERT_EQ(pages.size(), 3u);
  const std::vector<std::vector<std::string>> ids = {{"e1", "e2"}, {"e3", "e4"}, {"e5"}};
  for (std::size_t p = 0; p < 3; ++p) {
    std::vector<std::string> got;
    for (const auto& e : pages[p].evidence) got.push_back(e.id);
    EXPECT_EQ(got, ids[p]) << p;
    // A cause whose evidence spans pages is repeated on each of them, but may cite only ids found
    // on the same page. Otherwise a reader of one page would meet dangling references.
    for (const auto& cause : pages[p].causes) {
      for (const auto& id : cause.evidence_ids) EXPECT_NE(std::ranges::find(got, id), got.end()) << p;
    }
    // The Fabric section travels with the last page, where page_fabric_mods could go on splitting
    // it.
    EXPECT_EQ(pages[p].fabric_startup.has_value(), p == 2) << p;
  }
  EXPECT_EQ(pages[0].causes.size(), 2u);  // loader e1, version e2
  EXPECT_EQ(pages[1].causes.size(), 2u);  // loader e3, dependency e4
  EXPECT_EQ(pages[2].causes.size(), 1u);  // version e5
  // General notices stay on the first page. Later pages start from new_log_page, hence "fresh" in
  // place of "first".
  EXPECT_EQ(pages[0].unknowns, std::vector<std::string>{"u"});
  EXPECT_TRUE(pages[1].unknowns.empty());
  EXPECT_EQ(pages[1].logs.limitations, std::vector<std::string>{"fresh"});
}

TEST_F(Summary, LongFabricModListRunsOverPages) {
  DiagnosticSummary summary = new_diagnostic_summary(context_);
  add_evidence(summary, 100, SIZE_MAX, CauseKind::Loader, Basis::Heuristic, "f", 1, "t", "log", "s");
  diagnostic_advice(summary);
  FabricStartup startup;
  startup.status = FabricStatus::SelectionReported;
  startup.game_version = "1.20.1";
  // 130 mods at 64 a page give pages of 64, 64 and 2. The third starts at m128, so its second
  // entry is m129.
  for (std::uint64_t k = 0; k < 130; ++k) startup.mods.push_back({"m" + std::to_string(k), "1", k + 3, false});
  summary.fabric_startup = startup;
  std::vector<DiagnosticSummary> pages;
  auto last = page_fabric_mods(context_, summary, [&](DiagnosticSummary page) -> Status {
    pages.push_back(std::move(page));
    return {};
  });
  ASSERT_TRUE(last.has_value());
  pages.push_back(*last);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].fabric_startup->mods.size(), 64u);
  EXPECT_EQ(pages[1].fabric_startup->mods.size(), 64u);
  EXPECT_EQ(pages[2].fabric_startup->mods.size(), 2u);
  EXPECT_EQ(pages[2].fabric_startup->mods[1].id, "m129");
  EXPECT_EQ(pages[0].status, "findings");
  // Causes stay on the first page, so the pages that follow have status "unknown". The game
  // version is repeated on each, which keeps every part of the mod list tied to its version.
  for (std::size_t p = 1; p < 3; ++p) {
    EXPECT_TRUE(pages[p].causes.empty()) << p;
    EXPECT_EQ(pages[p].status, "unknown") << p;
    EXPECT_EQ(pages[p].fabric_startup->game_version, "1.20.1") << p;
  }
}

}  // namespace
}  // namespace vlm::diagnostics
