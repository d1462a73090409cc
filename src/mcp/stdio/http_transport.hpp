// MCP over streamable HTTP, client side, as the stdio bridge needs it: each message is POSTed to
// the desktop endpoint with the bearer token over the MCP client's HTTP exchanges; replies arrive
// as a JSON body or an event stream and are handed to the receive callback one message at a time,
// as they came. Touches the network (loopback only).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error/app_error.hpp"
#include "mcp/stdio/proxy_target.hpp"

namespace vlm::mcp_stdio {

// What the transport reports to its owner, from its own threads.
struct TransportSink {
  // One JSON-RPC message from the desktop side, as one line of compact JSON.
  std::function<void(std::string)> message;
  // The desktop side ended the session; nothing more will arrive.
  std::function<void()> closed;
};

class HttpTransport {
 public:
  // The HTTP client is set up per request, so creating the transport does not fail; the
  // result keeps Other "Cannot initialize desktop MCP proxy" for callers that report it.
  static Result<std::unique_ptr<HttpTransport>> create(ProxyTarget target, TransportSink sink);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one message unchanged and returns once the desktop side has accepted it (its response
  // headers arrived with a success status). The response body keeps streaming into the sink on a
  // thread of the transport. Fails when the request could not be made or was refused.
  Status send(std::string message);

  // Aborts every transfer still running and waits for their threads.
  void cancel();

 private:
  struct Impl;
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#ifdef VLM_TEST_BUILD
// Test builds only: the read time-out of the transport's requests in place of 1,860 s; none
// restores it.
void set_read_timeout_for_tests(std::optional<std::chrono::milliseconds> limit);
#endif

}  // namespace vlm::mcp_stdio
