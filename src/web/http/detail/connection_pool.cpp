#include "web/http/detail/connection_pool.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace vlm::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The program reaches a handful of origins (the model service, the mod sites, the catalogue, MCP
// servers); more idle shares than this are closed, the longest idle first.
constexpr std::size_t kMaxIdleShares = 16;
// libcurl reuses no connection that sat idle longer than this (its default CURLOPT_MAXAGE_CONN);
// a share idle that long is closed rather than kept for nothing.
constexpr auto kIdleLimit = std::chrono::seconds(118);
// A server that states its idle limit closes at about that time; a request sent within this of
// it could meet the close on its way, as well-kept clients reckon.
constexpr auto kServerLimitMargin = std::chrono::seconds(1);

#ifdef VLM_TEST_BUILD
std::atomic<bool> g_test_cookies_unreadable{false};
#endif

// The kernel's cookie of the socket `fd` refers to now; none when it is no socket (closed, or
// its number reused for a file or pipe) or the system gives no cookies.
std::optional<std::uint64_t> socket_cookie(int fd) {
#ifdef VLM_TEST_BUILD
  if (g_test_cookies_unreadable.load()) return std::nullopt;
#endif
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0 || length != sizeof cookie) return std::nullopt;
  return cookie;
}

}  // namespace

void SocketLedger::opened(int fd) {
  const auto cookie = socket_cookie(fd);
  std::lock_guard lock(mutex_);
  // A number recorded before belongs to a socket that libcurl closed without the hook.
  std::erase_if(sockets_, [fd](const Entry& e) { return e.fd == fd; });
  sockets_.push_back(Entry{fd, cookie});
}

void SocketLedger::closed(int fd) {
  std::lock_guard lock(mutex_);
  std::erase_if(sockets_, [fd](const Entry& e) { return e.fd == fd; });
}

bool SocketLedger::any_stale() {
  std::lock_guard lock(mutex_);
  // Without a cookie there is no telling a closed socket from a live one: the entry stays.
  std::erase_if(sockets_, [](const Entry& e) { return e.cookie && socket_cookie(e.fd) != e.cookie; });
  if (sockets_.empty()) return false;
  std::vector<pollfd> entries;
  entries.reserve(sockets_.size());
  for (const auto& e : sockets_) entries.push_back(pollfd{e.fd, POLLIN | POLLRDHUP, 0});
  const int ready = ::poll(entries.data(), entries.size(), 0);
  // A poll that fails says nothing good about the connections either.
  return ready != 0;
}

// One libcurl share of connections and TLS sessions, with the locks libcurl asks for. A share is
// used by one transfer at a time, so they are never contended; they keep what libcurl touches
// in the share ordered between the threads that lease it in turn.
class Share {
 public:
  static std::unique_ptr<Share> make() {
    auto share = std::unique_ptr<Share>(new Share);
    if (!share->handle_) return nullptr;
    CURLSH* h = share->handle_;
    if (curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Share::lock) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Share::unlock) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_USERDATA, share.get()) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      return nullptr;
    }
    return share;
  }
  // Closes the share's connections.
  ~Share() {
    if (handle_) curl_share_cleanup(handle_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }
  SocketLedger& sockets() { return sockets_; }
  Clock::time_point returned_at;
  std::optional<std::chrono::seconds> server_idle_limit;

  // How long after it was returned the share may still be handed out.
  Clock::duration reuse_span() const {
    if (!server_idle_limit) return kIdleLimit;
    const auto limit = std::min(*server_idle_limit, kIdleLimit + kServerLimitMargin);
    return std::max(limit - kServerLimitMargin, std::chrono::seconds::zero());
  }

 private:
  Share() : handle_(curl_share_init()) {}

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  // Still there while the destructor's cleanup closes the connections and reports their sockets.
  SocketLedger sockets_;
  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct ConnectionPool::State {
  std::mutex mutex;
  struct Idle {
    std::string key;
    std::unique_ptr<Share> share;
  };
  // The share returned last at the back.
  std::list<Idle> idle;
};

ShareLease::ShareLease(ConnectionPool* pool, std::string key, std::unique_ptr<Share> share)
    : pool_(pool), key_(std::move(key)), share_(std::move(share)) {}
ShareLease::ShareLease() = default;
ShareLease::ShareLease(ShareLease&&) noexcept = default;
ShareLease& ShareLease::operator=(ShareLease&& other) noexcept {
  if (this != &other) {
    if (share_) pool_->give_back(std::move(key_), std::move(share_));
    pool_ = other.pool_;
    key_ = std::move(other.key_);
    share_ = std::move(other.share_);
  }
  return *this;
}
ShareLease::~ShareLease() {
  if (share_) pool_->give_back(std::move(key_), std::move(share_));
}
CURLSH* ShareLease::handle() const { return share_ ? share_->handle() : nullptr; }
SocketLedger* ShareLease::sockets() const { return share_ ? &share_->sockets() : nullptr; }
void ShareLease::note_server_idle_limit(std::optional<std::chrono::seconds> limit) {
  if (share_) share_->server_idle_limit = limit;
}
void ShareLease::discard() { share_.reset(); }

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}
ConnectionPool::~ConnectionPool() = default;

ShareLease ConnectionPool::lease(const std::string& key) {
  // Shares are closed outside the lock: closing a TLS connection writes to its socket.
  std::vector<std::unique_ptr<Share>> closing;
  std::unique_ptr<Share> found;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      const auto now = Clock::now();
      for (auto it = state_->idle.begin(); it != state_->idle.end();) {
        if (now - it->share->returned_at >= it->share->reuse_span()) {
          closing.push_back(std::move(it->share));
          it = state_->idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = state_->idle.rbegin(); it != state_->idle.rend(); ++it) {
        if (it->key == key) {
          found = std::move(it->share);
          state_->idle.erase(std::next(it).base());
          break;
        }
      }
    }
    // libcurl would take a connection that its server closed with a TLS close_notify for a live
    // one, and send the request on it only to see it die.
    if (!found || !found->sockets().any_stale()) break;
    closing.push_back(std::move(found));
  }
  if (!found) return lease_new(key);
  return ShareLease(this, key, std::move(found));
}

ShareLease ConnectionPool::lease_new(const std::string& key) {
  auto made = Share::make();
  if (!made) return {};
  return ShareLease(this, key, std::move(made));
}

void ConnectionPool::give_back(std::string key, std::unique_ptr<Share> share) {
  // A server that closes its idle connections within the margin leaves nothing worth keeping.
  if (share->reuse_span() == Clock::duration::zero()) return;
  std::vector<std::unique_ptr<Share>> surplus;
  share->returned_at = Clock::now();
  std::lock_guard lock(state_->mutex);
  state_->idle.push_back({std::move(key), std::move(share)});
  while (state_->idle.size() > kMaxIdleShares) {
    surplus.push_back(std::move(state_->idle.front().share));
    state_->idle.pop_front();
  }
  // `surplus` is closed after the lock is released: it was declared first.
}

void ConnectionPool::close_idle(std::string_view prefix) {
  std::vector<std::unique_ptr<Share>> closing;
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->idle.begin(); it != state_->idle.end();) {
    if (it->key.starts_with(prefix)) {
      closing.push_back(std::move(it->share));
      it = state_->idle.erase(it);
    } else {
      ++it;
    }
  }
}

ConnectionPool& connection_pool() {
  static auto* pool = new ConnectionPool;
  return *pool;
}

#ifdef VLM_TEST_BUILD
void set_test_socket_cookies_unreadable(bool unreadable) { g_test_cookies_unreadable.store(unreadable); }
#endif

}  // namespace vlm::http::detail
