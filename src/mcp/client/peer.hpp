// The JSON-RPC 2.0 side of an MCP client connection: numbered requests matched with their replies,
// notifications, and the few requests a server may send us (ping is answered, everything else is
// refused as an unknown method). Transports hand every received message to receive(); a request's
// caller waits on its PendingReply together with its own stop signals. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"

namespace vlm::mcp {

// How the transport failed to deliver a request or its reply.
struct TransportFailure {
  enum class Kind : std::uint8_t {
    MemoryBudget,        // a reservation for the reply was refused
    UnexpectedResponse,  // an HTTP status the protocol does not allow ("HTTP 401 Unauthorized")
    ResponseTooLarge,    // a reply past the transport's own size limit
    Closed,              // the connection ended before the reply
    Lost,                // the request went out, then its connection broke before the reply
    Other,
  };
  Kind kind = Kind::Other;
  std::string description;
  std::uint64_t limit = 0;  // ResponseTooLarge
};

// What a request ends with: the result member, the server's error member, or a transport failure.
struct RequestOutcome {
  enum class Kind : std::uint8_t { Result, RemoteError, Failed };
  Kind kind = Kind::Failed;
  std::shared_ptr<const nlohmann::json> value;  // Result: "result"; RemoteError: "error"
  TransportFailure failure;
};

// One request in flight. Its owner waits with wait_until(); every signal it registers wakes it.
class PendingReply {
 public:
  explicit PendingReply(std::int64_t id) : id_(id) {}
  std::int64_t id() const { return id_; }

  void finish(RequestOutcome outcome);
  // Wakes the waiter without an outcome (a stop signal fired).
  void wake();

  std::mutex& mutex() { return mutex_; }
  std::condition_variable& changed() { return changed_; }
  // Under mutex().
  const std::optional<RequestOutcome>& outcome() const { return outcome_; }

 private:
  std::int64_t id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<RequestOutcome> outcome_;
};

class McpPeer {
 public:
  // Sends one message (a compact JSON text) on behalf of the peer; a request id is given for
  // requests so that a transport may report a failure of that request alone. `repeatable` marks
  // the handshake's initialize, which acts on nothing a user could see (no tool runs before the
  // handshake is done): a transport that lost it before any answer may send it once more.
  using Send = std::function<Status(std::string text, std::optional<std::int64_t> request_id, bool repeatable)>;

  McpPeer() = default;
  McpPeer(const McpPeer&) = delete;
  McpPeer& operator=(const McpPeer&) = delete;

  void attach(Send send);

  // Registers a request and sends it. A send that fails finishes the request with the failure.
  std::shared_ptr<PendingReply> start_request(std::string_view method, nlohmann::json params);
  // Forgets a request whose caller stopped waiting; its reply, if one comes, is dropped. The
  // server is told with a cancellation notification.
  void abandon(const PendingReply& pending);
  Status notify(std::string_view method, nlohmann::json params);

  // From the transport: one message from the server.
  void receive(const nlohmann::json& message);
  // From the transport: a request that failed on its way or whose reply could not be read.
  void fail_request(std::int64_t id, TransportFailure failure);
  // From the transport: the connection ended; every open request fails as Closed.
  void transport_ended();
  // The connection's client service has stopped (it ended, or was shut down).
  bool stopped() const;

 private:
  void answer_server_request(const nlohmann::json& message);

  mutable std::mutex mutex_;
  Send send_;
  std::int64_t next_id_ = 0;
  bool ended_ = false;
  std::map<std::int64_t, std::shared_ptr<PendingReply>> pending_;
};

}  // namespace vlm::mcp
