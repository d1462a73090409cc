#include "app/test_commands.hpp"

#ifdef VLM_TEST_BUILD
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace vlm::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnswerLater = "test_answer_later";
constexpr std::int64_t kMaxDelayMs = 10000;

// The answers still to give, by the time each is due, and the one thread that gives them.
class LaterAnswers {
 public:
  LaterAnswers() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void add(Clock::time_point due, shell::Responder reply, std::string json) {
    {
      std::lock_guard lock(mutex_);
      due_.emplace(due, Pending{std::move(reply), std::move(json)});
    }
    changed_.notify_one();
  }

 private:
  struct Pending {
    shell::Responder reply;
    std::string json;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        changed_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      const Clock::time_point first = due_.begin()->first;
      if (Clock::now() < first) {
        // Woken early by a sooner answer or by the stop.
        changed_.wait_until(lock, stop, first, [&] { return due_.begin()->first < first; });
        continue;
      }
      auto node = due_.extract(due_.begin());
      lock.unlock();
      node.mapped().reply.resolve(std::move(node.mapped().json));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, Pending> due_;
  std::jthread thread_;  // last: it stops and is joined before the queue goes
};

void answer_later(LaterAnswers& later, const shell::CommandRequest& request, const shell::Responder& reply) {
  const nlohmann::json args = nlohmann::json::parse(request.args_json, nullptr, false);
  const bool valid = args.is_object() && args.contains("token") && args["token"].is_string() &&
                     args.contains("delay_ms") && args["delay_ms"].is_number_integer() &&
                     args["delay_ms"].get<std::int64_t>() >= 0 && args["delay_ms"].get<std::int64_t>() <= kMaxDelayMs;
  if (!valid) {
    reply.reject_text("command test_answer_later takes a text token and a delay_ms from 0 to 10000");
    return;
  }
  later.add(Clock::now() + std::chrono::milliseconds(args["delay_ms"].get<std::int64_t>()), reply,
            nlohmann::json{{"token", args["token"]}}.dump());
}

}  // namespace

shell::CommandHandler with_test_commands(shell::CommandHandler next) {
  auto later = std::make_shared<LaterAnswers>();
  return [later, next = std::move(next)](shell::App& app, shell::CommandRequest request, shell::Responder reply) {
    if (request.command == kAnswerLater) {
      answer_later(*later, request, reply);
      return;
    }
    next(app, std::move(request), std::move(reply));
  };
}

}  // namespace vlm::app
#endif
