#include "mcp/stdio/proxy.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/logging/guarded.hpp"
#include "core/platform/fd_io.hpp"
#include "mcp/stdio/http_transport.hpp"
#include "mcp/stdio/proxy_target.hpp"
#include "mcp/stdio/stdio_lines.hpp"

namespace vlm::mcp_stdio {
namespace {

struct InputMessage {
  std::string text;
};
struct InputEnded {
  bool cleanly;
};
struct DesktopMessage {
  std::string text;
};
struct DesktopClosed {};
struct ForwardDone {
  std::uint64_t id;
  Status result;
};
using RelayEvent = std::variant<InputMessage, InputEnded, DesktopMessage, DesktopClosed, ForwardDone>;

// Everything the relay loop waits for arrives through this one queue, so the loop handles one
// thing at a time and standard output has a single writer.
class EventQueue {
 public:
  void push(RelayEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  RelayEvent pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    RelayEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RelayEvent> events_;
};

// A pipe whose write end tells the input reader to stop.
class StopPipe {
 public:
  StopPipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~StopPipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  bool valid() const { return read_ >= 0; }
  int read_end() const { return read_; }
  void signal() {
    if (write_ >= 0) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(write_, &byte, 1);
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

AppError task_failed() { return AppError::other("Desktop MCP proxy task failed"); }

}  // namespace

Status run_desktop_mcp_proxy_on(std::string_view endpoint, std::string_view token, int in_fd, int out_fd) {
  auto target = check_proxy_target(endpoint, token);
  if (!target) return fail(target.error());

  EventQueue queue;
  auto transport = HttpTransport::create(
      std::move(*target), TransportSink{[&queue](std::string text) { queue.push(DesktopMessage{std::move(text)}); },
                                        [&queue] { queue.push(DesktopClosed{}); }});
  if (!transport) return fail(transport.error());
  StopPipe stop;
  if (!stop.valid()) return fail(AppError::other("Cannot initialize desktop MCP proxy"));

  auto reader = threads::start_thread("stdin reader", [&queue, &stop, in_fd] {
    // A reader that ends abnormally ends the input like a read error: the bridge is told either way.
    const auto read = run_guarded("stdin reader", [&]() -> Result<bool> {
      LineReader lines(in_fd, stop.read_end());
      return lines.run([&queue](std::string_view line) {
        if (is_jsonrpc_message(line)) queue.push(InputMessage{std::string(line)});
      });
    });
    queue.push(InputEnded{read && *read});
  });

  std::map<std::uint64_t, std::thread> forwards;
  std::uint64_t next_forward = 0;
  bool output_open = true;
  std::optional<Status> outcome;
  HttpTransport& http = **transport;

  while (!outcome) {
    RelayEvent event = queue.pop();
    if (auto* input = std::get_if<InputMessage>(&event)) {
      // A finished forward still counts until its completion is collected below.
      if (forwards.size() >= kMaxMessagesInFlight) {
        outcome = fail(AppError::invalid("Proxy request limit exceeded"));
        break;
      }
      const std::uint64_t id = next_forward++;
      forwards.emplace(
          id, threads::start_thread("mcp forward", [&queue, &http, id, text = std::move(input->text)]() mutable {
            Status result = run_guarded_as("mcp forward", task_failed(), [&] { return http.send(std::move(text)); });
            queue.push(ForwardDone{id, std::move(result)});
          }));
    } else if (auto* ended = std::get_if<InputEnded>(&event)) {
      // A read error of standard input ends the bridge like the end of input: the host is gone.
      (void)ended;
      outcome = Status{};
    } else if (auto* message = std::get_if<DesktopMessage>(&event)) {
      if (!output_open || !platform::write_all(out_fd, message->text + "\n")) {
        output_open = false;
        outcome = fail(AppError::other("Cannot write MCP stdio response"));
      }
    } else if (std::holds_alternative<DesktopClosed>(event)) {
      outcome = fail(AppError::other("Desktop MCP session closed"));
    } else if (auto* done = std::get_if<ForwardDone>(&event)) {
      if (auto it = forwards.find(done->id); it != forwards.end()) {
        it->second.join();
        forwards.erase(it);
      }
      if (!done->result) outcome = fail(done->result.error());
    }
  }

  // Shutdown: the HTTP side first, so nothing more arrives; then input; then the forwards, whose
  // requests get no reply.
  http.cancel();
  stop.signal();
  reader.join();
  for (auto& [id, thread] : forwards) thread.join();
  return *outcome;
}

Status run_desktop_mcp_proxy(std::string_view endpoint, std::string_view token) {
  return run_desktop_mcp_proxy_on(endpoint, token, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace vlm::mcp_stdio
