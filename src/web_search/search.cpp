/*
 * Runs a query through a configured runner and turns a browser response into an outcome with a
 * message. Refused queries and cancellation come back as errors, whereas a missing service is a
 * normal outcome whose status says so.
 */
#include "web_search/search.hpp"

#include "web_search/public_query.hpp"

namespace vlm::web_search {

Result<WebSearchOutcome> search_web(const WebSearchService* service, std::string_view query, std::uint64_t count,
                                    std::stop_token cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  // Comes before the service test, so a bad query fails even when nothing is configured, and the
  // runner gets only checked queries.
  if (auto checked = validate_public_search_query(query, count); !checked) return fail(checked.error());
  if (service == nullptr || !service->runner || !*service->runner) {
    return WebSearchOutcome{records::AvailabilityStatus::NeedsConfiguration, std::string(kNeedsConfigurationText), {}};
  }
  return (*service->runner)(query, count, cancel);
}

WebSearchOutcome outcome_of_browser_response(const records::BrowserResponse& response) {
  using records::AvailabilityStatus;
  WebSearchOutcome outcome;
  outcome.status = response.status;
  switch (response.status) {
    case AvailabilityStatus::NeedsConfiguration:
      outcome.message = kNeedsConfigurationText;
      return outcome;
    case AvailabilityStatus::Unavailable:
      outcome.message = response.reason == records::WebSearchReason::QueryRejected ? kQueryRejectedText
                                                                                    : kUnavailableText;
      return outcome;
    case AvailabilityStatus::Available:
      break;
  }
  outcome.hits = response.results;
  // A reason given with an available status does not discard the hits; it only changes the
  // message.
  if (response.reason) {
    outcome.message = kInvalidPaginationText;
  } else {
    outcome.message = response.next ? kMoreResultsText : kExhaustedText;
  }
  return outcome;
}

}  // namespace vlm::web_search
