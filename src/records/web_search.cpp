/*
 * Reads a printed result page, adds a page position's fields to an existing object and checks
 * cursors as they are read.
 */
#include "records/web_search.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/members.hpp"
#include "records/member_writers.hpp"
#include "core/json/record.hpp"
#include "core/util/uuid.hpp"

namespace vlm::records {

Result<BrowserResponse> read_browser_response(std::string_view text) { return json::read_record<BrowserResponse>(text); }

void write_result_page_fields(nlohmann::ordered_json& object, const BingPosition& position) {
  json::append_members(object, position);
}

}  // namespace vlm::records

std::expected<vlm::records::SearchCursor, std::string> vlm::json::Converted<vlm::records::SearchCursor>::from(Repr text) {
  // The text is moved in unchanged, so writing the cursor gives back what was read. Building a
  // SearchCursor directly skips this test.
  if (!vlm::util::is_uuid_text(text)) return std::unexpected(fmt::format("invalid UUID: `{}`", text));
  return vlm::records::SearchCursor{std::move(text)};
}
