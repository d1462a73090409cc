// The CPU time the HTTP client spends holding a streamed reply that has gone silent, as a chat
// reply does while the model thinks: a loopback server answers the POST with an event stream's
// head and one event, then sends nothing; the client holds the stream with the chat road's own
// options (TCP keep-alive, the environment's proxies) for the given time, then cancels. Prints
// the process's CPU time (getrusage) and the holding thread's over the hold.
//
//   held_stream_bench [seconds (default 60)]
//
// Needs a build with the test seams (the wire-level fake server).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fakes/wire_fake.hpp"
#include "web/http/client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vlm::testing::WireAnswer;
using vlm::testing::WireFake;
using vlm::testing::WireRequest;

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

int run(std::chrono::seconds hold) {
  WireFake server([](const WireRequest&) {
    return WireAnswer{
        .steps = {{0ms, vlm::testing::wire_head(200, {"Content-Type: text/event-stream", "Cache-Control: no-cache"})},
                  {0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"}},
        .hold_after = true};
  });

  // The chat road's options (model client): keep-alive 60 s / 10 s / 6 probes, the environment's
  // proxies (a loopback server goes straight to it), no time-outs.
  vlm::http::ClientOptions options;
  options.keep_alive = vlm::http::KeepAlive{};
  options.proxy = vlm::http::ProxyMode::Environment;
  vlm::http::Request request;
  request.method = "POST";
  request.url = server.base_url() + "/v1/chat/completions";
  request.headers.add("Accept", "text/event-stream");
  request.headers.add("content-type", "application/json");
  request.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable changed;
  bool streaming = false;
  bool finished = false;  // the transfer ended by itself
  std::size_t received = 0;
  // The holding thread's clock is read on that thread itself: as the first event arrives, and
  // once the cancel has ended the transfer.
  double thread_at_start = 0;
  vlm::http::ResponseHandler handler;
  handler.on_body = [&](std::string_view chunk) -> vlm::Status {
    if (received == 0) thread_at_start = thread_cpu_seconds();
    received += chunk.size();
    {
      std::lock_guard lock(mutex);
      streaming = true;
    }
    changed.notify_all();
    return {};
  };

  double process_at_start = 0;
  Clock::time_point held_from;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return streaming || finished; });
    process_at_start = process_cpu_seconds();
    held_from = Clock::now();
    changed.wait_for(lock, hold, [&] { return finished; });
    stop.request_stop();
  });
  auto done = vlm::http::perform(options, request, handler, stop.get_token());
  const double thread_at_end = thread_cpu_seconds();
  const double process_at_end = process_cpu_seconds();
  const auto ended_at = Clock::now();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
  timer.join();
  const double held = std::chrono::duration<double>(ended_at - held_from).count();
  if (done || done.error().failure != vlm::http::TransferFailure::Cancelled) {
    std::fprintf(stderr, "held_stream_bench: the stream did not end by the cancel\n");
    return 1;
  }
  fmt::print(
      "held a silent event stream for {:.1f} s ({} bytes of it): process CPU {:.1f} ms, holding thread CPU {:.2f} ms\n",
      held, received, (process_at_end - process_at_start) * 1e3, (thread_at_end - thread_at_start) * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
    return run(std::chrono::seconds(seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "held_stream_bench: %s\n", e.what());
    return 1;
  }
}
