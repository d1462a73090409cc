/*
 * Opens an authenticated MCP session to one fixed endpoint, calls a closed list of tools over it
 * and sends upload parts by plain HTTP PUT. A caller opens the session first and passes the
 * returned PublicationTransport to the later calls; it carries the key, cancel token, response
 * limit and client options they share. Tool answers pass through payload_of before the caller sees
 * them, and part addresses through resolve_upload_address before the key is attached to a request.
 * Cancellation keeps its own error, while transport and answer failures collapse into the
 * uncertain one.
 */
#include "mcp/plugin_publish_remote/transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_helpers/tool_helpers.hpp"
#include "core/url/url.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/request.hpp"
#include "mcp/client/session.hpp"
#include "mcp/client/stdio_transport.hpp"
#include "mcp/plugin_publish_remote/uncertain.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "web/download_tasks/version_order.hpp"

#ifdef VLM_TEST_BUILD
#include <atomic>

#include "web/sources/download_dns.hpp"
#endif

namespace vlm::plugin_publish {
namespace {

#ifdef VLM_TEST_BUILD
std::atomic<std::uint16_t> test_platform_port{0};
#endif

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 6> kAdmittedTools = {"create_upload", "start_upload",      "complete_upload",
                                                            "publish_work",  "get_upload_status", "list_works"};
constexpr std::string_view kClientName = "velmora";
constexpr std::string_view kClientVersion = "1.0.1";
// Room around a tool result for its JSON-RPC envelope in one reply.
constexpr std::uint64_t kEnvelopeAllowance = 65536;
// The pieces of an upload path split at '/'. The leading slash yields the empty first piece; the
// empty entries at kUploadIdPiece and kPartNumberPiece are placeholders checked as ids, not
// compared. "/api/v1/uploads/12/multipart/3" gives "", "api", "v1", "uploads", "12", "multipart",
// "3". The two indexes must move with this array.
constexpr std::array<std::string_view, 7> kUploadPathShape = {"", "api", "v1", "uploads", "", "multipart", ""};
constexpr std::size_t kUploadIdPiece = 4;
constexpr std::size_t kPartNumberPiece = 6;

// The options every request to the platform shares; test builds send the platform's fixed host
// to the loopback fake through the resolver seam.
http::ClientOptions platform_client_options() {
  http::ClientOptions options;
  options.connect_timeout = kPlatformConnectTimeout;
  options.total_timeout = kPlatformRequestTimeout;
  options.proxy = http::ProxyMode::Environment;
#ifdef VLM_TEST_BUILD
  if (auto endpoint = url::parse(mcp_presets::kMarrowickMcpUrl); endpoint && endpoint->port_or_default()) {
    sources::add_test_redirect(endpoint->hostname(), *endpoint->port_or_default(), options);
    if (const auto port = test_platform_port.load(); port != 0) {
      sources::add_test_loopback_redirect(endpoint->hostname(), *endpoint->port_or_default(), port, options);
    }
  }
#endif
  return options;
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The initialize request and the initialized notice, raced against the caller (first), the
// session's end and the deadline.
Status run_handshake(mcp::McpSessionShared& shared, std::stop_token cancel) {
  const nlohmann::json params = {{"protocolVersion", mcp::kMcpProtocolVersion},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto pending = shared.peer->start_request("initialize", params);
  const auto end = mcp::wait_for_reply(*pending, nullptr, cancel, shared.closed_token(), Clock::now() + kHandshakeDeadline);
  if (end != mcp::ReplyWait::Reply) {
    shared.peer->abandon(*pending);
    return fail(end == mcp::ReplyWait::Cancelled ? AppError::cancelled() : platform_request_uncertain_error());
  }
  std::string version;
  {
    // The outcome is read under the request's mutex and `result` refers into it, so the version is
    // copied out and the lock released before anything more is sent.
    std::lock_guard lock(pending->mutex());
    const mcp::RequestOutcome& outcome = *pending->outcome();
    if (outcome.kind != mcp::RequestOutcome::Kind::Result) return fail(platform_request_uncertain_error());
    const nlohmann::json& result = *outcome.value;
    // contains() must come before operator[]: on a const json a missing key is undefined
    // behaviour, not an exception.
    if (!result.is_object() || !result.contains("protocolVersion") || !result["protocolVersion"].is_string()) {
      return fail(platform_request_uncertain_error());
    }
    version = result["protocolVersion"].get<std::string>();
  }
  // Set before the initialized notice, so the agreed version is in place when the notice and later
  // requests go out.
  shared.http->set_protocol_version(std::move(version));
  if (auto sent = shared.peer->notify("notifications/initialized", nullptr); !sent) {
    return fail(platform_request_uncertain_error());
  }
  return {};
}

// An empty key counts as not found without a search, since empty text is contained in every
// string.
bool carries_key(const nlohmann::json& value, std::string_view key) {
  return !key.empty() && download_tasks::json_contains_text(value, key);
}

// The checks of a tools/call result and the payload taken from it.
Result<nlohmann::json> payload_of(const nlohmann::json& result, std::string_view key, std::uint64_t limit) {
  if (!result.is_object()) return fail(platform_request_uncertain_error());
  if (compact(result).size() > kMaxToolResultBytes) return fail(platform_request_uncertain_error());
  if (carries_key(result, key)) return fail(platform_request_uncertain_error());
  // Only a boolean true marks the call failed; another value there passes.
  if (const auto error = result.find("isError"); error != result.end() && error->is_boolean() && error->get<bool>()) {
    return fail(platform_request_uncertain_error());
  }
  nlohmann::json payload;
  if (const auto structured = result.find("structuredContent"); structured != result.end()) {
    payload = *structured;
  } else {
    const auto text = agent::single_text_content(result);
    if (!text) return fail(platform_request_uncertain_error());
    // Parsing without exceptions turns malformed text into a discarded value, which the next check
    // rejects.
    payload = nlohmann::json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) return fail(platform_request_uncertain_error());
  }
  if (carries_key(payload, key) || compact(payload).size() > limit) return fail(platform_request_uncertain_error());
  return payload;
}

}  // namespace

Result<http::ClientOptions> build_upload_http_client() { return platform_client_options(); }

Result<PublicationTransport> open_platform_publication_session(const credentials::SecretService& secrets,
                                                               std::stop_token cancel, std::uint64_t response_limit) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  auto stored = secrets.get_secret(download_tasks::kPlatformApiKeyRef);
  // Two layers are told apart: a failed Result means the store could not be read, while an empty
  // optional inside a good Result means no key is stored.
  if (!stored) return fail(AppError::other(std::string(kCredentialsUnreadableText)));
  if (!*stored || !download_tasks::is_usable_platform_api_key(**stored))
    return fail(AppError::denied(std::string(kMissingApiKeyText)));

  auto upload_client = build_upload_http_client();
  if (!upload_client) return fail(platform_request_uncertain_error());

  // The budget of one event covers the larger of both limits, so a result within
  // kMaxToolResultBytes can arrive whole and be judged by payload_of even when the caller's limit
  // is small. With a limit of 1048576 this is 1048576 + 65536 = 1114112 bytes.
  const std::uint64_t largest_event = std::max<std::uint64_t>(response_limit, kMaxToolResultBytes) + kEnvelopeAllowance;
  auto shared = std::make_shared<mcp::McpSessionShared>();
  // The guard is tied to this session's closed state, so it is made after `shared` and before the
  // transport that takes it.
  shared->guard = mcp::new_frame_budget_guard(std::string(mcp::kSseFrameLabel), largest_event, shared->child_slot.closed);
  mcp::HttpEndpoint endpoint;
  endpoint.name = "Marrowick";
  endpoint.url = std::string(mcp_presets::kMarrowickMcpUrl);
  // Sent as a sensitive header: never written to a log line or an error text.
  endpoint.authorization = "Bearer " + **stored;
  endpoint.options = platform_client_options();
  endpoint.max_event_bytes = largest_event;
  shared->http = mcp::StreamableHttpTransport::start(std::move(endpoint), shared->guard, shared->peer);
  if (!shared->http) return fail(platform_request_uncertain_error());
  shared->http->stop_when(shared->closed_token());

  // Needs shared->http and shared->peer, so it runs after the transport has started. No
  // PublicationTransport is handed out until the handshake is done.
  if (auto handshake = run_handshake(*shared, cancel); !handshake) return fail(std::move(handshake.error()));
  // The key is moved out last, after the endpoint took its copy. The transport keeps it for the
  // header of part uploads and for finding it in tool answers.
  return PublicationTransport{.session = std::move(shared),
                              .api_key = std::move(**stored),
                              .response_limit = response_limit,
                              .cancel = cancel,
                              .upload_client = std::move(*upload_client)};
}

Result<nlohmann::json> invoke_publication_tool(PublicationTransport& transport, std::string_view tool,
                                               const nlohmann::json& arguments) {
  if (std::ranges::find(kAdmittedTools, tool) == kAdmittedTools.end()) {
    return fail(AppError::denied(std::string(kToolNotAdmittedText)));
  }
  std::string text;
  try {
    // Strict dump, unlike compact(): arguments with invalid UTF-8 throw here and come back as a
    // JSON error before anything is sent. The text serves only to measure the size.
    text = arguments.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::json(e.what()));
  }
  // Nothing was sent for these two, but a caller treats them like every uncertain request.
  if (text.size() > kMaxToolArgumentBytes || !arguments.is_object()) return fail(platform_request_uncertain_error());

  nlohmann::json params = {{"name", tool}, {"arguments", arguments}};
  auto result = mcp::run_session_request(*transport.session, transport.cancel,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kToolCallDeadline),
                                         "tools/call", std::move(params));
  if (!result) return fail(uncertain_unless_cancelled(result.error()));
  return payload_of(*result, transport.api_key, transport.response_limit);
}

Status put_upload_part(PublicationTransport& transport, std::string_view upload_path, std::string_view bytes) {
  // The address is settled before the request exists, so a refused path never gets a request
  // carrying the key.
  auto address = resolve_upload_address(upload_path);
  if (!address) return fail(std::move(address.error()));
  if (transport.cancel.stop_requested()) return fail(AppError::cancelled());

  http::Request request;
  request.method = "PUT";
  request.url = std::move(*address);
  request.headers.add("Authorization", "Bearer " + transport.api_key, /*sensitive=*/true);
  request.headers.add("Content-Type", "application/octet-stream");
  request.headers.add("Content-Length", std::to_string(bytes.size()));
  request.body = std::string(bytes);
  http::ResponseHandler handler;
  handler.on_head = [](const http::ResponseHead&) -> Status { return {}; };
  handler.on_body = [](std::string_view) -> Status { return {}; };
  auto done = http::perform(transport.upload_client, request, handler, transport.cancel);
  // Checked before the transfer's own result, because a transfer broken off by cancellation would
  // otherwise be reported as uncertain.
  if (transport.cancel.stop_requested()) return fail(AppError::cancelled());
  if (!done) return fail(platform_request_uncertain_error());
  // A redirect answer such as 302 is a failure here too.
  if (done->status < 200 || done->status > 299) return fail(platform_request_uncertain_error());
  return {};
}

// Parses the number, then compares its printed form with the input. "007" parses to 7 but prints
// as "7", so it is refused; "12a" stops before the end, "9223372036854775808" overflows, and empty
// text or "+7" does not parse at all.
bool is_canonical_positive_id(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return false;
  return std::to_string(value) == text;
}

Result<std::string> resolve_upload_address(std::string_view upload_path) {
  std::vector<std::string_view> pieces;
  // Empty pieces are kept, so a doubled or trailing slash changes the count:
  // "/api/v1/uploads/12/multipart/3/" has eight pieces and is refused. Dot segments and percent
  // escapes fail the literal comparison below, before the URL parser could normalise them.
  for (std::size_t start = 0;;) {
    const std::size_t slash = upload_path.find('/', start);
    pieces.push_back(upload_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The count is compared first, which keeps the index within kUploadPathShape in the loop.
  bool shaped = pieces.size() == kUploadPathShape.size();
  for (std::size_t i = 0; shaped && i < pieces.size(); ++i) {
    if (i == kUploadIdPiece || i == kPartNumberPiece) {
      shaped = is_canonical_positive_id(pieces[i]);
    } else {
      shaped = pieces[i] == kUploadPathShape[i];
    }
  }
  if (!shaped) return fail(AppError::denied(std::string(kUploadPathRefusedText)));

  const auto endpoint = url::parse(mcp_presets::kMarrowickMcpUrl);
  if (!endpoint) return fail(platform_request_uncertain_error());
  const auto resolved = url::parse(upload_path, &*endpoint);
  if (!resolved) return fail(platform_request_uncertain_error());
  // '?' or '#' in the input already fails the piece checks above; this holds the parsed result to
  // the same rule and compares its origin with the endpoint's.
  if (resolved->origin() != endpoint->origin() || resolved->query() || resolved->fragment()) {
    return fail(AppError::denied(std::string(kCrossOriginUploadText)));
  }
  return resolved->href();
}

#ifdef VLM_TEST_BUILD
// Takes effect for client options built afterwards, since platform_client_options reads the port
// on each call.
void set_test_platform_port(std::uint16_t port) { test_platform_port.store(port); }
#endif

}  // namespace vlm::plugin_publish
