/*
 * Checks catalog ids and release file addresses, and reads catalog records through the JSON layer.
 * An id read from JSON goes through Converted::from, which turns either form into text before
 * applying the id rule.
 */
#include "records/catalog.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace vlm::records {
namespace {

constexpr std::string_view kReleasePathPrefix = "/api/v1/manager-plugins/releases/";

}  // namespace

bool is_catalog_id_text(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value <= 0) return false;
  // Printing the value back refuses leading zeros: "007" parses as 7, whose text is "7".
  return fmt::format("{}", value) == text;
}

Result<CatalogPlugin> read_catalog_plugin(const nlohmann::json& value) {
  return json::record_from_value<CatalogPlugin>(value);
}

Result<CatalogId> read_catalog_id(const nlohmann::json& value) { return json::record_from_value<CatalogId>(value); }

bool check_release_file_addresses(std::string_view base_address, std::string_view release_id,
                                  std::span<const ReleaseFile> files) {
  for (const ReleaseFile& file : files) {
    const std::string path = fmt::format("{}{}/{}", kReleasePathPrefix, release_id, file.file_name);
    const bool alone = file.address == path;
    // The length test leaves no room between base and path; without it, extra text between the two
    // would still pass both the prefix and suffix tests.
    const bool after_base = file.address.size() == base_address.size() + path.size() &&
                            file.address.starts_with(base_address) && file.address.ends_with(path);
    if (!alone && !after_base) return false;
  }
  return true;
}

}  // namespace vlm::records

std::expected<vlm::records::CatalogId, std::string> vlm::json::Converted<vlm::records::CatalogId>::from(Repr form) {
  // Integers become text first, so 0 and -5 get the same refusal as a bad text.
  std::string text = std::holds_alternative<std::string>(form) ? std::move(std::get<std::string>(form))
                                                               : fmt::format("{}", std::get<std::int64_t>(form));
  if (!records::is_catalog_id_text(text)) return std::unexpected(std::string(records::kCatalogIdRefusal));
  return records::CatalogId{std::move(text)};
}
