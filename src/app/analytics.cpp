#include "app/analytics.hpp"

#include <sys/utsname.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "core/logging/guarded.hpp"
#include "core/util/time.hpp"
#include "web/http/client.hpp"

#ifndef VLM_ANALYTICS_EVENTS_URL
#define VLM_ANALYTICS_EVENTS_URL ""
#endif
#ifndef VLM_ANALYTICS_APP_KEY
#define VLM_ANALYTICS_APP_KEY ""
#endif

namespace vlm::app {

namespace {

using Clock = std::chrono::system_clock;

struct EventMessage {
  std::string name;
  Clock::time_point queued_at;
};
struct FlushMessage {
  std::shared_ptr<std::promise<void>> reply;
};
using Message = std::variant<EventMessage, FlushMessage>;

}  // namespace

struct Analytics::Shared {
  AnalyticsService service;
  std::string app_version;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> queue;
  bool closed = false;
  std::thread sender;

  // Without waiting: false when the queue is full or the sender has ended.
  bool offer(Message message) {
    {
      std::lock_guard lock(mutex);
      if (closed || queue.size() >= kAnalyticsQueueCapacity) return false;
      queue.push_back(std::move(message));
    }
    changed.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }

  // After a sender that ended abnormally: nothing more is queued, and what waits is dropped, so a
  // flush waiting on it is answered at once.
  void abandon() {
    std::deque<Message> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(queue);
    }
    changed.notify_all();
  }

  // Up to 25 waiting messages, once there is one; empty when closed and drained.
  std::vector<Message> take() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closed || !queue.empty(); });
    std::vector<Message> taken;
    while (!queue.empty() && taken.size() < kAnalyticsBatchLimit) {
      taken.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return taken;
  }

  nlohmann::ordered_json system_props() const {
    nlohmann::ordered_json props;
    props["osName"] = "Linux";
    props["osVersion"] = os_version_text();
    props["appVersion"] = app_version;
    props["sdkVersion"] = kAnalyticsSdkVersion;
    return props;
  }

  void post(const nlohmann::ordered_json& batch) const {
    http::ClientOptions options;
    options.total_timeout = kAnalyticsPostTimeout;
    // The HTTP client's defaults otherwise: the environment's proxies, as on the other outside roads.
    options.proxy = http::ProxyMode::Environment;
    // The sender is a thread of its own, and the batch that the exit's flush asks for goes out
    // after the program's stop: its time-out and the flush's own wait bound it, not the stop.
    options.outlasts_program_stop = true;
    http::Request request;
    request.method = "POST";
    request.url = service.events_url;
    request.headers.add("App-Key", service.app_key, true);
    request.headers.add("Content-Type", "application/json");
    request.body = batch.dump();
    // The answer is not read: a failed, refused or redirected post loses its batch.
    (void)http::perform(options, request, http::ResponseHandler{});
  }

  void run() {
    const nlohmann::ordered_json props = system_props();
    AnalyticsSessions sessions;
    for (;;) {
      std::vector<Message> taken = take();
      if (taken.empty()) break;
      nlohmann::ordered_json batch = nlohmann::ordered_json::array();
      std::shared_ptr<std::promise<void>> flush_reply;
      for (auto& message : taken) {
        if (auto* flush = std::get_if<FlushMessage>(&message)) {
          // Messages taken after a flush request stay unprocessed; their flush requests see
          // their reply channel closed when they are dropped.
          flush_reply = flush->reply;
          break;
        }
        const auto& event = std::get<EventMessage>(message);
        nlohmann::ordered_json item;
        item["eventName"] = event.name;
        item["timestamp"] = analytics_timestamp(event.queued_at);
        item["sessionId"] = sessions.id_for(event.queued_at);
        item["systemProps"] = props;
        batch.push_back(std::move(item));
      }
      if (!batch.empty()) post(batch);
      if (flush_reply) {
        close();
        flush_reply->set_value();
        break;
      }
    }
    close();
  }
};

AnalyticsSessions::AnalyticsSessions() : random_(std::random_device{}()) {}

const std::string& AnalyticsSessions::id_for(std::chrono::system_clock::time_point when) {
  const std::string day = util::utc_date(when);
  if (id_.empty() || day != day_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    id_ = analytics_session_id(seconds, std::uniform_int_distribution<std::uint32_t>(0, 99'999'999)(random_));
    day_ = day;
  }
  return id_;
}

Analytics::Analytics(AnalyticsService service, std::string app_version) : shared_(std::make_shared<Shared>()) {
  shared_->service = std::move(service);
  shared_->app_version = std::move(app_version);
  track("app_started");
  shared_->sender = threads::start_thread("analytics", [shared = shared_] {
    if (!vlm::run_guarded("analytics sender", [&]() -> Status {
          shared->run();
          return {};
        })) {
      shared->abandon();
    }
  });
}

Analytics::~Analytics() {
  shared_->close();
  if (shared_->sender.joinable()) shared_->sender.join();
}

void Analytics::track(std::string_view name) { (void)shared_->offer(EventMessage{std::string(name), Clock::now()}); }

void Analytics::flush() {
  auto reply = std::make_shared<std::promise<void>>();
  auto answered = reply->get_future();
  if (!shared_->offer(FlushMessage{std::move(reply)})) return;
  // A signal, a dropped request (broken promise) or the time-out all end the wait.
  (void)answered.wait_for(kAnalyticsFlushWait);
}

std::string analytics_timestamp(Clock::time_point when) {
  std::string text = util::format_timestamp_offset(when);
  constexpr std::string_view kUtcOffset = "+00:00";
  if (text.ends_with(kUtcOffset)) text.replace(text.size() - kUtcOffset.size(), kUtcOffset.size(), "Z");
  return text;
}

std::string analytics_session_id(std::int64_t unix_seconds, std::uint32_t random_part) {
  std::string digits = std::to_string(random_part % 100'000'000);
  return std::to_string(unix_seconds) + std::string(8 - digits.size(), '0') + digits;
}

std::string dotted_version_prefix(std::string_view release) {
  std::size_t end = 0;
  while (end < release.size() && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.')) ++end;
  std::string_view version = release.substr(0, end);
  while (!version.empty() && version.back() == '.') version.remove_suffix(1);
  return std::string(version);
}

std::string os_version_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return dotted_version_prefix(names.release);
}

namespace {

std::mutex g_analytics_mutex;
// Set at most once and never cleared: the process's one facility (kept to the end of the process).
Analytics* g_analytics = nullptr;
bool g_analytics_started = false;

#ifdef VLM_TEST_BUILD
std::optional<AnalyticsService> g_test_service;
#endif

std::optional<AnalyticsService> configured_service() {
#ifdef VLM_TEST_BUILD
  std::lock_guard lock(g_analytics_mutex);
  return g_test_service;
#else
  const AnalyticsService service{VLM_ANALYTICS_EVENTS_URL, VLM_ANALYTICS_APP_KEY};
  if (service.events_url.empty()) return std::nullopt;
  return service;
#endif
}

Analytics* running_analytics() {
  std::lock_guard lock(g_analytics_mutex);
  return g_analytics;
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_test_analytics_service(std::optional<AnalyticsService> service) {
  std::lock_guard lock(g_analytics_mutex);
  g_test_service = std::move(service);
}
#endif

void start_analytics(std::string app_version) {
  if (std::getenv(std::string(kDisableAnalyticsVariable).c_str()) != nullptr) return;
  auto service = configured_service();
  if (!service) return;
  std::lock_guard lock(g_analytics_mutex);
  if (g_analytics_started) return;
  g_analytics_started = true;
  g_analytics = new Analytics(std::move(*service), std::move(app_version));
}

void track_analytics_event(std::string_view name) {
  if (auto* analytics = running_analytics()) analytics->track(name);
}

void flush_analytics() {
  if (auto* analytics = running_analytics()) analytics->flush();
}

bool analytics_running() { return running_analytics() != nullptr; }

}  // namespace vlm::app
