/*
 * Checks the JSON shape of log reports and diagnostic summaries: the order of keys, nulls written
 * for unset values, and sections that appear only when they are set. Several tests start from
 * sample_page, a report with one missing file, and change it before converting it, either directly
 * or through summary_of_reading.
 */
#include "mods/diagnostics/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vlm::diagnostics {
namespace {

// Relies on ordered_json keeping insertion order. The default nlohmann json type sorts its keys,
// and the order checks would then prove nothing about the writer.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

LogReport sample_page() {
  LogReport page;
  page.game_id = "g1";
  page.adapter_slug = "skyrim-se";
  page.adapter_version = "1.0.0";
  page.limitations = report_limitations(false);
  FileRecord missing;
  // The input carries the Windows extended-length prefix. record_path_text drops it, and the key
  // test expects the path to start at the drive letter.
  missing.file = record_path_text("\\\\?\\C:\\Games\\x\\logs\\latest.log");
  missing.status = ReadStatus::Missing;
  missing.notes = {"IO 错误: 找不到文件"};
  page.files.push_back(missing);
  return page;
}

TEST(DiagnosticReport, LogReportKeysInOrderWithNullsWritten) {
  const auto value = log_report_value(sample_page());
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"gameId", "adapterSlug", "adapterVersion", "files", "issues",
                                                      "bytesRead", "truncated", "nextCursor", "limitations"}));
  // The key list above shows that the key exists; this shows that an unset value is written as
  // null and not left out.
  EXPECT_TRUE(value["nextCursor"].is_null());
  const auto& file = value["files"][0];
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"file", "kind", "status", "size", "modifiedAt", "bytesRead",
                                                     "truncated", "encoding", "lines", "continued", "continues", "notes"}));
  EXPECT_EQ(file["file"], "C:\\Games\\x\\logs\\latest.log");
  EXPECT_EQ(file["status"], "missing");
  EXPECT_EQ(file["kind"], "log");
  EXPECT_TRUE(file["size"].is_null());
  EXPECT_TRUE(file["modifiedAt"].is_null());
  EXPECT_TRUE(file["encoding"].is_null());
}

TEST(DiagnosticReport, TextAndValueFormsAgree) {
  auto page = sample_page();
  page.next_cursor = "0b7e1f52-3f4a-4a7e-9d55-0c6f2c1d9e10";
  // The tab has to be escaped in JSON text, so parsing the output back also exercises the writer's
  // escaping.
  page.files[0].lines.push_back({3, "a\tb", true});
  const auto text = write_log_report(page);
  EXPECT_EQ(nlohmann::ordered_json::parse(text), log_report_value(page));
  // Parsing ignores white space between tokens, so the raw beginning is compared too: compact
  // form, with gameId first.
  EXPECT_TRUE(text.starts_with(R"({"gameId":"g1","adapterSlug":"skyrim-se")")) << text;
}

TEST(DiagnosticReport, SummaryWithoutSectionsHasSevenKeys) {
  const auto summary = summary_of_reading(sample_page());
  const auto value = summary_value(summary);
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"gameId", "status", "causes", "evidence", "repairSuggestions", "logs", "unknowns"}));
  EXPECT_EQ(value["status"], "unknown");
  EXPECT_EQ(value["gameId"], "g1");
}

TEST(DiagnosticReport, SummarySectionsFollowInTheirOrder) {
  DiagnosticSummary summary;
  // The three sections are filled in the reverse of the order in which they are written, which the
  // key check below pins.
  summary.bethesda_plugins = BethesdaPluginReport{BethesdaScanStatus::Partial, {}, {}};
  summary.fabric_disk = FabricDiskReport{"mods", "scanned", {}};
  summary.fabric_startup = FabricStartup{};
  summary.evidence.push_back({"e1", "database:file_transactions", std::nullopt, "x", "database"});
  summary.repair_suggestions.push_back({CauseKind::LoadOrder, "advice", true, std::nullopt});
  const auto value = summary_value(summary);
  const auto keys = keys_of(value);
  // This must stop the test on failure, because begin() + 7 would run past the end of a shorter
  // list. Ten keys less the seven fixed ones leave the three sections.
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 7, keys.end()),
            (std::vector<std::string>{"fabricStartup", "fabricDisk", "bethesdaPlugins"}));
  EXPECT_TRUE(value["evidence"][0]["line"].is_null());
  EXPECT_TRUE(value["repairSuggestions"][0]["fileOpsInput"].is_null());
  EXPECT_EQ(value["repairSuggestions"][0]["kind"], "load_order");
  // A default-constructed section is still written, since its presence alone decides that. Its
  // unset version shows as null.
  EXPECT_TRUE(value["fabricStartup"]["gameVersion"].is_null());
  EXPECT_EQ(value["bethesdaPlugins"]["status"], "partial");
}

TEST(DiagnosticReport, ReadingSummaryCarriesTheBethesdaSection) {
  auto page = sample_page();
  BethesdaPluginEntry entry;
  entry.name = "Foo.esp";
  entry.missing_masters = {"Base.esm"};
  page.files[0].bethesda = BethesdaPluginReport{BethesdaScanStatus::Partial, {entry}, {}};
  const auto value = summary_value(summary_of_reading(page));
  EXPECT_EQ(value["bethesdaPlugins"]["plugins"][0]["missingMasters"], nlohmann::ordered_json::array({"Base.esm"}));
  // The section moves up to the summary itself, so the file record inside logs must not repeat it.
  EXPECT_FALSE(value["logs"]["files"][0].contains("bethesda"));
}

TEST(DiagnosticReport, ThirdLimitationOnlyWhenVersionsDiffer) {
  EXPECT_EQ(report_limitations(false).size(), 2u);
  const auto three = report_limitations(true);
  ASSERT_EQ(three.size(), 3u);
  // The version notice comes after the two standing limitations. The texts are compared literally,
  // so a change of wording has to be made here as well.
  EXPECT_EQ(three[2], "登记的适配包版本与当前版本不同；目录解释可能已变化。");
  EXPECT_EQ(three[0], "逐页读取适配包声明的日志和顺序文件，不递归日志子目录；续页期间文件变化会停止读取该文件。");
}

}  // namespace
}  // namespace vlm::diagnostics
