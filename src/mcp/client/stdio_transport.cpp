#include "mcp/client/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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
  std::mutex write_lock;
  platform::UniqueFd child_stdin;
  platform::UniqueFd child_stdout;
  platform::UniqueFd stop_read;
  platform::UniqueFd stop_write;
  std::shared_ptr<FrameBudgetGuard> guard;
  std::shared_ptr<McpPeer> peer;
  std::thread reader;
  std::optional<std::stop_callback<std::function<void()>>> on_closed;
  std::once_flag stopped;

  void wake_reader() {
    const char byte = 1;
    (void)write_without_sigpipe(stop_write.get(), &byte, 1);
  }

  // A read of the child's output that gives up when the stop pipe becomes readable.
  Result<std::size_t> read_some(std::span<char> buffer) {
    std::array<pollfd, 2> fds{pollfd{child_stdout.get(), POLLIN, 0}, pollfd{stop_read.get(), POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_from_errno(errno, "poll MCP stdout"));
      }
      if (fds[1].revents != 0) return std::size_t{0};
      const ssize_t got = ::read(child_stdout.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(AppError::io_from_errno(errno, "read MCP stdout"));
      }
      return static_cast<std::size_t>(got);
    }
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
  impl->child_stdin = std::move(child_stdin);
  impl->child_stdout = std::move(child_stdout);
  impl->guard = std::move(guard);
  impl->peer = std::move(peer);
  Impl* raw = impl.get();
  impl->peer->attach([raw](std::string text, std::optional<std::int64_t>) {
    std::lock_guard lock(raw->write_lock);
    if (!raw->child_stdin) return Status(fail(AppError::io("MCP stdin closed")));
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = write_without_sigpipe(raw->child_stdin.get(), text.data() + done, text.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return Status(fail(AppError::io_from_errno(errno, "write MCP stdin")));
      }
      done += static_cast<std::size_t>(wrote);
    }
    return Status{};
  });
  impl->on_closed.emplace(impl->guard->closed_token(), std::function<void()>([raw] { raw->wake_reader(); }));
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(impl)));
}

void StdioTransport::shutdown() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->on_closed.reset();
    impl_->wake_reader();
    if (impl_->reader.joinable()) impl_->reader.join();
    std::lock_guard lock(impl_->write_lock);
    impl_->child_stdin.reset();
    impl_->child_stdout.reset();
  });
}

}  // namespace vlm::mcp
