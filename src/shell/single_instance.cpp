#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/logging/guarded.hpp"
#include "shell/plugins.hpp"
#include "shell/termination.hpp"

namespace vlm::shell {
namespace {

// How long a later launch waits for the running instance to listen, and then for its answer.
constexpr auto kConnectWindow = std::chrono::milliseconds(1000);
constexpr int kHandOverTimeoutMs = 10000;
// How long a later launch waits for an instance that hung up on it to let go of the lock.
constexpr auto kEndingInstanceWindow = std::chrono::milliseconds(kHandOverTimeoutMs);
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
constexpr std::size_t kMaxHandOverBytes = 65536;
constexpr int kAcceptedReadTimeoutSeconds = 1;
// The launch socket's place among the loop's sources: after GDK's events and post_to_main's work,
// both of the default priority.
constexpr int kLaunchPriority = G_PRIORITY_DEFAULT + 1;
// The status of a later launch that gave up on an ending instance: it did nothing it was asked,
// and a launcher or script that started it must not take that for success.
constexpr int kGaveUpOnEndingInstanceStatus = 1;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What an ending instance keeps until its process is gone: the lock, and the listening socket,
// on which every later launch is hung up on at once without an answer.
struct EndingInstance {
  Fd lock;
  Fd listener;
  std::string socket_path;
};

// Made once, when the event loop has ended, and never destroyed: the process's end lets go of it.
std::atomic<EndingInstance*> g_ending{nullptr};

void hang_up_until_exit(Fd lock, Fd listener, const std::string& socket_path) {
  auto* ending = new EndingInstance{std::move(lock), std::move(listener), socket_path};
  g_ending.store(ending);
  if (!ending->listener) return;
  const int listening = ending->listener.get();
  threads::start_thread("instance ending", [listening] {
    for (;;) {
      pollfd pfd{listening, POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      // Closed unread: the launch sees the hang-up of an instance on its way out.
      Fd peer(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }).detach();
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondLaunchCallback callback) : callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }
  bool handle(App&, const CommandRequest&, const Responder&) override { return false; }

  Status init(App& app) override {
    app_ = &app;
    const std::filesystem::path dir = g_get_user_runtime_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string base = (dir / app.context().config.identifier).string();
    lock_path_ = base + ".lock";
    socket_path_ = base + ".sock";
    if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return fail(AppError::invalid("the runtime folder's path is too long for the single-instance socket"));
    }
    lock_ = Fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_) return fail(AppError::io_from_errno(errno, "open the single-instance lock"));
    if (!take_lock()) {
      switch (hand_over()) {
        case HandOver::Instance: break;
        case HandOver::Ended: std::exit(0);
        case HandOver::GaveUpOnEndingInstance: std::exit(kGaveUpOnEndingInstanceStatus);
      }
    }
    return listen_for_launches();
  }

  void shutdown(App&) override {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    // The rest of the ending (the pools, the managed state, the database) still has the data root
    // open: the lock and the socket stay with the process to its very end.
    hang_up_until_exit(std::move(lock_), std::move(listener_), socket_path_);
  }

 private:
  Status listen_for_launches() {
    ::unlink(socket_path_.c_str());  // a socket left by a crashed instance; we hold the lock
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) return fail(AppError::io_from_errno(errno, "create the single-instance socket"));
    sockaddr_un addr = socket_address(socket_path_);
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener_.get(), 8) != 0) {
      return fail(AppError::io_from_errno(errno, "listen on the single-instance socket"));
    }
    // Below the window's events and the work posted to the loop: a pass of the loop dispatches
    // only its most urgent ready sources, so a close or an exit that is pending when a launch
    // arrives is handled first, and the launch then finds the instance ending and is hung up on.
    source_ = g_unix_fd_add_full(
        kLaunchPriority, listener_.get(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<SingleInstancePlugin*>(data)->accept_launch();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    return {};
  }

  void accept_launch() {
    Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    // Only launches of the same user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    timeval timeout{kAcceptedReadTimeoutSeconds, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buffer[4096];
    while (message.size() < kMaxHandOverBytes && message.find('\n') == std::string::npos) {
      ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      message.append(buffer, static_cast<std::size_t>(n));
    }
    const auto parsed = nlohmann::json::parse(message.substr(0, message.find('\n')), nullptr, false);
    std::vector<std::string> args;
    std::string cwd;
    if (parsed.is_object()) {
      if (auto a = parsed.find("args"); a != parsed.end() && a->is_array()) {
        for (const auto& each : *a) {
          if (each.is_string()) args.push_back(each.get<std::string>());
        }
      }
      if (auto c = parsed.find("cwd"); c != parsed.end() && c->is_string()) cwd = c->get<std::string>();
    }
    // An instance on its way out does not take the launch: hung up on, the launch waits for the
    // lock and carries on as the instance, as it does with the listener of the end itself.
    if (instance_ending()) return;
    write_all(peer.get(), "ok\n");
    peer.reset();
    if (callback_) callback_(*app_, std::move(args), std::move(cwd));
  }

  bool take_lock() { return ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0; }

  // Why one delivery of this launch to the instance holding the lock ended.
  enum class Delivery { Answered, HungUp, NoAnswer, SendFailed };

  // How a later launch's hand-over ended: this launch ends (the instance has the launch, or could
  // not be told), it gave up on an ending instance that kept its lock, or it holds the lock.
  enum class HandOver { Ended, GaveUpOnEndingInstance, Instance };

  // A later launch: tell the running instance, then end whatever it answers. An instance that hangs
  // up without an answer is on its way out: a process being ended keeps its lock and its listening
  // socket, which still accepts connections, until the last of its threads is gone. This launch
  // then waits for the lock and carries on as the instance.
  HandOver hand_over() {
    const std::string line = launch_message();
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> hung_up_at;
    for (;;) {
      if (Fd sock = connect_to_instance()) {
        switch (deliver(sock.get(), line)) {
          case Delivery::Answered: return HandOver::Ended;
          case Delivery::NoAnswer:
            std::fprintf(stderr, "error: the running instance did not answer the hand-over\n");
            return HandOver::Ended;
          case Delivery::SendFailed:
            std::fprintf(stderr, "error: could not hand over to the running instance\n");
            return HandOver::Ended;
          case Delivery::HungUp:
            if (!hung_up_at) hung_up_at = std::chrono::steady_clock::now();
            break;
        }
      }
      if (take_lock()) {
        if (hung_up_at)
          std::fprintf(stderr, "note: the running instance was ending; this launch carries on as the instance\n");
        return HandOver::Instance;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!hung_up_at && now >= started + kConnectWindow) {
        std::fprintf(stderr, "warning: the running instance did not accept the hand-over\n");
        return HandOver::Ended;
      }
      if (hung_up_at && now >= *hung_up_at + kEndingInstanceWindow) {
        std::fprintf(stderr, "error: the running instance hung up on the hand-over and kept its lock\n");
        return HandOver::GaveUpOnEndingInstance;
      }
      std::this_thread::sleep_for(kRetryInterval);
    }
  }

  // The process's own arguments, as the kernel recorded them, and its working folder, as one line.
  static std::string launch_message() {
    nlohmann::json message{{"args", nlohmann::json::array()}, {"cwd", ""}};
    if (char* cwd = g_get_current_dir()) {
      message["cwd"] = cwd;
      g_free(cwd);
    }
    std::string cmdline;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      char buffer[4096];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) cmdline.append(buffer, n);
      std::fclose(f);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < cmdline.size(); ++i) {
      if (cmdline[i] == '\0') {
        message["args"].push_back(std::string(cmdline.substr(start, i - start)));
        start = i + 1;
      }
    }
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }

  Fd connect_to_instance() const {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = socket_address(socket_path_);
    if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return sock;
  }

  // The instance answers once it has read the launch; a hang-up before that means it is ending.
  static Delivery deliver(int fd, const std::string& line) {
    if (!write_all(fd, line)) return errno == EPIPE || errno == ECONNRESET ? Delivery::HungUp : Delivery::SendFailed;
    pollfd pfd{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, kHandOverTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Delivery::NoAnswer;
    char answer[16];
    ssize_t n;
    do {
      n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? Delivery::Answered : Delivery::HungUp;
  }

  SecondLaunchCallback callback_;
  App* app_ = nullptr;
  std::string lock_path_;
  std::string socket_path_;
  Fd lock_;
  Fd listener_;
  guint source_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondLaunchCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

void remove_single_instance_socket() {
  // Still under the lock: no later launch can have bound a socket of its own at this path.
  const EndingInstance* ending = g_ending.load();
  if (ending != nullptr && ending->listener) ::unlink(ending->socket_path.c_str());
}

}  // namespace vlm::shell
