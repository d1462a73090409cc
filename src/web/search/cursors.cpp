/*
 * Lets a web search go on in a later call by parking its pager under a one-time cursor.
 * search_web_with_cursor takes the pager out, or starts a new one, runs a page with it and stores
 * it again under a new cursor if more can follow. The page runs between take and store, so the
 * registry lock is not held meanwhile.
 */
#include "core/util/program_stop.hpp"
#include "web/search/cursors.hpp"

#include <algorithm>

#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"
#include "web/search/public_query.hpp"

namespace vlm::web_search {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

util::Sha256Digest web_search_query_digest(std::string_view query) { return util::sha256(util::trim_white_space(query)); }

void WebSearchCursors::drop_expired(Clock::time_point now) {
  // An entry exactly kCursorLifetime old is already expired.
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.stored >= kCursorLifetime; });
}

records::SearchCursor WebSearchCursors::store(const util::Sha256Digest& query, WebSearchPager pager) {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  drop_expired(now);
  // Making room before the insert keeps the map at kMaxStoredCursors entries or fewer.
  if (entries_.size() >= kMaxStoredCursors) {
    const auto oldest = std::ranges::min_element(
        entries_, [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; });
    entries_.erase(oldest);
  }
  std::string cursor = util::new_uuid_v4();
  entries_.insert_or_assign(cursor, Entry{std::move(pager), now, query});
  return records::SearchCursor{std::move(cursor)};
}

Result<WebSearchPager> WebSearchCursors::take(const records::SearchCursor& cursor, const util::Sha256Digest& query) {
  const std::lock_guard lock(mutex_);
  drop_expired(Clock::now());
  auto found = entries_.find(cursor.text);
  if (found == entries_.end() || found->second.query != query) {
    return fail(AppError::not_found(std::string(kCursorRefusedText)));
  }
  WebSearchPager pager = std::move(found->second.pager);
  // Found and erased under one lock, so two calls with the same cursor cannot both get the pager.
  entries_.erase(found);
  return pager;
}

#ifdef VLM_TEST_BUILD
void WebSearchCursors::age_for_tests(Clock::duration by) {
  const std::lock_guard lock(mutex_);
  for (auto& [cursor, entry] : entries_) entry.stored -= by;
}
#endif

Result<WebSearchPage> search_web_with_cursor(const McpRuntime& runtime, WebSearchCursors& cursors, std::string_view query,
                                             std::uint64_t count, const std::optional<records::SearchCursor>& cursor,
                                             std::stop_token cancel) {
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());
  // Checked before take, so a refused query does not use up the cursor.
  if (auto checked = validate_public_search_query(query, count); !checked) return fail(checked.error());
  const auto digest = web_search_query_digest(query);
  WebSearchPager pager;
  if (cursor) {
    auto taken = cursors.take(*cursor, digest);
    if (!taken) return fail(std::move(taken.error()));
    pager = std::move(*taken);
  }
  auto page = search_web_page(runtime, query, count, pager, cancel);
  if (!page) return fail(std::move(page.error()));
  // A new pager already has a next position, so page_read is needed too: without it, a search
  // whose first run failed would offer a cursor. Hits still pending are reason enough by
  // themselves.
  if (!pager.pending.empty() || (pager.page_read && pager.next)) {
    page->next_cursor = cursors.store(digest, std::move(pager));
  }
  return page;
}

}  // namespace vlm::web_search
