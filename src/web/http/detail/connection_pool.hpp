// The process-wide store of kept connections and TLS sessions. Each entry is a libcurl share of
// connections and TLS sessions, tied to one key: the origin of its requests with everything that
// decides where and how its connections go (proxy mode, pinned addresses, connection redirection,
// the trusted CA's generation). A transfer leases the share of its key for as long as it runs, so
// a connection only ever serves requests made under the same pins and trust, and no share is
// used by two transfers at once: libcurl supports a shared connection cache only for handles that
// do not run concurrently. Two transfers of one key at the same time each get a share of their
// own. No DNS cache is shared: pinned names stay with the transfer that pinned them.
// Before a share is leased, its kept connections are looked at: one that has something to read or
// hung up while idle was closed by its server (or carries bytes no request asked for), and a
// request sent on it would die with it; such a share is closed and a new one handed out instead.
// The client looks again just before its request goes out (SocketLedger::any_stale), since the
// server's close may come in between. A share is not handed out past its connections' idle
// limit: the server's own where a reply stated it (Keep-Alive: timeout=N, less a margin for the
// close on its way), else libcurl's.
// Private to the HTTP client; thread-safe. Dropping a share closes its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURLSH;

namespace vlm::http::detail {

class Share;

class ConnectionPool;

// The sockets of one share's connections. libcurl opens every socket through the client's open
// hook, which reports here, and closes the socket of a connection through the close hook (a
// connection keeps the hook it was made with, so a socket closed later by another transfer or by
// the share's end is reported too). A socket that never became a connection is another matter:
// libcurl 7.88 closes the attempt that lost the race between a host's addresses (an IPv6 address
// that never answers while IPv4 connects) and an attempt whose connect timed out before the next
// address was tried with a plain close(2) that no hook sees (a refused attempt goes through the
// hook). So each socket is recorded with its cookie, the kernel's number for that one socket,
// never reused: an entry whose descriptor is closed, or whose number now belongs to another
// socket, is no longer this share's and drops out, instead of making the share look stale.
// Where the system gives no cookie (SO_COOKIE came with Linux 4.12, and some sandboxes refuse
// it), the socket is recorded without one and polled like any other: its entry drops out only
// when the close hook sees its number or the same number opens again, so a socket closed
// without the hook makes the share look stale (the next request then opens a new connection),
// and a connection its server closed is still found.
class SocketLedger {
 public:
  void opened(int fd);
  void closed(int fd);
  // Whether any of the share's sockets has something to read or hung up. Called only while no
  // request is out on any of them (before the share is leased, and by its transfer just before
  // the request goes out on a kept connection): on an idle HTTP/1.1 connection that means the
  // server closed it. Entries whose socket is gone are dropped here.
  bool any_stale();

 private:
  struct Entry {
    int fd = -1;
    // None: the system gave no cookie for the socket.
    std::optional<std::uint64_t> cookie;
  };
  std::mutex mutex_;
  std::vector<Entry> sockets_;
};

// A share held by one transfer; it goes back to the pool when the lease ends. The transfer's
// easy handle must have let go of it (curl_easy_cleanup) before that.
class ShareLease {
 public:
  ShareLease();
  ShareLease(ShareLease&&) noexcept;
  ShareLease& operator=(ShareLease&&) noexcept;
  ~ShareLease();

  CURLSH* handle() const;
  // Where the transfer reports the sockets it opens for the share.
  SocketLedger* sockets() const;
  // The idle limit the server stated in its last reply (Keep-Alive: timeout=N); none: it stated
  // none, and libcurl's stands.
  void note_server_idle_limit(std::optional<std::chrono::seconds> limit);
  // Closes the share's connections now instead of giving it back.
  void discard();
  explicit operator bool() const { return share_ != nullptr; }

 private:
  friend class ConnectionPool;
  ShareLease(ConnectionPool* pool, std::string key, std::unique_ptr<Share> share);

  ConnectionPool* pool_ = nullptr;
  std::string key_;
  std::unique_ptr<Share> share_;
};

class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The idle share of `key` returned last whose connections are all still open, or a new one; an
  // empty lease when libcurl cannot make a share (the transfer then runs on a connection of its
  // own).
  ShareLease lease(const std::string& key);
  // A new share of `key`, without a kept connection; an empty lease as above.
  ShareLease lease_new(const std::string& key);
  // Closes every idle connection whose key starts with `prefix` (all of them for an empty one).
  void close_idle(std::string_view prefix = {});

 private:
  friend class ShareLease;
  void give_back(std::string key, std::unique_ptr<Share> share);

  struct State;
  std::unique_ptr<State> state_;
};

// The one pool of the process; never destroyed, so that no transfer meets it gone at exit.
ConnectionPool& connection_pool();

#ifdef VLM_TEST_BUILD
// Test builds only: the ledger reads no socket's cookie, as on a system that gives none.
void set_test_socket_cookies_unreadable(bool unreadable);
#endif

}  // namespace vlm::http::detail
