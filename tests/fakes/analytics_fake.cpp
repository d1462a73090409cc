/*
 * Answers HTTPS posts of event batches with scripted statuses and keeps a copy of what arrived.
 * The server's handler threads and the test's calls meet in one mutex and one condition variable.
 * The handler records a batch, signals it, waits while answers are held, and only then picks a
 * status.
 */
#include "fakes/analytics_fake.hpp"

#include <httplib.h>

#include <chrono>

namespace vlm::testing {

AnalyticsFake::AnalyticsFake() {
  https_.server().server().Post("/api/v0/events", [this](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    // With exceptions off, a body that isn't JSON is stored as a discarded value; it counts as a
    // request but adds no events.
    batches_.push_back(Batch{request.get_header_value("App-Key"), request.get_header_value("Content-Type"), request.body,
                             nlohmann::json::parse(request.body, nullptr, false)});
    changed_.notify_all();
    // Waiting gives up the mutex, so other requests are recorded and the test can call
    // answer_with() during a hold.
    changed_.wait(lock, [&] { return !holding_ || stopping_; });
    int status = 204;
    if (!statuses_.empty()) {
      // Statuses {500, 302} answer 500, then 302 with a Location, then 204.
      status = statuses_.front();
      statuses_.erase(statuses_.begin());
    }
    response.status = status;
    if (status == 302) response.set_header("Location", "/elsewhere");
  });
  https_.server().start();
}

AnalyticsFake::~AnalyticsFake() {
  {
    std::lock_guard lock(mutex_);
    // Set before the server stops, so a handler still held can finish.
    stopping_ = true;
  }
  changed_.notify_all();
  https_.server().stop();
}

std::string AnalyticsFake::events_url() const { return https_.url("127.0.0.1", "/api/v0/events"); }

void AnalyticsFake::hold_answers() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void AnalyticsFake::release_answers() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

void AnalyticsFake::answer_with(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  statuses_ = std::move(statuses);
}

std::vector<AnalyticsFake::Batch> AnalyticsFake::wait_for_events(std::size_t events) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    std::size_t count = 0;
    for (const auto& batch : batches_) count += batch.events.is_array() ? batch.events.size() : 0;
    return count >= events;
  });
  return batches_;
}

std::vector<AnalyticsFake::Batch> AnalyticsFake::wait_for_requests(std::size_t requests) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return batches_.size() >= requests; });
  return batches_;
}

std::vector<AnalyticsFake::Batch> AnalyticsFake::batches() {
  std::lock_guard lock(mutex_);
  return batches_;
}

}  // namespace vlm::testing
