// Continuation of web searches across calls: a pager is kept for 15 minutes under a random cursor
// bound to its query, and a cursor works once. The registry is guarded by its own mutex, held only
// for the map operations (never across a script run). Memory only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/util/digest.hpp"
#include "web/search/page.hpp"

namespace vlm::web_search {

inline constexpr std::chrono::seconds kCursorLifetime{900};
inline constexpr std::size_t kMaxStoredCursors = 16;
inline constexpr std::string_view kCursorRefusedText = "搜索游标已结束、过期或不属于此搜索词，请重新搜索";

// SHA-256 of the query without its leading and trailing white space.
util::Sha256Digest web_search_query_digest(std::string_view query);

class WebSearchCursors {
 public:
  // Stores the pager under a new cursor; expired entries go first, then the oldest one when the
  // registry is full.
  records::SearchCursor store(const util::Sha256Digest& query, WebSearchPager pager);
  // The stored pager, removed from the registry; NotFound when the cursor is unknown, expired or
  // belongs to another query (it then stays usable with its own query).
  Result<WebSearchPager> take(const records::SearchCursor& cursor, const util::Sha256Digest& query);

#ifdef VLM_TEST_BUILD
  // Moves every stored entry back in time, as if that much had passed.
  void age_for_tests(std::chrono::steady_clock::duration by);
#endif

 private:
  struct Entry {
    WebSearchPager pager;
    std::chrono::steady_clock::time_point stored;
    util::Sha256Digest query;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// A fresh search, or the continuation of the one behind `cursor`. The page's next_cursor is set
// when the search can go on. The query rules' refusal, the cursor's NotFound and Cancelled are
// errors; everything else is a page.
Result<WebSearchPage> search_web_with_cursor(const McpRuntime& runtime, WebSearchCursors& cursors, std::string_view query,
                                             std::uint64_t count, const std::optional<records::SearchCursor>& cursor,
                                             std::stop_token cancel);

}  // namespace vlm::web_search
