/*
 * Converts scan options from JSON and result pages to JSON, using the field lists declared beside
 * the records.
 */
#include "games/scan/scan_records.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::games_scan {

std::expected<ScanOptions, json::ReadError> read_scan_options(const nlohmann::json& value) {
  return json::from_value<ScanOptions>(value);
}

std::string scan_result_json(const ScanResult& result) { return json::write(result); }

}  // namespace vlm::games_scan
