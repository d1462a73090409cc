// The records a diagnosis hands out, page by page: `LogReport` (what `read_logs` returns) and
// `DiagnosticSummary` (what `diagnose_game` returns), with their file, line, issue, cause,
// evidence and advice records and the family sections. One description each gives the compact
// text of the commands and the value form of the agent's tools (a JSON value that keeps the keys
// in the written order). Pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/describe.hpp"
#include "records/file_plan.hpp"

namespace vlm::diagnostics {

// Chooses the check in diagnostic_summary: Log lines are searched for phrases, while LoadOrder
// files go to the plugin list check, and only if the game's load order kind is BethesdaPlugins.
enum class FileKind : std::uint8_t { Log, LoadOrder };
// Any status but Read makes the summary pass over the record's lines and add the unknown about
// unread files.
enum class ReadStatus : std::uint8_t { Read, Missing, Denied, Binary, UnknownEncoding, IoError, LimitReached };
// Observed marks what a check read directly, such as a plugin list line or the loader's failure
// line. Heuristic marks phrase matches in a log. Unknown belongs to the placeholder cause that
// stands in when nothing was found.
enum class Basis : std::uint8_t { Observed, Heuristic, Unknown };
// Together with the basis and the summary text this is the key that merges evidence into one
// cause. Unknown is kept for the placeholder: diagnostic_advice erases causes of this kind before
// it looks whether there are findings, so a real cause filed under Unknown would be lost.
enum class CauseKind : std::uint8_t { Loader, Version, Dependency, MissingFile, LoadOrder, Transaction, Unknown };
// The value comes from the analysis of the log, except for one case: when logs/latest.log is on
// the page with a status other than Read and has no analysis, the summary sets Unavailable itself.
enum class FabricStatus : std::uint8_t {
  Unavailable,
  Unrecognized,
  StartupObserved,
  SelectionReported,
  PartialSelection,
  ResolutionFailed,
  Ambiguous
};
enum class BethesdaScanStatus : std::uint8_t { Scanned, Partial, Unavailable };
enum class PluginHeaderStatus : std::uint8_t { Parsed, Missing, Unreadable, Invalid, Limited };

// One line of a file. The number, not the position in the vector, identifies it: the summary uses
// it to find the text for a mod settings finding and to skip log lines that a Fabric finding
// already covers.
struct LineRecord {
  std::uint64_t number = 0;
  std::string text;
  // Set when text is not the whole line. The phrase search and the plugin list check leave such
  // lines out, since a name cut to "Foo.es" would be taken for a bad entry.
  bool truncated = false;

  bool operator==(const LineRecord&) const = default;
};

// A page with at least one issue gets a general unknown in the summary. If message also contains
// kUserRootUnregisteredPrefix directly followed by root, that root is named to the user as one to
// register, so the two fields have to agree.
struct ReadIssue {
  std::string root;
  std::string path;
  std::string message;

  bool operator==(const ReadIssue&) const = default;
};

// One plugin of the list with its master checks. The summary draws its causes from MasterFinding,
// which has no kind for unlisted_masters, so those names show up here but bring no cause.
struct BethesdaPluginEntry {
  std::string name;
  std::string path;  // display text
  bool enabled = false;
  std::uint64_t list_line = 0;
  std::uint64_t load_order = 0;
  PluginHeaderStatus header_status = PluginHeaderStatus::Parsed;
  std::vector<std::string> masters;
  std::vector<std::string> missing_masters;
  std::vector<std::string> unlisted_masters;
  std::vector<std::string> disabled_masters;
  std::vector<std::string> masters_after_plugin;
  std::vector<std::string> notes;

  bool operator==(const BethesdaPluginEntry&) const = default;
};

// The load-order reading leaves this in FileRecord::bethesda, which is not written there; the
// summary copies it and writes it once under bethesdaPlugins. If several files on a page carry a
// report, the last one is kept.
struct BethesdaPluginReport {
  BethesdaScanStatus status = BethesdaScanStatus::Scanned;
  std::vector<BethesdaPluginEntry> plugins;
  std::vector<std::string> notes;

  bool operator==(const BethesdaPluginReport&) const = default;
};

// What the summary turns into causes: one plugin's masters that are missing from Data, listed
// but disabled, or enabled after it. Never written.
struct MasterFinding {
  // Selects the cause in check_plugin_list: the first two become Dependency, MastersAfterPlugin
  // becomes LoadOrder. The switch there has no default branch, so a new kind without a case of its
  // own gives no evidence.
  enum class Kind : std::uint8_t { MissingMasters, DisabledMasters, MastersAfterPlugin };
  Kind kind = Kind::MissingMasters;
  std::uint64_t list_line = 0;
  std::string list_file;
  std::string plugin_path;
  std::string plugin_name;
  // Joined with ", " into one sentence, so a finding gives one piece of evidence however many
  // masters it has.
  std::vector<std::string> masters;

  bool operator==(const MasterFinding&) const = default;
};

struct FabricModEntry {
  std::string id;
  std::string version;
  std::uint64_t line = 0;
  bool nested = false;

  bool operator==(const FabricModEntry&) const = default;
};

// When the mods don't fit on one page, page_fabric_mods repeats this section on each page and
// splits only the mods. The other fields, declared_count and omitted_count among them, therefore
// describe the whole start-up and not the page.
struct FabricStartup {
  FabricStatus status = FabricStatus::Unavailable;
  std::string file;
  std::optional<std::string> modified_at;
  std::optional<std::string> game_version;
  std::optional<std::string> loader_version;
  std::optional<std::uint64_t> startup_line;
  std::optional<std::uint64_t> selection_line;
  std::optional<std::uint64_t> failure_line;
  std::optional<std::uint64_t> declared_count;
  std::vector<FabricModEntry> mods;
  std::uint64_t omitted_count = 0;

  bool operator==(const FabricStartup&) const = default;
};

// One dependency problem the Fabric loader listed after "Mod resolution failed": the detail line
// and the message for the user. Never written.
struct FabricDependencyFinding {
  LineRecord line;
  std::string message;

  bool operator==(const FabricDependencyFinding&) const = default;
};

// What the analysis of "logs/latest.log" leaves with the file's record. Never written; the
// summary takes the start-up section and turns the findings into evidence.
struct FabricLogAnalysis {
  FabricStartup startup;
  // Decides whether there is Fabric evidence at all: when it is empty, the findings are not looked
  // at. When it is set and findings is empty, this line itself becomes the evidence, with a
  // general text as its cause.
  std::optional<LineRecord> failure_line;
  std::vector<FabricDependencyFinding> findings;

  bool operator==(const FabricLogAnalysis&) const = default;
};

// What the Baldur's Gate 3 mod settings check left with a part of modsettings.lsx: one refusal,
// or a batch of findings with the lines of their elements. Never written.
struct Bg3ModSettingsFinding {
  std::string message;
  // The summary looks this number up among the record's lines. If the line is not on the page, the
  // evidence still carries the number, with an empty text.
  std::uint64_t line = 0;

  bool operator==(const Bg3ModSettingsFinding&) const = default;
};
struct Bg3CheckResult {
  // Goes to the unknowns and not to the causes, so a refusal alone leaves the summary's status at
  // "unknown". The findings are still gone through when a refusal is present.
  std::optional<std::string> refusal;
  std::vector<Bg3ModSettingsFinding> findings;

  bool operator==(const Bg3CheckResult&) const = default;
};

// The mods folder section; its jar entries are the mods folder check's own records, kept here as
// the JSON texts that check writes.
struct FabricDiskReport {
  std::string directory;
  std::string status;  // "scanned", "missing", "partial", "unavailable"
  // Each element must be valid JSON by itself, because summary_value parses the written summary
  // again and nlohmann's parse throws on malformed text.
  std::vector<json::RawJson> jars;

  bool operator==(const FabricDiskReport&) const = default;
};

// What one page has to say of one file. The members up to notes are written; the rest carry data
// from the reading to the summary and are lost once the record has gone through JSON.
struct FileRecord {
  std::string file;  // display text
  FileKind kind = FileKind::Log;
  ReadStatus status = ReadStatus::Read;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  std::uint64_t bytes_read = 0;
  // Concerns this file alone. The summary's unknown about limits depends on LogReport::truncated,
  // so setting just this flag does not bring it up.
  bool truncated = false;
  std::optional<std::string> encoding;
  std::vector<LineRecord> lines;
  bool continued = false;
  bool continues = false;
  std::vector<std::string> notes;

  // Not written: the path before display conversion, and what a Bethesda load-order reading
  // found for the summary of the page.
  std::filesystem::path path;
  std::optional<BethesdaPluginReport> bethesda;
  std::vector<MasterFinding> master_findings;
  // Used for the adapter minecraft-java only, and taken from the first Log record whose path is
  // logs/latest.log under the game root.
  std::optional<FabricLogAnalysis> fabric;
  std::optional<Bg3CheckResult> bg3;

  bool operator==(const FileRecord&) const = default;
};

struct LogReport {
  std::string game_id;
  std::string adapter_slug;
  std::string adapter_version;
  std::vector<FileRecord> files;
  std::vector<ReadIssue> issues;
  std::uint64_t bytes_read = 0;
  // Can turn true after the reading: add_evidence sets it when the evidence limit is reached,
  // add_unknown when a text is cut or the list is full.
  bool truncated = false;
  std::optional<std::string> next_cursor;
  std::vector<std::string> limitations;

  bool operator==(const LogReport&) const = default;
};

// A cause rests on evidence of the same page, except for the placeholder, which has no ids.
// Splitting a summary keeps just the ids of each page, so one cause can appear on several pages.
struct DiagnosticCause {
  CauseKind kind = CauseKind::Unknown;
  Basis basis = Basis::Unknown;
  std::string summary;
  std::vector<std::string> evidence_ids;

  bool operator==(const DiagnosticCause&) const = default;
};

struct DiagnosticEvidence {
  // Numbered "e1", "e2" and so on over the whole summary before it is split, so the ids stay
  // unique across its pages: with 32 pieces to a page, the second page starts at "e33".
  std::string id;
  std::string file;
  std::optional<std::uint64_t> line;
  std::string text;
  std::string source;

  bool operator==(const DiagnosticEvidence&) const = default;
};

struct FileOpsInput {
  std::vector<records::FileOp> ops;
  std::string summary;

  bool operator==(const FileOpsInput&) const = default;
};

// diagnostic_advice makes at most one for each cause kind, in the order of its advice table. It
// gives text only: file_ops_input stays empty and requires_confirmation is true.
struct RepairSuggestion {
  CauseKind kind = CauseKind::Unknown;
  std::string description;
  bool requires_confirmation = true;
  std::optional<FileOpsInput> file_ops_input;

  bool operator==(const RepairSuggestion&) const = default;
};

// One page of a diagnosis. The suggestions and the status follow from the causes, so code that
// changes causes has to run diagnostic_advice again or the three no longer match.
struct DiagnosticSummary {
  std::string game_id;
  std::string status = "unknown";  // "findings" or "unknown"
  std::vector<DiagnosticCause> causes;
  std::vector<DiagnosticEvidence> evidence;
  std::vector<RepairSuggestion> repair_suggestions;
  // Stays with the first page when a summary is split. Later pages get the report that
  // new_log_page returns, or an empty one if the context has no such function.
  LogReport logs;
  std::vector<std::string> unknowns;
  // split_summary_by_evidence passes this and bethesda_plugins along from page to page, so both
  // end up on the last one, the page it returns; page_fabric_mods can go on from there.
  std::optional<FabricStartup> fabric_startup;
  std::optional<FabricDiskReport> fabric_disk;
  std::optional<BethesdaPluginReport> bethesda_plugins;

  bool operator==(const DiagnosticSummary&) const = default;
};

// The three statements every page carries about the reading's scope; the third only when the
// game was registered with another adapter version than the one installed now.
std::vector<std::string> report_limitations(bool adapter_version_differs);

// A summary of one page that carries only the reading: status "unknown", no causes, with the
// Bethesda section the reading filled.
DiagnosticSummary summary_of_reading(LogReport page);

// The display text of a path in a record.
std::string record_path_text(const std::filesystem::path& path);

// The command reply (compact text) and the agent tools' value form, keys in record order.
std::string write_log_report(const LogReport& report);
std::string write_summary(const DiagnosticSummary& summary);
// Both value forms write the text and parse it again. The ordered type matters: plain
// nlohmann::json would sort the keys by name.
nlohmann::ordered_json log_report_value(const LogReport& report);
nlohmann::ordered_json summary_value(const DiagnosticSummary& summary);

}  // namespace vlm::diagnostics

// Their descriptions: the keys, in the order they are written.

template <>
struct vlm::json::Enum<vlm::diagnostics::FileKind> {
  // Position alone ties a name to its enumerator: "log" is FileKind::Log (0), "load_order" is
  // FileKind::LoadOrder (1). The other Enum descriptions below work the same way, so a value added
  // in the middle needs its name at the same place.
  static constexpr std::string_view names[] = {"log", "load_order"};
};
template <>
struct vlm::json::Enum<vlm::diagnostics::ReadStatus> {
  static constexpr std::string_view names[] = {"read",     "missing",      "denied", "binary", "unknown_encoding",
                                               "io_error", "limit_reached"};
};
template <>
struct vlm::json::Enum<vlm::diagnostics::Basis> {
  static constexpr std::string_view names[] = {"observed", "heuristic", "unknown"};
};
template <>
struct vlm::json::Enum<vlm::diagnostics::CauseKind> {
  // "load_order" is also a FileKind name and an evidence source; the key it stands under tells
  // which is meant.
  static constexpr std::string_view names[] = {"loader",     "version",     "dependency", "missing_file",
                                               "load_order", "transaction", "unknown"};
};
template <>
struct vlm::json::Enum<vlm::diagnostics::FabricStatus> {
  static constexpr std::string_view names[] = {"unavailable",        "unrecognized",      "startup_observed",
                                               "selection_reported", "partial_selection", "resolution_failed",
                                               "ambiguous"};
};
template <>
struct vlm::json::Enum<vlm::diagnostics::BethesdaScanStatus> {
  static constexpr std::string_view names[] = {"scanned", "partial", "unavailable"};
};
template <>
struct vlm::json::Enum<vlm::diagnostics::PluginHeaderStatus> {
  static constexpr std::string_view names[] = {"parsed", "missing", "unreadable", "invalid", "limited"};
};

template <>
struct vlm::json::Record<vlm::diagnostics::LineRecord> {
  static constexpr std::string_view name = "LineRecord";
  // The order here, not that of the struct, is the order of the keys:
  // {"number":3,"text":"ready","truncated":false}.
  static constexpr auto fields = std::tuple{vlm::json::field("number", &vlm::diagnostics::LineRecord::number),
                                            vlm::json::field("text", &vlm::diagnostics::LineRecord::text),
                                            vlm::json::field("truncated", &vlm::diagnostics::LineRecord::truncated)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::ReadIssue> {
  static constexpr std::string_view name = "ReadIssue";
  static constexpr auto fields = std::tuple{vlm::json::field("root", &vlm::diagnostics::ReadIssue::root),
                                            vlm::json::field("path", &vlm::diagnostics::ReadIssue::path),
                                            vlm::json::field("message", &vlm::diagnostics::ReadIssue::message)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::BethesdaPluginEntry> {
  static constexpr std::string_view name = "BethesdaPluginEntry";
  static constexpr auto fields = std::tuple{
      vlm::json::field("name", &vlm::diagnostics::BethesdaPluginEntry::name),
      vlm::json::field("path", &vlm::diagnostics::BethesdaPluginEntry::path),
      vlm::json::field("enabled", &vlm::diagnostics::BethesdaPluginEntry::enabled),
      vlm::json::field("listLine", &vlm::diagnostics::BethesdaPluginEntry::list_line),
      vlm::json::field("loadOrder", &vlm::diagnostics::BethesdaPluginEntry::load_order),
      vlm::json::field("headerStatus", &vlm::diagnostics::BethesdaPluginEntry::header_status),
      vlm::json::field("masters", &vlm::diagnostics::BethesdaPluginEntry::masters),
      vlm::json::field("missingMasters", &vlm::diagnostics::BethesdaPluginEntry::missing_masters),
      vlm::json::field("unlistedMasters", &vlm::diagnostics::BethesdaPluginEntry::unlisted_masters),
      vlm::json::field("disabledMasters", &vlm::diagnostics::BethesdaPluginEntry::disabled_masters),
      vlm::json::field("mastersAfterPlugin", &vlm::diagnostics::BethesdaPluginEntry::masters_after_plugin),
      vlm::json::field("notes", &vlm::diagnostics::BethesdaPluginEntry::notes)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::BethesdaPluginReport> {
  static constexpr std::string_view name = "BethesdaPluginReport";
  static constexpr auto fields = std::tuple{vlm::json::field("status", &vlm::diagnostics::BethesdaPluginReport::status),
                                            vlm::json::field("plugins", &vlm::diagnostics::BethesdaPluginReport::plugins),
                                            vlm::json::field("notes", &vlm::diagnostics::BethesdaPluginReport::notes)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::FabricModEntry> {
  static constexpr std::string_view name = "FabricModEntry";
  static constexpr auto fields = std::tuple{vlm::json::field("id", &vlm::diagnostics::FabricModEntry::id),
                                            vlm::json::field("version", &vlm::diagnostics::FabricModEntry::version),
                                            vlm::json::field("line", &vlm::diagnostics::FabricModEntry::line),
                                            vlm::json::field("nested", &vlm::diagnostics::FabricModEntry::nested)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::FabricStartup> {
  static constexpr std::string_view name = "FabricStartup";
  static constexpr auto fields = std::tuple{
      vlm::json::field("status", &vlm::diagnostics::FabricStartup::status),
      vlm::json::field("file", &vlm::diagnostics::FabricStartup::file),
      vlm::json::field("modifiedAt", &vlm::diagnostics::FabricStartup::modified_at),
      vlm::json::field("gameVersion", &vlm::diagnostics::FabricStartup::game_version),
      vlm::json::field("loaderVersion", &vlm::diagnostics::FabricStartup::loader_version),
      vlm::json::field("startupLine", &vlm::diagnostics::FabricStartup::startup_line),
      vlm::json::field("selectionLine", &vlm::diagnostics::FabricStartup::selection_line),
      vlm::json::field("failureLine", &vlm::diagnostics::FabricStartup::failure_line),
      vlm::json::field("declaredCount", &vlm::diagnostics::FabricStartup::declared_count),
      vlm::json::field("mods", &vlm::diagnostics::FabricStartup::mods),
      vlm::json::field("omittedCount", &vlm::diagnostics::FabricStartup::omitted_count)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::FabricDiskReport> {
  static constexpr std::string_view name = "FabricDiskReport";
  static constexpr auto fields = std::tuple{vlm::json::field("directory", &vlm::diagnostics::FabricDiskReport::directory),
                                            vlm::json::field("status", &vlm::diagnostics::FabricDiskReport::status),
                                            vlm::json::field("jars", &vlm::diagnostics::FabricDiskReport::jars)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::FileRecord> {
  static constexpr std::string_view name = "FileRecord";
  // A member without an entry here is left out without a warning. The members path, bethesda,
  // master_findings, fabric and bg3 rely on this, so a new member that should be written needs its
  // own line.
  static constexpr auto fields = std::tuple{vlm::json::field("file", &vlm::diagnostics::FileRecord::file),
                                            vlm::json::field("kind", &vlm::diagnostics::FileRecord::kind),
                                            vlm::json::field("status", &vlm::diagnostics::FileRecord::status),
                                            vlm::json::field("size", &vlm::diagnostics::FileRecord::size),
                                            vlm::json::field("modifiedAt", &vlm::diagnostics::FileRecord::modified_at),
                                            vlm::json::field("bytesRead", &vlm::diagnostics::FileRecord::bytes_read),
                                            vlm::json::field("truncated", &vlm::diagnostics::FileRecord::truncated),
                                            vlm::json::field("encoding", &vlm::diagnostics::FileRecord::encoding),
                                            vlm::json::field("lines", &vlm::diagnostics::FileRecord::lines),
                                            vlm::json::field("continued", &vlm::diagnostics::FileRecord::continued),
                                            vlm::json::field("continues", &vlm::diagnostics::FileRecord::continues),
                                            vlm::json::field("notes", &vlm::diagnostics::FileRecord::notes)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::LogReport> {
  static constexpr std::string_view name = "LogReport";
  static constexpr auto fields = std::tuple{
      vlm::json::field("gameId", &vlm::diagnostics::LogReport::game_id),
      vlm::json::field("adapterSlug", &vlm::diagnostics::LogReport::adapter_slug),
      vlm::json::field("adapterVersion", &vlm::diagnostics::LogReport::adapter_version),
      vlm::json::field("files", &vlm::diagnostics::LogReport::files),
      vlm::json::field("issues", &vlm::diagnostics::LogReport::issues),
      vlm::json::field("bytesRead", &vlm::diagnostics::LogReport::bytes_read),
      vlm::json::field("truncated", &vlm::diagnostics::LogReport::truncated),
      vlm::json::field("nextCursor", &vlm::diagnostics::LogReport::next_cursor),
      vlm::json::field("limitations", &vlm::diagnostics::LogReport::limitations)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::DiagnosticCause> {
  static constexpr std::string_view name = "DiagnosticCause";
  static constexpr auto fields = std::tuple{
      vlm::json::field("kind", &vlm::diagnostics::DiagnosticCause::kind),
      vlm::json::field("basis", &vlm::diagnostics::DiagnosticCause::basis),
      vlm::json::field("summary", &vlm::diagnostics::DiagnosticCause::summary),
      vlm::json::field("evidenceIds", &vlm::diagnostics::DiagnosticCause::evidence_ids)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::DiagnosticEvidence> {
  static constexpr std::string_view name = "DiagnosticEvidence";
  static constexpr auto fields = std::tuple{vlm::json::field("id", &vlm::diagnostics::DiagnosticEvidence::id),
                                            vlm::json::field("file", &vlm::diagnostics::DiagnosticEvidence::file),
                                            vlm::json::field("line", &vlm::diagnostics::DiagnosticEvidence::line),
                                            vlm::json::field("text", &vlm::diagnostics::DiagnosticEvidence::text),
                                            vlm::json::field("source", &vlm::diagnostics::DiagnosticEvidence::source)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::FileOpsInput> {
  static constexpr std::string_view name = "FileOpsInput";
  static constexpr auto fields = std::tuple{vlm::json::field("ops", &vlm::diagnostics::FileOpsInput::ops),
                                            vlm::json::field("summary", &vlm::diagnostics::FileOpsInput::summary)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::RepairSuggestion> {
  static constexpr std::string_view name = "RepairSuggestion";
  static constexpr auto fields = std::tuple{
      vlm::json::field("kind", &vlm::diagnostics::RepairSuggestion::kind),
      vlm::json::field("description", &vlm::diagnostics::RepairSuggestion::description),
      vlm::json::field("requiresConfirmation", &vlm::diagnostics::RepairSuggestion::requires_confirmation),
      vlm::json::field("fileOpsInput", &vlm::diagnostics::RepairSuggestion::file_ops_input)};
};
template <>
struct vlm::json::Record<vlm::diagnostics::DiagnosticSummary> {
  static constexpr std::string_view name = "DiagnosticSummary";
  // The three sections at the end drop their key when empty, so a page without Fabric data has no
  // fabricStartup at all and a reader must test for the key.
  static constexpr auto fields = std::tuple{
      vlm::json::field("gameId", &vlm::diagnostics::DiagnosticSummary::game_id),
      vlm::json::field("status", &vlm::diagnostics::DiagnosticSummary::status),
      vlm::json::field("causes", &vlm::diagnostics::DiagnosticSummary::causes),
      vlm::json::field("evidence", &vlm::diagnostics::DiagnosticSummary::evidence),
      vlm::json::field("repairSuggestions", &vlm::diagnostics::DiagnosticSummary::repair_suggestions),
      vlm::json::field("logs", &vlm::diagnostics::DiagnosticSummary::logs),
      vlm::json::field("unknowns", &vlm::diagnostics::DiagnosticSummary::unknowns),
      vlm::json::field("fabricStartup", &vlm::diagnostics::DiagnosticSummary::fabric_startup).omit_if_none(),
      vlm::json::field("fabricDisk", &vlm::diagnostics::DiagnosticSummary::fabric_disk).omit_if_none(),
      vlm::json::field("bethesdaPlugins", &vlm::diagnostics::DiagnosticSummary::bethesda_plugins).omit_if_none()};
};
