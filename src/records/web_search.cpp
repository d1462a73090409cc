#include "records/web_search.hpp"

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/util/uuid.hpp"

namespace vlm::records {

Result<BrowserResponse> read_browser_response(std::string_view text) {
  return json::read_record<BrowserResponse>(text);
}

}  // namespace vlm::records

std::expected<vlm::records::SearchCursor, std::string> vlm::json::Converted<vlm::records::SearchCursor>::from(Repr text) {
  if (!vlm::util::is_uuid_text(text)) return std::unexpected(fmt::format("invalid UUID: `{}`", text));
  return vlm::records::SearchCursor{std::move(text)};
}
