// The reply cache and per-site pacing of mod-site requests: identical GETs issued within a few
// seconds share one reply; each origin gets at most two requests in flight, starts at least
// 200 ms apart and a cool-down after 429 or 503; the process holds at most eight source requests
// in flight. Process-wide, in memory; sends nothing itself.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/url/url.hpp"
#include "web/http/client.hpp"

namespace vlm::sources {

inline constexpr std::string_view kBadOriginText = "来源请求地址无效";
inline constexpr std::string_view kTooManyOriginsText = "来源并发主机过多，请稍后重试";
inline constexpr std::string_view kSlotTimeoutText = "来源请求处于限流冷却或并发队列已超时，请稍后重试";

using Clock = std::chrono::steady_clock;

struct SourceHttpLimits {
  std::uint64_t max_cache_bytes = 33554432;
  std::size_t max_cache_entries = 128;
  std::uint64_t max_entry_bytes = 2097152;
  std::size_t max_origins = 128;
  std::size_t origin_permits = 2;
  std::size_t global_permits = 8;
  std::chrono::seconds max_ttl{15};
  std::chrono::milliseconds min_spacing{200};
  std::chrono::seconds acquire_timeout{30};
  std::chrono::seconds base_backoff{1};
  // No cool-down lasts longer than an hour, whatever a site's Retry-After says: a huge value
  // must not shut a site out until the program restarts.
  std::chrono::seconds max_cool_down{3600};
};

using CacheKey = std::array<std::uint8_t, 32>;

// Permits handed out in arrival order.
class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits) : available_(permits) {}
  // False when the deadline passed or `stop` fired first; a waiter that gives up loses its place.
  bool acquire_until(Clock::time_point deadline, const std::stop_token& stop = {});
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::uint64_t changes_ = 0;  // counts every change a waiter may act on
  std::deque<std::uint64_t> abandoned_;
};

class OriginPacer;
// Records a 429 or 503 reply: the next request waits out Retry-After or the back-off, never
// longer than an hour.
void register_throttle(OriginPacer& pacer, const http::Headers& headers,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void clear_throttle(OriginPacer& pacer);

class OriginPacer {
 public:
  explicit OriginPacer(const SourceHttpLimits& limits);

  struct Snapshot {
    Clock::time_point next_start;
    Clock::time_point last_start;
    std::optional<Clock::time_point> cool_down_until;
    std::uint32_t throttle_count;
  };
  Snapshot snapshot() const;

 private:
  friend class SourceHttpState;
  friend class RequestSlot;
  friend void register_throttle(OriginPacer&, const http::Headers&, std::chrono::system_clock::time_point);
  friend void clear_throttle(OriginPacer&);
  mutable std::mutex mutex_;
  Clock::time_point next_start_;
  Clock::time_point last_start_;
  std::optional<Clock::time_point> cool_down_until_;
  std::uint32_t throttle_count_ = 0;
  FairSemaphore permits_;
  std::chrono::milliseconds spacing_;
  std::chrono::seconds base_backoff_;
  std::chrono::seconds max_cool_down_;
};

// One origin permit and one global permit, both released when the slot goes.
class RequestSlot {
 public:
  RequestSlot(std::shared_ptr<OriginPacer> pacer, FairSemaphore* global) : pacer_(std::move(pacer)), global_(global) {}
  RequestSlot(RequestSlot&& other) noexcept;
  RequestSlot& operator=(RequestSlot&&) = delete;
  ~RequestSlot();

 private:
  std::shared_ptr<OriginPacer> pacer_;
  FairSemaphore* global_;
};

class SourceHttpState {
 public:
  // The one process-wide state, created on first use.
  static SourceHttpState& instance();
  explicit SourceHttpState(SourceHttpLimits limits);

  const SourceHttpLimits& limits() const { return limits_; }

  std::optional<std::shared_ptr<const std::string>> lookup_cached_reply(const CacheKey& key);
  void store_cached_reply(const CacheKey& key, std::shared_ptr<const std::string> body, Clock::duration lifetime);

  Result<std::shared_ptr<OriginPacer>> origin_pacer_for_url(const url::Url& u);
  // Waits (at most until `deadline`) for the origin's turn; Other "来源请求处于限流冷却或并发队列
  // 已超时，请稍后重试" when the wait would pass the deadline, Cancelled as soon as `stop` fires
  // (in a permit queue or a cool-down alike).
  Result<RequestSlot> acquire_request_slot(const std::shared_ptr<OriginPacer>& pacer, Clock::time_point deadline,
                                           const std::stop_token& stop = {});

 private:
  struct CachedReply {
    std::shared_ptr<const std::string> body;
    std::uint64_t size;
    Clock::time_point expires_at;
    Clock::time_point last_used;
  };
  void drop_expired(Clock::time_point now);

  SourceHttpLimits limits_;
  std::mutex cache_mutex_;
  std::map<CacheKey, CachedReply> cache_;
  std::uint64_t cache_bytes_ = 0;
  std::mutex origins_mutex_;
  std::map<CacheKey, std::shared_ptr<OriginPacer>> origins_;
  FairSemaphore global_permits_;
};

#ifdef VLM_TEST_BUILD
// Test builds only: called on the requesting thread as a request begins to sleep until its turn
// (a cool-down or the spacing), so a test can act while it sits in that wait. Empty: none.
void set_test_pacing_wait_observer(std::function<void()> observer);
#endif

// The cache key of a request, or none when it must not be cached (not a bodiless GET, no-store,
// no-cache, max-age=0, any Pragma).
std::optional<CacheKey> source_cache_key(const http::Request& request);
// How long a reply may be kept, at most `upper_bound`; none when it must not be stored.
std::optional<Clock::duration> response_cache_ttl(
    const http::Headers& headers, Clock::duration upper_bound,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace vlm::sources
