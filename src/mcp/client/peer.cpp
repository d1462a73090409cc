/*
 * Matches JSON-RPC replies to waiting callers. start_request files a PendingReply in pending_
 * under a fresh id, and whichever of receive, fail_request, transport_ended or abandon takes that
 * entry out first settles the request. McpPeer's mutex_ guards the map, the id counter, the sender
 * and the ended flag, and is released before a sender runs, so a transport may call back into the
 * peer from inside a send. attach has to come before the first message, because calling an empty
 * std::function throws.
 */
#include "mcp/client/peer.hpp"

#include <nlohmann/json.hpp>

namespace vlm::mcp {
namespace {

constexpr int kMethodNotFound = -32601;

// An id of 7 matches, while "7", 7.0 or null gives nullopt and receive drops the reply.
std::optional<std::int64_t> numeric_id(const nlohmann::json& message) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

}  // namespace

void PendingReply::finish(RequestOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    // The first outcome stays; a late second one is discarded and wakes nobody.
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  changed_.notify_all();
}

void PendingReply::wake() {
  { std::lock_guard lock(mutex_); }
  // A waiter holds the mutex from testing its signals until it sleeps, so passing through the lock
  // first keeps this notification from falling between the two and being lost.
  changed_.notify_all();
}

void McpPeer::attach(Send send) {
  std::lock_guard lock(mutex_);
  send_ = std::move(send);
}

std::shared_ptr<PendingReply> McpPeer::start_request(std::string_view method, nlohmann::json params) {
  std::shared_ptr<PendingReply> pending;
  Send send;
  {
    std::lock_guard lock(mutex_);
    pending = std::make_shared<PendingReply>(next_id_++);
    // Tested under the same lock that transport_ended takes, so no entry can join the map after it
    // was emptied. The caller gets a reply that is already finished.
    if (ended_) {
      pending->finish(RequestOutcome{RequestOutcome::Kind::Failed, nullptr, {TransportFailure::Kind::Closed, {}, 0}});
      return pending;
    }
    // Filed before the send, since the answer may arrive on another thread before send returns.
    pending_.emplace(pending->id(), pending);
    send = send_;
  }
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", pending->id()}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  const bool repeatable = method == "initialize";
  // Invalid UTF-8 is written as U+FFFD; the default handler would throw.
  auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto sent = send(std::move(text), pending->id(), repeatable); !sent) {
    // Does nothing if the transport has already failed this id itself, so its more exact failure
    // is kept.
    fail_request(pending->id(), TransportFailure{TransportFailure::Kind::Closed, {}, 0});
  }
  return pending;
}

void McpPeer::abandon(const PendingReply& pending) {
  {
    std::lock_guard lock(mutex_);
    // An id no longer in the map was already settled, so there is nothing to cancel.
    if (pending_.erase(pending.id()) == 0 || ended_) return;
  }
  (void)notify("notifications/cancelled", {{"requestId", pending.id()}});
}

Status McpPeer::notify(std::string_view method, nlohmann::json params) {
  Send send;
  {
    std::lock_guard lock(mutex_);
    send = send_;
  }
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt, false);
}

void McpPeer::receive(const nlohmann::json& message) {
  if (!message.is_object()) return;
  if (message.contains("method")) {
    if (message.contains("id")) answer_server_request(message);
    return;  // notifications (progress, logging, list changes) are not acted on
  }
  auto id = numeric_id(message);
  if (!id) return;
  std::shared_ptr<PendingReply> pending;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(*id);
    if (found == pending_.end()) return;
    pending = std::move(found->second);
    // With the entry gone, a second reply under the same id is ignored.
    pending_.erase(found);
  }
  RequestOutcome outcome;
  // A reply carrying both members counts as a result.
  if (auto result = message.find("result"); result != message.end()) {
    outcome.kind = RequestOutcome::Kind::Result;
    outcome.value = std::make_shared<const nlohmann::json>(*result);
  } else if (auto error = message.find("error"); error != message.end()) {
    outcome.kind = RequestOutcome::Kind::RemoteError;
    outcome.value = std::make_shared<const nlohmann::json>(*error);
  } else {
    outcome.failure = {TransportFailure::Kind::Other, "reply without result or error", 0};
  }
  pending->finish(std::move(outcome));
}

void McpPeer::fail_request(std::int64_t id, TransportFailure failure) {
  std::shared_ptr<PendingReply> pending;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    pending = std::move(found->second);
    pending_.erase(found);
  }
  pending->finish(RequestOutcome{RequestOutcome::Kind::Failed, nullptr, std::move(failure)});
}

void McpPeer::transport_ended() {
  std::map<std::int64_t, std::shared_ptr<PendingReply>> open;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    open.swap(pending_);
  }
  for (auto& [id, pending] : open) {
    pending->finish(RequestOutcome{RequestOutcome::Kind::Failed, nullptr, {TransportFailure::Kind::Closed, {}, 0}});
  }
}

bool McpPeer::stopped() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void McpPeer::answer_server_request(const nlohmann::json& message) {
  // The id is echoed as received, so string ids work here although our own are integers.
  nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (message["method"] == "ping") {
    reply["result"] = nlohmann::json::object();
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  Send send;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    send = send_;
  }
  (void)send(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt, false);
}

}  // namespace vlm::mcp
