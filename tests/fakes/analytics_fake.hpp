// The maker's analytics service on 127.0.0.1 over HTTPS with the test CA: records every batch
// posted to "/api/v0/events" with its App-Key header. A test may hold the answers (a service that
// is slow or never answers) and choose the status of each answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/https_setup.hpp"

namespace vlm::testing {

class AnalyticsFake {
 public:
  AnalyticsFake();
  ~AnalyticsFake();

  // "https://127.0.0.1:<port>/api/v0/events"
  std::string events_url() const;

  struct Batch {
    std::string app_key;
    std::string content_type;
    std::string body;  // as posted
    nlohmann::json events;
  };

  // Until release_answers(), every request is recorded and then waits before it is answered.
  void hold_answers();
  void release_answers();
  // The statuses of the next answers, in order (then 204).
  void answer_with(std::vector<int> statuses);

  // The batches received so far, once they hold at least `events` events (or `requests`
  // requests); what there is after 30 seconds otherwise.
  std::vector<Batch> wait_for_events(std::size_t events);
  std::vector<Batch> wait_for_requests(std::size_t requests);
  std::vector<Batch> batches();

 private:
  HttpsSetup https_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  std::vector<int> statuses_;
  bool holding_ = false;
  bool stopping_ = false;
};

}  // namespace vlm::testing
