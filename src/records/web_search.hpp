// Records of the agent's web search: the arguments of the web_search tool (`SearchArgs`), one page
// of results as the search process prints it (`BrowserResponse`, `WebSearchHit`, `BingPosition`;
// read only, undeclared keys skipped), and the availability status shared with the online game
// identity search. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

// Whether a search ran (WebSearchStatus) or an online game identity search can run
// (GameIdentityStatus).
enum class AvailabilityStatus : std::uint8_t { Available, NeedsConfiguration, Unavailable };
using WebSearchStatus = AvailabilityStatus;
using GameIdentityStatus = AvailabilityStatus;

enum class WebSearchReason : std::uint8_t { InvalidPagination, QueryRejected };

struct WebSearchHit {
  std::string title;
  std::string url;
  std::string snippet;

  bool operator==(const WebSearchHit&) const = default;
};

// Where the next page starts.
struct BingPosition {
  std::uint64_t first = 0;
  std::uint64_t row_offset = 0;

  bool operator==(const BingPosition&) const = default;
};

struct BrowserResponse {
  WebSearchStatus status = WebSearchStatus::Available;
  std::vector<WebSearchHit> results;
  bool truncated = false;
  std::optional<BingPosition> next;
  std::optional<WebSearchReason> reason;

  bool operator==(const BrowserResponse&) const = default;
};

// A version-4-style identifier in its hyphenated text form.
struct SearchCursor {
  std::string text;

  bool operator==(const SearchCursor&) const = default;
};

inline constexpr std::uint64_t kDefaultSearchCount = 5;

// Arguments of web_search. Refuses other keys.
struct SearchArgs {
  std::string query;
  std::uint64_t count = kDefaultSearchCount;
  std::optional<SearchCursor> cursor;

  bool operator==(const SearchArgs&) const = default;
};

// One page printed by the search process. Json error.
Result<BrowserResponse> read_browser_response(std::string_view text);

}  // namespace vlm::records

template <>
struct vlm::json::Enum<vlm::records::AvailabilityStatus> {
  static constexpr std::string_view names[] = {"available", "needs_configuration", "unavailable"};
};
template <>
struct vlm::json::Enum<vlm::records::WebSearchReason> {
  static constexpr std::string_view names[] = {"invalid_pagination", "query_rejected"};
};

template <>
struct vlm::json::Record<vlm::records::WebSearchHit> {
  using T = vlm::records::WebSearchHit;
  static constexpr std::string_view name = "WebSearchHit";
  static constexpr auto fields = std::tuple{field("title", &T::title), field("url", &T::url), field("snippet", &T::snippet)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::BingPosition> {
  using T = vlm::records::BingPosition;
  static constexpr std::string_view name = "BingPosition";
  static constexpr auto fields = std::tuple{field("first", &T::first), field("row_offset", &T::row_offset)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::BrowserResponse> {
  using T = vlm::records::BrowserResponse;
  static constexpr std::string_view name = "BrowserResponse";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("results", &T::results),
                                            field("truncated", &T::truncated), field("next", &T::next),
                                            field("reason", &T::reason)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Converted<vlm::records::SearchCursor> {
  using Repr = std::string;
  static std::expected<vlm::records::SearchCursor, std::string> from(Repr text);
  static Repr to(const vlm::records::SearchCursor& cursor) { return cursor.text; }
};

template <>
struct vlm::json::Record<vlm::records::SearchArgs> {
  using T = vlm::records::SearchArgs;
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{field("query", &T::query), field("count", &T::count).default_if_absent(),
                                            field("cursor", &T::cursor).default_if_absent()};
};
