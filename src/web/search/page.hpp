// One page of a web search: hits gathered from consecutive runs of the search script until the
// wanted count, the page's byte allowance, the end of the results or the page deadline, every hit
// screened (public links only, texts redacted, one hit per address). The pager carries what a
// later page continues from. Blocking; holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/util/digest.hpp"
#include "records/web_search.hpp"
#include "web/search/script_runner.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::web_search {

enum class WebSearchPageEnd : std::uint8_t {
  MoreResults,
  BingExhausted,
  InvalidPagination,
  QueryRejected,
  BingUnavailable,
  NeedsConfiguration,
  PageTimeout,
};

inline constexpr std::chrono::seconds kPageDeadline{45};
inline constexpr std::size_t kPageByteBudget = 65536;
inline constexpr std::size_t kPageFrameBytes = 1024;
inline constexpr std::size_t kMaxHitUrlBytes = 2048;
inline constexpr std::size_t kMaxHitTitleBytes = 512;
inline constexpr std::size_t kMaxHitSnippetBytes = 1536;
// The script never answers more rows than it was asked for.
inline constexpr std::uint64_t kMaxScriptHits = kScriptRequestCount;
// Positions past this cannot travel through a JSON number unchanged.
inline constexpr std::uint64_t kMaxPositionValue = std::uint64_t{1} << 53;

// The wire name ("more_results") and the user text of an end.
std::string_view page_end_name(WebSearchPageEnd end);
std::string_view page_end_message(WebSearchPageEnd end);

struct WebSearchPager {
  std::optional<records::BingPosition> next = records::BingPosition{1, 0};
  std::deque<records::WebSearchHit> pending;  // screened, waiting for room in a page
  std::set<util::Sha256Digest> seen;          // addresses (before any "#") already returned
  bool page_read = false;
  bool page_altered = false;
  WebSearchPageEnd end = WebSearchPageEnd::BingExhausted;
};

struct WebSearchPage {
  std::vector<records::WebSearchHit> results;
  std::string provider = "bing";
  std::string message;
  bool truncated = false;
  bool untrusted = true;
  records::AvailabilityStatus status = records::AvailabilityStatus::Available;
  WebSearchPageEnd page_end = WebSearchPageEnd::BingExhausted;
  std::optional<records::SearchCursor> next_cursor;
};

// Whether the script's next position may follow the position it read.
bool accepts_next_position(const records::BingPosition& read, const records::BingPosition& next);

// The page for a query that passed the public query rules; the pager moves on in place.
// Only Cancelled is an error: every trouble of the script ends the page with its reason.
Result<WebSearchPage> search_web_page(const McpRuntime& runtime, std::string_view query, std::uint64_t count,
                                      WebSearchPager& pager, std::stop_token cancel);

#ifdef VLM_TEST_BUILD
// Shortens the page deadline so a test of a silent script does not wait for it.
void set_page_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline);
#endif

}  // namespace vlm::web_search
