/*
 * Decides from a server's arguments whether the managed Chromium is needed, and runs its installer
 * to the end. The run goes in strict order: build the command, spawn, confirm the process group,
 * wait, then reap. wait_for_exit reports why the waiting stopped and leaves the child unreaped.
 * Its caller therefore reaps on both paths, after a normal exit as well as after a kill, before it
 * chooses the result.
 */
#include "mcp/launch/chromium_installer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/platform/child_process.hpp"
#include "core/platform/unique_fd.hpp"
#include "mcp/launch/child_command.hpp"
#include "mcp/launch/reap.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStartFailedText = "无法启动内置 Chromium 安装程序，请检查应用运行时。";
constexpr std::string_view kScopeFailedText = "无法为 Chromium 安装程序建立可取消的进程范围。";
constexpr std::string_view kTimedOutText = "Playwright 自动安装 Chromium 超时，请检查网络后重新启动该工具。";
constexpr std::string_view kUnreadableText = "无法读取 Chromium 安装结果。";
constexpr std::string_view kProxyNames[] = {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "ALL_PROXY",
                                            "https_proxy", "http_proxy", "no_proxy", "all_proxy"};
constexpr std::string_view kEndpointOptions[] = {"--endpoint", "--extension", "--cdp-endpoint", "--executable-path"};

enum class Waited { Exited, Cancelled, TimedOut, Failed };

// Waits for the child's exit, the token or the time limit, whichever comes first, on events only.
Waited wait_for_exit(platform::Child& child, std::stop_token cancel, std::chrono::milliseconds wait) {
  // The pidfd becomes readable when the process ends, which lets one poll watch both the exit and
  // the cancel event.
  const platform::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  const platform::UniqueFd cancel_fd(::eventfd(0, EFD_CLOEXEC));
  if (!exit_fd || !cancel_fd) return Waited::Failed;
  // Declared after cancel_fd and so destroyed before it: the destructor waits for a running
  // callback, which therefore never writes to a closed descriptor. If the token is already raised,
  // the callback runs at once, here.
  std::stop_callback on_cancel(cancel, [fd = cancel_fd.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  });
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Checked before the exit, so a cancel wins when both have happened.
    if (cancel.stop_requested()) return Waited::Cancelled;
    auto ended = child.has_ended();
    if (!ended) return Waited::Failed;
    if (*ended) return Waited::Exited;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Waited::TimedOut;
    pollfd entries[2] = {{exit_fd.get(), POLLIN, 0}, {cancel_fd.get(), POLLIN, 0}};
    // The cast above drops fractions of a millisecond, so one is added: with 1.7 ms left, poll
    // waits up to 2 ms instead of waking at 1 and reporting a time-out early. An interrupted poll
    // goes round again with the remaining time computed afresh.
    if (::poll(entries, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return Waited::Failed;
  }
}

std::string exit_status_text(const platform::ChildExit& exit) {
  if (exit.signaled) return exit.status_text();
  const auto code = static_cast<std::uint32_t>(exit.code);
  // Codes with the top bit set are shown in hexadecimal: -1 reads "0xFFFFFFFF", while 1 reads
  // "exit code: 1".
  if (code & 0x80000000U) return fmt::format("0x{:08X}", code);
  return fmt::format("exit code: {}", code);
}

// The proxy settings of the program's environment. The names differ only in case, and tools read
// one form or the other: each is passed exactly as the program has it, never merged with its
// other-case twin.
void copy_proxy_variables(platform::ChildCommand& command,
                          const std::vector<std::pair<std::string, std::string>>& program_env) {
  for (const std::string_view name : kProxyNames) {
    for (const auto& [key, value] : program_env) {
      // Added directly because set_child_env ignores case and would fold "https_proxy" into
      // "HTTPS_PROXY".
      if (key == name) command.env.emplace_back(key, value);
    }
  }
}

}  // namespace

bool needs_runtime_chromium(const std::vector<std::string>& args) {
  std::optional<std::string> browser;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto equals = arg.find('=');
    // Without an equals sign, find gives npos and the name is the whole argument;
    // "--browser=chromium" is cut to "--browser".
    const std::string_view name = std::string_view(arg).substr(0, equals);
    for (const std::string_view option : kEndpointOptions) {
      if (name == option) return false;
    }
    if (name != "--browser") continue;
    if (equals != std::string::npos) {
      browser = arg.substr(equals + 1);
    } else {
      // A last "--browser" with no value clears an earlier choice, so the answer becomes false.
      browser = i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    }
  }
  // An empty optional never equals the text, so arguments that name no browser give false.
  return browser == "chromium";
}

Status run_chromium_installer(const std::filesystem::path& runtime,
                              const std::vector<std::pair<std::string, std::string>>& program_env, std::stop_token cancel,
                              std::chrono::milliseconds wait) {
  auto command = web_search::prepare_node_runtime_command(runtime, web_search::kPlaywrightCliPath);
  if (!command) return fail(std::move(command.error()));
  for (const char* arg : {"install", "--no-shell", "--no-remove", "--no-progress", "chromium"}) {
    command->args.emplace_back(arg);
  }
  set_child_env(*command, "PLAYWRIGHT_DOWNLOAD_CONNECTION_TIMEOUT", "120000");
  // The browser download is the only child that goes the way the program is set up to go.
  copy_proxy_variables(*command, program_env);
  web_search::apply_system_proxy(*command, program_env);
  command->stdin_mode = platform::ChildOutput::Null;
  command->stdout_mode = platform::ChildOutput::Null;
  command->stderr_mode = platform::ChildOutput::Null;
  auto started = platform::spawn_child(*command);
  if (!started) return fail(AppError::other(std::string(kStartFailedText)));
  platform::Child child = std::move(*started);
  // The group of its own is the installer's process scope; check it was made.
  if (::getpgid(child.pid()) != child.pid()) return fail(AppError::other(std::string(kScopeFailedText)));

  const Waited waited = wait_for_exit(child, cancel, wait);
  if (waited == Waited::Exited) {
    auto exit = child.reap_ending_group();  // kills what the installer left behind, then reaps it
    if (!exit) return fail(AppError::other(std::string(kUnreadableText)));
    // Exit code 0 is not the only thing reported: any other ending puts its status into the
    // message below.
    if (exit->success()) return {};
    return fail(AppError::other(fmt::format(
        "Playwright 自动安装 Chromium 失败（{}）。请检查网络、磁盘空间和浏览器缓存的写入权限，然后重新启动该工具。",
        exit_status_text(*exit))));
  }
  // Reached after a cancel, a time-out or a failed wait, when the installer may still be running.
  child.request_kill();
  // A failure to reap is returned in place of the cancel or time-out result.
  if (auto reaped = wait_mcp_child_exit(std::move(child)); !reaped) return reaped;
  switch (waited) {
    case Waited::Cancelled: return fail(AppError::cancelled());
    case Waited::TimedOut: return fail(AppError::other(std::string(kTimedOutText)));
    default: return fail(AppError::other(std::string(kUnreadableText)));
  }
}

}  // namespace vlm::mcp
