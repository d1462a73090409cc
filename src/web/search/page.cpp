/*
 * Builds one page of search results by alternating between two steps: moving hits from the pager's
 * pending queue into the page, and running the search script for more once that queue is empty.
 * take_output screens each answer into the queue and records where the next run starts or why
 * there is none. end_page then turns the reason for stopping into status, message and truncation
 * flag. The pager outlives the page, so leftover hits, seen addresses and the next position carry
 * over to a later one.
 */
#include "core/util/program_stop.hpp"
#include "web/search/page.hpp"

#include <atomic>
#include <utility>

#include "core/json/record.hpp"
#include "web/search/script_runner.hpp"
#include "web/search/search.hpp"
#include "web/search/web_text.hpp"

namespace vlm::web_search {

namespace {

using Clock = std::chrono::steady_clock;
using records::AvailabilityStatus;

// Zero means that kPageDeadline applies.
std::atomic<std::int64_t> page_deadline_for_tests_ms{0};

Clock::duration page_deadline() {
  const auto ms = page_deadline_for_tests_ms.load();
  return ms > 0 ? Clock::duration(std::chrono::milliseconds(ms)) : Clock::duration(kPageDeadline);
}

// The key under which a hit counts as seen: its address without the fragment.
util::Sha256Digest hit_key(std::string_view url) { return util::sha256(url.substr(0, url.find('#'))); }

// A page with hits is Available whatever ended it; the reason then shows only in page_end, the
// message and truncated. Without hits, the reason decides the status.
WebSearchPage end_page(WebSearchPage page, const WebSearchPager& pager, WebSearchPageEnd end) {
  page.message = page_end_message(end);
  page.page_end = end;
  if (!page.results.empty()) {
    page.status = AvailabilityStatus::Available;
    if (end != WebSearchPageEnd::BingExhausted) page.truncated = true;
    return page;
  }
  if (end == WebSearchPageEnd::BingExhausted) {
    page.status = AvailabilityStatus::Available;
    return page;
  }
  // page_read belongs to the pager, so an answer read for an earlier page of the same search
  // counts here too.
  if (pager.page_read) page.truncated = true;
  switch (end) {
    case WebSearchPageEnd::MoreResults: page.status = AvailabilityStatus::Available; break;
    case WebSearchPageEnd::NeedsConfiguration: page.status = AvailabilityStatus::NeedsConfiguration; break;
    default: page.status = AvailabilityStatus::Unavailable; break;
  }
  return page;
}

// Takes the continuation and the screened hits of an answer read at `read`; an answer that
// ends the page gives its end.
std::optional<WebSearchPageEnd> take_output(records::BrowserResponse output, const records::BingPosition& read,
                                            WebSearchPager& pager, WebSearchPage& page) {
  switch (output.status) {
    case AvailabilityStatus::NeedsConfiguration: return WebSearchPageEnd::NeedsConfiguration;
    case AvailabilityStatus::Unavailable:
      if (output.reason == records::WebSearchReason::QueryRejected) {
        // Clearing the position stops the search for good, as no cursor is then offered. The other
        // failures leave it in place, so a later page can try the same position again.
        pager.next.reset();
        return WebSearchPageEnd::QueryRejected;
      }
      return WebSearchPageEnd::BingUnavailable;
    case AvailabilityStatus::Available: break;
  }
  // Tested before the pager is touched, so an oversized answer leaves the position as it was.
  if (output.results.size() > kMaxScriptHits) return WebSearchPageEnd::BingUnavailable;
  pager.page_read = true;
  pager.page_altered = output.truncated;

  if (output.next && !output.reason && accepts_next_position(read, *output.next)) {
    pager.next = *output.next;
    pager.end = WebSearchPageEnd::MoreResults;
  } else {
    pager.next.reset();
    // Kept in the pager because it is reported only after the pending hits have run out, possibly
    // pages later. A position that was refused, or a reason given with the answer, makes it
    // InvalidPagination; neither means the results are exhausted.
    pager.end = (output.next || output.reason) ? WebSearchPageEnd::InvalidPagination : WebSearchPageEnd::BingExhausted;
  }

  for (auto& hit : output.results) {
    if (hit.url.size() > kMaxHitUrlBytes) {
      page.truncated = true;
      continue;
    }
    auto url = validate_web_archive_url(hit.url);
    if (!url) {
      page.truncated = true;
      continue;
    }
    std::string normalised = url->href();
    // Measured again because normalising can lengthen an address, for example by percent-encoding.
    if (normalised.size() > kMaxHitUrlBytes) {
      page.truncated = true;
      continue;
    }
    std::string title = redact_stored_text(hit.title, kMaxHitTitleBytes);
    std::string snippet = redact_stored_text(hit.snippet, kMaxHitSnippetBytes);
    // Noted on the pager, not the page, since these hits may be handed out by a later page, which
    // must then be marked truncated as well.
    if (title != hit.title || snippet != hit.snippet) pager.page_altered = true;
    if (title.empty()) continue;
    pager.pending.push_back({std::move(title), std::move(normalised), std::move(snippet)});
  }
  return std::nullopt;
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_page_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline) {
  page_deadline_for_tests_ms.store(deadline ? deadline->count() : 0);
}
#endif

std::string_view page_end_name(WebSearchPageEnd end) {
  switch (end) {
    case WebSearchPageEnd::MoreResults: return "more_results";
    case WebSearchPageEnd::BingExhausted: return "bing_exhausted";
    case WebSearchPageEnd::InvalidPagination: return "invalid_pagination";
    case WebSearchPageEnd::QueryRejected: return "query_rejected";
    case WebSearchPageEnd::BingUnavailable: return "bing_unavailable";
    case WebSearchPageEnd::NeedsConfiguration: return "needs_configuration";
    case WebSearchPageEnd::PageTimeout: return "page_timeout";
  }
  return "bing_unavailable";
}

std::string_view page_end_message(WebSearchPageEnd end) {
  switch (end) {
    case WebSearchPageEnd::MoreResults: return kMoreResultsText;
    case WebSearchPageEnd::BingExhausted: return kExhaustedText;
    case WebSearchPageEnd::InvalidPagination: return kInvalidPaginationText;
    case WebSearchPageEnd::QueryRejected: return kQueryRejectedText;
    case WebSearchPageEnd::BingUnavailable: return kUnavailableText;
    case WebSearchPageEnd::NeedsConfiguration: return kNeedsConfigurationText;
    case WebSearchPageEnd::PageTimeout: return kPageTimeoutText;
  }
  return kUnavailableText;
}

// An accepted position lies strictly ahead of the one read, so the search cannot loop. After {1,
// 0}, {11, 0} passes, while {11, 3} fails for its row offset and {1, 0} for not moving. Within the
// same first, the offset may advance by at most kMaxScriptHits.
bool accepts_next_position(const records::BingPosition& read, const records::BingPosition& next) {
  if (next.first >= kMaxPositionValue || next.row_offset >= kMaxPositionValue) return false;
  if (next.first > read.first) return next.row_offset == 0;
  if (next.first != read.first || next.row_offset <= read.row_offset) return false;
  return next.row_offset - read.row_offset <= kMaxScriptHits;
}

Result<WebSearchPage> search_web_page(const McpRuntime& runtime, std::string_view query, std::uint64_t count,
                                      WebSearchPager& pager, std::stop_token cancel) {
  WebSearchPage page;
  // The page's own fields are allowed for in advance, which leaves 65536 - 1024 = 64512 bytes for
  // hits.
  std::size_t used = kPageFrameBytes;
  const auto deadline = Clock::now() + page_deadline();
  for (;;) {
    if (cancel.stop_requested()) return fail(AppError::cancelled());
    if (!pager.pending.empty()) {
      const records::WebSearchHit& hit = pager.pending.front();
      const auto key = hit_key(hit.url);
      // Repeats are dropped before the room check, so a queue holding nothing else does not end
      // the page as MoreResults.
      if (pager.seen.contains(key)) {
        pager.pending.pop_front();
        continue;
      }
      const std::size_t size = json::write(hit).size();
      // With 65000 bytes used, a hit of 535 bytes just fits (65000 + 535 + 1 = 65536) and one of
      // 536 does not. The hit that does not fit stays at the front of the queue for the next page.
      if (page.results.size() >= count || used + size + 1 > kPageByteBudget) {
        return end_page(std::move(page), pager, WebSearchPageEnd::MoreResults);
      }
      used += size + 1;
      pager.seen.insert(key);
      page.results.push_back(std::move(pager.pending.front()));
      pager.pending.pop_front();
      if (pager.page_altered) page.truncated = true;
      continue;
    }
    // Reached only with an empty queue, so the stored end is not reported while hits are still
    // waiting.
    if (!pager.next) return end_page(std::move(page), pager, pager.end);
    // Copied because take_output overwrites pager.next and needs the position that was read to
    // compare against.
    const records::BingPosition position = *pager.next;
    if (page.results.size() >= count) return end_page(std::move(page), pager, WebSearchPageEnd::MoreResults);
    // Checked only before a run, so hits already screened are still handed out after the deadline.
    if (Clock::now() >= deadline) return end_page(std::move(page), pager, WebSearchPageEnd::PageTimeout);

    auto output = run_bing_search_script(runtime, query, position, cancel, deadline);
    // A run the program's end cut short is no page that timed out.
    if (util::job_stopping(cancel)) return fail(AppError::cancelled());
    if (!output) {
      // The deadline stops a run the way a cancellation does.
      if (output.error().kind() == ErrorKind::Cancelled) {
        // pager.next is unchanged here, so a later page repeats this position.
        return end_page(std::move(page), pager, WebSearchPageEnd::PageTimeout);
      }
      return end_page(std::move(page), pager, WebSearchPageEnd::BingUnavailable);
    }
    // Without an end, the loop goes round again to hand out the new hits, or to run the next
    // position if screening left none.
    if (auto end = take_output(std::move(*output), position, pager, page)) return end_page(std::move(page), pager, *end);
  }
}

}  // namespace vlm::web_search
