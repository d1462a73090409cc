/*
 * Sends one source request and turns its reply into JSON or a fixed error. The request is
 * validated, looked up in the reply cache, made to wait for its origin's slot, transferred under
 * head and body handlers, decoded, and stored if it may be cached. Cache and pacing live in the
 * shared SourceHttpState, and the head handler reports throttling back to the origin's pacer. The
 * address check at the end stands apart from sending and makes no request.
 */
#include "web/sources/source_client.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/url/ip_address.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/json_text_scan.hpp"
#include "core/util/program_stop.hpp"
#include "web/sources/download_dns.hpp"
#include "web/sources/http_cache.hpp"

namespace vlm::sources {
namespace {

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

// A line break or NUL could end the header early and let the rest be read as something else, and a
// colon in the name would shift the border between name and value. An empty value is allowed.
bool header_is_sendable(const http::Header& h) {
  if (h.name.empty()) return false;
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return std::ranges::none_of(h.name, bad) && std::ranges::none_of(h.value, bad) && h.name.find(':') == std::string::npos;
}

// The deepest nesting of arrays and objects, strings skipped.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  util::for_each_char_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{') {
      // For [[1],{"a":[2]}] the depth goes 1, 2, 1, 2, 3, so the result is 3. Unmatched closers do
      // not take the unsigned count below zero; judging the syntax is left to the parser.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  });
  return deepest;
}

}  // namespace

Result<SourceHttpClient> build_source_http_client() {
  SourceHttpClient client;
  client.options.user_agent = http::kUserAgent;
  client.options.total_timeout = kSourceRequestTimeout;
  client.options.proxy = http::ProxyMode::Environment;
  return client;
}

void apply_source_auth_headers(std::string_view source_id, const SourceKey& key, http::Request& request) {
  // A missing or invalid key is no error here: the request simply goes out without key headers.
  if (key.kind != SourceKeyKind::Configured) return;
  if (source_id == "oruvo") {
    request.headers.add("Authorization", key.value, true);
  } else if (source_id == "nexus") {
    request.headers.add("apikey", key.value, true);
    request.headers.add("Application-Name", "Velmora");
    request.headers.add("Application-Version", "1.0.1");
  } else if (source_id == "curseforge") {
    request.headers.add("x-api-key", key.value, true);
  }
}

SourceRequest apply_source_request_headers(const SourceHttpClient& client, std::string_view source_id, const SourceKey& key,
                                           std::string url) {
  SourceRequest out;
  // Only a pointer is kept, so the client must outlive the returned request.
  out.client = &client;
  out.request.url = std::move(url);
  apply_source_auth_headers(source_id, key, out.request);
  return out;
}

AppError source_error_for_status(long status) {
  if (status == 401 || status == 403) return AppError::denied(std::string(kAccessDeniedText));
  if (status == 404) return AppError::not_found(std::string(kNotFoundText));
  if (status == 429) return other(kTooManyRequestsText);
  return AppError::other(std::string(kStatusTextPrefix) + std::to_string(status));
}

std::optional<nlohmann::json> decode_source_body(std::string_view body) {
  // Depth is measured on the raw text, so an overly nested body is refused before a value tree is
  // built.
  if (json_depth(body) > kMaxSourceJsonDepth) return std::nullopt;
  // The last argument turns exceptions off; a syntax error then shows as a discarded value.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<nlohmann::json> send_source_request(const SourceRequest& source_request, std::stop_token stop) {
  const http::Request& request = source_request.request;
  const auto parsed = url::parse(request.url);
  if (!source_request.client || !parsed || !std::ranges::all_of(request.headers.entries(), header_is_sendable)) {
    return fail(AppError::invalid(std::string(kBadRequestText)));
  }
  auto& state = SourceHttpState::instance();
  const auto key = source_cache_key(request);
  // A request without a cache key is neither looked up nor stored. A hit returns before the pacing
  // below and so uses no request slot.
  if (key) {
    if (auto body = state.lookup_cached_reply(*key)) {
      auto value = decode_source_body(**body);
      if (!value) return fail(other(kNotJsonText));
      return std::move(*value);
    }
  }
  auto pacer = state.origin_pacer_for_url(*parsed);
  if (!pacer) return fail(pacer.error());
  // A wait for the origin's turn (a cool-down after a 429 may be long) ends at the program's stop
  // too; the request itself obeys it in the HTTP client.
  const util::JobStop waiting(stop);
  auto slot = state.acquire_request_slot(*pacer, Clock::now() + state.limits().acquire_timeout, waiting.token());
  if (!slot) return fail(slot.error());

  std::optional<Clock::duration> ttl;
  Clock::time_point head_at;
  std::string body;
  http::ResponseHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) -> Status {
    // The pacer must learn of the throttling before the status check returns. A 503 also slows the
    // origin, though the caller sees only the general status text. Redirects fall outside 200 to
    // 299 and end as errors too.
    if (head.status == 429 || head.status == 503) register_throttle(**pacer, head.headers);
    if (head.status >= 200 && head.status <= 299) clear_throttle(**pacer);
    if (head.status < 200 || head.status > 299) return fail(source_error_for_status(head.status));
    if (key) ttl = response_cache_ttl(head.headers, state.limits().max_ttl);
    head_at = Clock::now();
    if (head.content_length && *head.content_length > kMaxSourceReplyBytes) return fail(other(kTooLargeText));
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    // The declared length may be absent, so the bytes received are counted as well. The test
    // precedes the append, which keeps the buffer within the limit.
    if (body.size() + chunk.size() > kMaxSourceReplyBytes) return fail(other(kTooLargeText));
    body.append(chunk);
    return {};
  };
  const http::ClientOptions* options = &source_request.client->options;
#ifdef VLM_TEST_BUILD
  // Tests send the sites' fixed host names to their loopback fakes.
  http::ClientOptions redirected = *options;
  if (auto port = parsed->port_or_default()) {
    add_test_redirect(parsed->hostname(), *port, redirected);
  }
  options = &redirected;
#endif
  auto done = http::perform(*options, request, handler, stop);
  if (!done) {
    const auto& e = done.error();
    // Tested first, so that a refusal's own error is not replaced by a general transport text.
    if (e.failure == http::TransferFailure::Refused && e.refusal) return fail(*e.refusal);
    if (e.failure == http::TransferFailure::Cancelled) return fail(AppError::cancelled());
    // A timeout counts as a transport failure even when it strikes after the head has arrived.
    if (e.head_received && e.failure != http::TransferFailure::Connect && e.failure != http::TransferFailure::Timeout) {
      return fail(other(kInterruptedText));
    }
    return fail(other(kTransportText));
  }
  auto value = decode_source_body(body);
  if (!value) return fail(other(kNotJsonText));
  // Reached only after decoding succeeded, so a body that is not JSON does not enter the cache.
  if (key && ttl) {
    const auto spent = Clock::now() - head_at;
    // The lifetime runs from the arrival of the head: with 60 s granted and 4 s spent on the body,
    // 56 s remain. A body slower than its lifetime gives zero, not a negative time.
    const auto left = *ttl > spent ? *ttl - spent : Clock::duration::zero();
    state.store_cached_reply(*key, std::make_shared<const std::string>(std::move(body)), left);
  }
  return std::move(*value);
}

Result<url::Url> check_source_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return fail(AppError::invalid(std::string(kInvalidUrlText)));
  if (u->scheme() != "https" || u->has_credentials() || u->fragment() || !u->host() || u->hostname().empty()) {
    return fail(AppError::invalid(std::string(kHttpsOnlyText)));
  }
  // Brackets and trailing dots are removed from this copy so that "localhost." meets the same
  // tests as "localhost" and an IPv6 literal can be parsed. The returned URL keeps its own host
  // text.
  std::string host = u->hostname();
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();
  while (host.ends_with('.')) host.pop_back();
  const std::string lowered = util::ascii_lowercase(host);
  const auto refuse = [] { return fail(AppError::denied(std::string(kNonPublicUrlText))); };
  if (lowered == "localhost" || lowered.ends_with(".localhost") || lowered.ends_with(".local")) return refuse();
  // Refuses single-label names such as "intranet"; the colon test lets IPv6 literals through to
  // the next check.
  if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return refuse();
  // Only literal addresses are judged here; a host name is not resolved.
  if (auto ip = url::parse_ip_literal(host); ip && !url::is_public_ip(*ip)) return refuse();
  return std::move(*u);
}

}  // namespace vlm::sources
