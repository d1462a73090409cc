// Usage analytics: a bounded in-memory queue of named usage events and one sender that posts them
// in batches to the maker's analytics service. Queuing never waits and never fails; whatever
// cannot be queued or sent is lost. "VLM_DISABLE_ANALYTICS" (any value) switches it all off.
// Nothing is stored on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vlm::app {

inline constexpr std::string_view kDisableAnalyticsVariable = "VLM_DISABLE_ANALYTICS";
inline constexpr std::size_t kAnalyticsQueueCapacity = 100;
inline constexpr std::size_t kAnalyticsBatchLimit = 25;
inline constexpr std::chrono::milliseconds kAnalyticsPostTimeout{4000};
inline constexpr std::chrono::milliseconds kAnalyticsFlushWait{500};
inline constexpr std::string_view kAnalyticsSdkVersion = "vlm-http@1";

// Where batches go: the full events address ("https://.../api/v0/events") and the application key.
struct AnalyticsService {
  std::string events_url;
  std::string app_key;
};

// The session identifier of the events: one per UTC calendar day of the events, in memory only.
class AnalyticsSessions {
 public:
  AnalyticsSessions();
  const std::string& id_for(std::chrono::system_clock::time_point when);

 private:
  std::mt19937 random_;
  std::string id_;
  std::string day_;
};

// The queue and its sender. The program keeps one for the whole process (below); tests make
// their own.
class Analytics {
 public:
  // Queues "app_started" and starts the sender thread.
  Analytics(AnalyticsService service, std::string app_version);
  // Closes the queue and waits for the sender (at most one post).
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Puts the event with the current time on the queue; a full queue (100 waiting) or an ended
  // sender drops it. Never blocks.
  void track(std::string_view name);
  // Asks the sender to post what is queued before the request and end; waits for its answer at
  // most 500 ms. A request that cannot be queued returns at once.
  void flush();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process-wide facility. `start_analytics` starts it once (a later call does nothing), unless
// switched off or the build names no service; the others do nothing while it is not running.
void start_analytics(std::string app_version);
void track_analytics_event(std::string_view name);
void flush_analytics();
bool analytics_running();

// The parts of the wire form, exposed for their tests.
// RFC 3339 in UTC with "Z"; the fraction only when not zero, in 3, 6 or 9 digits.
std::string analytics_timestamp(std::chrono::system_clock::time_point when);
// Unix seconds followed by the random part in exactly 8 digits.
std::string analytics_session_id(std::int64_t unix_seconds, std::uint32_t random_part);
// The dotted version number at the start of a kernel release text ("6.1.0-18-amd64" -> "6.1.0").
std::string dotted_version_prefix(std::string_view release);
// The running kernel's dotted version number.
std::string os_version_text();

#ifdef VLM_TEST_BUILD
// Test builds send nothing unless a test names the service (a local fake).
void set_test_analytics_service(std::optional<AnalyticsService> service);
#endif

}  // namespace vlm::app
