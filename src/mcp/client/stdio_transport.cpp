#include "mcp/client/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "mcp/budget/stdio_limit.hpp"

namespace vlm::mcp {
namespace {

constexpr std::size_t kReadChunkBytes = 65536;

// write(2) to a pipe whose reader may be gone: SIGPIPE is held back on this thread for the call
// and a pending one is taken away again, so the failure arrives as EPIPE and nothing else.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

}  // namespace

struct StdioTransport::Impl {
  struct Outgoing {
    std::string text;
    std::optional<std::int64_t> request_id;
  };

  platform::UniqueFd child_stdin;
  platform::UniqueFd child_stdout;
  platform::UniqueFd stop_read;
  platform::UniqueFd stop_write;
  std::shared_ptr<FrameBudgetGuard> guard;
  std::shared_ptr<McpPeer> peer;
  std::thread reader;
  std::thread writer;
  std::optional<std::stop_callback<std::function<void()>>> on_closed;
  std::once_flag stopped;

  // What waits to be written, oldest first; the writer thread alone touches child_stdin.
  std::mutex queue_lock;
  std::condition_variable queued;
  std::deque<Outgoing> outgoing;
  bool writing_ended = false;  // the child stopped reading, or the transport is shutting down

  void wake_threads() {
    const char byte = 1;
    (void)write_without_sigpipe(stop_write.get(), &byte, 1);
    {
      std::lock_guard lock(queue_lock);
      writing_ended = true;
    }
    queued.notify_all();
  }

  bool stop_requested() const {
    pollfd stop{stop_read.get(), POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
  }

  // Waits until `fd` is ready for `events` or the stop pipe becomes readable; false for the latter.
  bool wait_ready(int fd, short events) const {
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop_read.get(), POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return false;
      return true;
    }
  }

  // A read of the child's output that gives up when the stop pipe becomes readable.
  Result<std::size_t> read_some(std::span<char> buffer) {
    while (true) {
      if (!wait_ready(child_stdout.get(), POLLIN)) {
        const int saved = errno;
        if (stop_requested()) return std::size_t{0};
        return fail(AppError::io_from_errno(saved, "poll MCP stdout"));
      }
      const ssize_t got = ::read(child_stdout.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(AppError::io_from_errno(errno, "read MCP stdout"));
      }
      return static_cast<std::size_t>(got);
    }
  }

  // One message on the child's input, however slowly the child takes it; false when the child
  // no longer reads or the transport stops first.
  bool write_message(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = write_without_sigpipe(child_stdin.get(), text.data() + done, text.size() - done);
      if (wrote >= 0) {
        done += static_cast<std::size_t>(wrote);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      if (!wait_ready(child_stdin.get(), POLLOUT)) return false;
    }
    return true;
  }

  // The writer thread: the callers' messages are only queued, so a child that stops reading its
  // input holds up this thread alone, never a caller beyond its own cancellation and time-out.
  void write_queued() {
    while (true) {
      Outgoing next;
      {
        std::unique_lock lock(queue_lock);
        queued.wait(lock, [this] { return writing_ended || !outgoing.empty(); });
        if (writing_ended) break;
        next = std::move(outgoing.front());
        outgoing.pop_front();
      }
      if (write_message(next.text)) continue;
      std::deque<Outgoing> unsent;
      {
        std::lock_guard lock(queue_lock);
        writing_ended = true;
        unsent.swap(outgoing);
      }
      unsent.push_front(std::move(next));
      for (const auto& message : unsent) {
        if (message.request_id)
          peer->fail_request(*message.request_id, TransportFailure{TransportFailure::Kind::Closed, {}, 0});
      }
      return;
    }
  }

  Status enqueue(std::string text, std::optional<std::int64_t> request_id) {
    {
      std::lock_guard lock(queue_lock);
      if (writing_ended) return fail(AppError::io("MCP stdin closed"));
      text.push_back('\n');
      outgoing.push_back(Outgoing{std::move(text), request_id});
    }
    queued.notify_one();
    return {};
  }

  void run() {
    auto limited = limit_stdio_line_length([this](std::span<char> buffer) { return read_some(buffer); }, guard);
    std::string line;
    std::array<char, kReadChunkBytes> buffer{};
    while (true) {
      auto got = limited.read(buffer);
      if (!got || *got == 0) break;
      std::string_view chunk(buffer.data(), *got);
      while (!chunk.empty()) {
        const auto newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
          line.append(chunk);
          break;
        }
        line.append(chunk.substr(0, newline));
        chunk.remove_prefix(newline + 1);
        deliver(line);
        line.clear();
      }
    }
    peer->transport_ended();
  }

  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A line that is not JSON is not a message of the protocol; the server's own business.
    if (message.is_discarded()) return;
    peer->receive(message);
  }
};

StdioTransport::StdioTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StdioTransport::~StdioTransport() { shutdown(); }

Result<std::unique_ptr<StdioTransport>> StdioTransport::start(platform::UniqueFd child_stdin,
                                                              platform::UniqueFd child_stdout,
                                                              std::shared_ptr<FrameBudgetGuard> guard,
                                                              std::shared_ptr<McpPeer> peer) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io_from_errno(errno, "pipe"));
  impl->stop_read.reset(fds[0]);
  impl->stop_write.reset(fds[1]);
  // Our end of the child's input never blocks: the writer waits for room together with the stop pipe.
  const int flags = ::fcntl(child_stdin.get(), F_GETFL);
  if (flags < 0 || ::fcntl(child_stdin.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(AppError::io_from_errno(errno, "fcntl MCP stdin"));
  }
  impl->child_stdin = std::move(child_stdin);
  impl->child_stdout = std::move(child_stdout);
  impl->guard = std::move(guard);
  impl->peer = std::move(peer);
  Impl* raw = impl.get();
  impl->peer->attach([raw](std::string text, std::optional<std::int64_t> request_id, bool) {
    return raw->enqueue(std::move(text), request_id);
  });
  impl->on_closed.emplace(impl->guard->closed_token(), std::function<void()>([raw] { raw->wake_threads(); }));
  impl->reader = threads::start_thread("mcp stdio reader", [raw] { raw->run(); });
  impl->writer = threads::start_thread("mcp stdio writer", [raw] { raw->write_queued(); });
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(impl)));
}

void StdioTransport::shutdown() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->on_closed.reset();
    impl_->wake_threads();
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->writer.joinable()) impl_->writer.join();
    impl_->child_stdin.reset();
    impl_->child_stdout.reset();
  });
}

}  // namespace vlm::mcp
