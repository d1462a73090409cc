#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/plugins.hpp"

namespace vlm::shell {
namespace {

// How long a later launch waits for the running instance to listen, and then for its answer.
constexpr auto kConnectWindow = std::chrono::milliseconds(1000);
constexpr int kHandOverTimeoutMs = 10000;
constexpr std::size_t kMaxHandOverBytes = 65536;
constexpr int kAcceptedReadTimeoutSeconds = 1;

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
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      hand_over();
      std::exit(0);
    }
    return listen_for_launches();
  }

  void shutdown(App&) override {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    if (listener_) {
      listener_.reset();
      ::unlink(socket_path_.c_str());
    }
    lock_.reset();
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
    source_ = g_unix_fd_add(
        listener_.get(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<SingleInstancePlugin*>(data)->accept_launch();
          return G_SOURCE_CONTINUE;
        },
        this);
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
    write_all(peer.get(), "ok\n");
    peer.reset();
    if (callback_) callback_(*app_, std::move(args), std::move(cwd));
  }

  // A later launch: tell the running instance, then end whatever it answers.
  void hand_over() {
    nlohmann::json message{{"args", nlohmann::json::array()}, {"cwd", ""}};
    if (char* cwd = g_get_current_dir()) {
      message["cwd"] = cwd;
      g_free(cwd);
    }
    // The process's own arguments, as the kernel recorded them.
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
    Fd sock;
    const auto deadline = std::chrono::steady_clock::now() + kConnectWindow;
    for (;;) {
      sock = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr = socket_address(socket_path_);
      if (sock && ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      sock.reset();
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "warning: the running instance did not accept the hand-over\n");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!write_all(sock.get(), line)) {
      std::fprintf(stderr, "error: could not hand over to the running instance\n");
      return;
    }
    pollfd pfd{sock.get(), POLLIN, 0};
    if (::poll(&pfd, 1, kHandOverTimeoutMs) <= 0) {
      std::fprintf(stderr, "error: the running instance did not answer the hand-over\n");
    }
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

}  // namespace vlm::shell
