// What a test of the HTTP client keeps of one reply: its head, its body, and how often the caller
// was handed a head (once, for any reply).
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "web/http/client.hpp"

namespace vlm::http {

struct CollectedReply {
  ResponseHead head;
  std::string body;
  int heads_seen = 0;
};

inline std::expected<CollectedReply, TransferError> collect_reply(const ClientOptions& options, const Request& request,
                                                                  std::stop_token stop = {}) {
  CollectedReply out;
  ResponseHandler handler;
  handler.on_head = [&](const ResponseHead& head) -> Status {
    ++out.heads_seen;
    out.head = head;
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    out.body.append(chunk);
    return {};
  };
  auto done = perform(options, request, handler, stop);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace vlm::http
