#include "app/test_commands.hpp"

#ifdef VLM_TEST_BUILD
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/program_stop.hpp"
#include "web/http/client.hpp"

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
  const bool valid = args.is_object() && args.contains("token") && args["token"].is_string() && args.contains("delay_ms") &&
                     args["delay_ms"].is_number_integer() && args["delay_ms"].get<std::int64_t>() >= 0 &&
                     args["delay_ms"].get<std::int64_t>() <= kMaxDelayMs;
  if (!valid) {
    reply.reject_text("command test_answer_later takes a text token and a delay_ms from 0 to 10000");
    return;
  }
  later.add(Clock::now() + std::chrono::milliseconds(args["delay_ms"].get<std::int64_t>()), reply,
            nlohmann::json{{"token", args["token"]}}.dump());
}

constexpr std::string_view kHoldKeptSend = "test_hold_kept_send";
constexpr std::string_view kAwaitHeldKeptSend = "test_await_held_kept_send";
constexpr std::string_view kReleaseKeptSend = "test_release_kept_send";
// A held request goes on by itself after this, so that a test that never lets it go leaves no
// transfer stuck for good.
constexpr auto kLongestKeptSendHold = std::chrono::minutes(2);

// Holds one request just before it goes out on a kept connection, so that a test can close that
// connection from the server's side at that very moment.
class KeptSendHold {
 public:
  // The next request whose URL starts with `prefix` and that is about to go out on a kept
  // connection is held.
  void arm(std::string prefix) {
    std::lock_guard lock(mutex_);
    prefix_ = std::move(prefix);
  }

  // Answers {"url": the held request's URL} once a request is held.
  void await_held(shell::Responder reply) {
    std::unique_lock lock(mutex_);
    if (!held_url_) {
      waiting_.push_back(std::move(reply));
      return;
    }
    const std::string answer = nlohmann::json{{"url", *held_url_}}.dump();
    lock.unlock();
    reply.resolve(answer);
  }

  // Lets the held request go on; one not held yet will not be.
  void release() {
    {
      std::lock_guard lock(mutex_);
      prefix_.reset();
      released_ = true;
    }
    changed_.notify_all();
  }

  // The HTTP client's hook, on the transfer's thread.
  void before_kept_send(const http::Request& request) {
    std::unique_lock lock(mutex_);
    if (!prefix_ || !request.url.starts_with(*prefix_)) return;
    prefix_.reset();
    held_url_ = request.url;
    released_ = false;
    auto waiting = std::exchange(waiting_, {});
    const std::string answer = nlohmann::json{{"url", request.url}}.dump();
    lock.unlock();
    for (const auto& reply : waiting) reply.resolve(answer);
    lock.lock();
    changed_.wait_until(lock, util::program_stop(), Clock::now() + kLongestKeptSendHold, [&] { return released_; });
    held_url_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::string> prefix_;
  std::optional<std::string> held_url_;
  std::vector<shell::Responder> waiting_;
  bool released_ = false;
};

void hold_kept_send(KeptSendHold& hold, const shell::CommandRequest& request, const shell::Responder& reply) {
  const nlohmann::json args = nlohmann::json::parse(request.args_json, nullptr, false);
  if (!args.is_object() || !args.contains("url_prefix") || !args["url_prefix"].is_string() ||
      args["url_prefix"].get<std::string>().empty()) {
    reply.reject_text("command test_hold_kept_send takes a non-empty text url_prefix");
    return;
  }
  hold.arm(args["url_prefix"].get<std::string>());
  reply.resolve("{}");
}

}  // namespace

shell::CommandHandler with_test_commands(shell::CommandHandler next) {
  auto later = std::make_shared<LaterAnswers>();
  auto hold = std::make_shared<KeptSendHold>();
  http::set_test_before_kept_send([hold](const http::Request& request) { hold->before_kept_send(request); });
  return [later, hold, next = std::move(next)](shell::App& app, shell::CommandRequest request, shell::Responder reply) {
    if (request.command == kAnswerLater) {
      answer_later(*later, request, reply);
    } else if (request.command == kHoldKeptSend) {
      hold_kept_send(*hold, request, reply);
    } else if (request.command == kAwaitHeldKeptSend) {
      hold->await_held(std::move(reply));
    } else if (request.command == kReleaseKeptSend) {
      hold->release();
      reply.resolve("{}");
    } else {
      next(app, std::move(request), std::move(reply));
    }
  };
}

}  // namespace vlm::app
#endif
