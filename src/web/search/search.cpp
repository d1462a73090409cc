/*
 * Puts the query rules in front of whichever runner is registered, and supplies the runner that
 * reads one page through the browser script.
 */
#include "web/search/search.hpp"

#include "web/search/page.hpp"
#include "web/search/public_query.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::web_search {

Result<WebSearchOutcome> search_web(const WebSearchService* service, std::string_view query, std::uint64_t count,
                                    std::stop_token cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  // Comes before the look at the service, so a bad query is refused even when no search is
  // configured.
  if (auto checked = validate_public_search_query(query, count); !checked) return fail(checked.error());
  // Covers no service, no runner pointer and an empty function, which would throw when called.
  if (service == nullptr || !service->runner || !*service->runner) {
    return WebSearchOutcome{records::AvailabilityStatus::NeedsConfiguration, std::string(kNeedsConfigurationText), {}};
  }
  return (*service->runner)(query, count, cancel);
}

SearchWebRunner browser_search_runner(std::shared_ptr<const McpRuntime> runtime) {
  // The closure shares ownership, so the runtime lives as long as any copy of the runner.
  return [runtime = std::move(runtime)](std::string_view query, std::uint64_t count,
                                        std::stop_token cancel) -> Result<WebSearchOutcome> {
    WebSearchPager pager;
    auto page = search_web_page(*runtime, query, count, pager, cancel);
    if (!page) return fail(std::move(page.error()));
    return WebSearchOutcome{page->status, std::move(page->message), std::move(page->results)};
  };
}

}  // namespace vlm::web_search
