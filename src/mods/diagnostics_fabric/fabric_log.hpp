// The Fabric loader log analysis: a collector that keeps the lines of "logs/latest.log" that can
// belong to the loader's start-up report, and the analysis of those lines into the start-up
// section, the failure line and up to 16 dependency findings. Only lines that follow the
// loader's own layout exactly count; anything cut, repeated or out of order lowers the result
// instead of guessing. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mods/diagnostics/report.hpp"

namespace vlm::diagnostics {

inline constexpr std::string_view kFabricLogFile = "logs/latest.log";
inline constexpr std::size_t kMaxFabricMods = 4096;
inline constexpr std::size_t kMaxFabricFindings = 16;

struct FabricLineCollector {
  std::vector<LineRecord> retained;
  std::uint64_t remaining = 0;
  std::uint8_t startup_count = 0;
  std::uint8_t marker_count = 0;
};

// One log line in the loader's layout: "[hh:mm:ss] [thread/LEVEL]: message" or
// "[hh:mm:ss] [thread/LEVEL] (logger) message". Slices of the text handed in.
struct ParsedLogLine {
  std::string_view thread;
  std::string_view level;
  std::optional<std::string_view> logger;
  std::string_view message;
};
std::optional<ParsedLogLine> parse_loader_log_line(std::string_view text);

bool is_version_token(std::string_view text);
bool is_fabric_mod_id(std::string_view text);

// Takes one line of the file, in file order; keeps a copy when it can matter.
void collect_fabric_line(FabricLineCollector& collector, const LineRecord& line);

// The analysis of the kept lines; `record` gives the file's kind, status and last-write time.
FabricLogAnalysis parse_fabric_log(const std::vector<LineRecord>& retained, const FileRecord& record);

// An empty section with this status for the record ("logs/latest.log", its `modifiedAt`).
FabricStartup fabric_startup_with_status(const FileRecord& record, FabricStatus status);

// One detail line of a failure block, in English or Chinese.
enum class FabricLanguage : std::uint8_t { English, Chinese };
struct DependencyDetail {
  std::string id;
  std::string version;
  std::string dependency;
  enum class Kind : std::uint8_t { Missing, Mismatch } kind = Kind::Missing;

  bool operator==(const DependencyDetail&) const = default;
};
std::optional<DependencyDetail> parse_dependency_detail(std::string_view text, FabricLanguage language);

// The user's message for a finding.
std::string fabric_finding_message(const DependencyDetail& detail);

}  // namespace vlm::diagnostics
