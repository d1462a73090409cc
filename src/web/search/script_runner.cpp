/*
 * Sends one JSON request line to a node process and gathers its answer, serving both pipes from a
 * single poll loop on the calling thread. Everything that can fail without a process (runtime
 * check, command, request line) comes first. Once the child is started, errors are no longer
 * returned on the spot: they are put in `failure`, which ends the loop and leads to one shared
 * cleanup. An answer is parsed only after the script has exited with success and its output has
 * reached end of file.
 */
#include "web/search/script_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util/program_stop.hpp"
#include "records/member_writers.hpp"
#include "web/search/public_query.hpp"

namespace vlm::web_search {

namespace {

using Clock = std::chrono::steady_clock;

// Also the longest one poll waits, so a cancellation or deadline is noticed within about this time
// even when the script is silent.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::size_t kReadChunk = 65536;

std::atomic<std::int64_t> run_limit_for_tests_ms{0};

// Zero or a negative value means no override, and kScriptRunLimit applies.
Clock::duration run_limit() {
  const auto ms = run_limit_for_tests_ms.load();
  return ms > 0 ? Clock::duration(std::chrono::milliseconds(ms)) : Clock::duration(kScriptRunLimit);
}

// Without this a write larger than the free pipe space would block the loop, and neither
// cancellation nor the run limit would be looked at.
Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(AppError::io_from_errno(errno, "fcntl"));
  return {};
}

// write(2) to a pipe whose reader may be gone: SIGPIPE is held back on this thread for the call
// and a pending one is taken away again, so the failure arrives as EPIPE and nothing else.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  // Kept because the signal calls below may change errno, while the caller decides by the errno of
  // the write.
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    // A zero timeout only collects a signal that is already pending and never waits for one. It
    // must be taken before the old mask returns, or it would be delivered then.
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// The script's end after a run that produced no answer: a grace to finish by itself, then the
// whole group is killed. At the program's end there is no grace: the group is killed at once.
void end_unfinished(platform::Child& child) {
  const auto give_up = Clock::now() + kScriptKillGrace;
  while (Clock::now() < give_up && !util::program_stopping()) {
    auto ended = child.has_ended();
    // When the child's state cannot be read, waiting longer is pointless and the group is killed
    // below.
    if (!ended) break;
    if (*ended) {
      (void)child.reap_ending_group();
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  child.kill_group();
}

}  // namespace

#ifdef VLM_TEST_BUILD
void set_script_run_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  run_limit_for_tests_ms.store(limit ? limit->count() : 0);
}
#endif

// Throws a JSON exception when a string is not valid UTF-8 (the strict handler);
// run_bing_search_script turns that into a Json error. The ordered type matters: plain
// nlohmann::json sorts its keys and would put `count` before `query`.
Result<std::string> search_script_request_line(std::string_view query, const records::BingPosition& position) {
  // The script reads the keys in this order.
  nlohmann::ordered_json page;
  records::write_result_page_fields(page, position);
  const nlohmann::ordered_json request = {{"query", query}, {"count", kScriptRequestCount}, {"position", page}};
  std::string line = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  if (line.size() > kMaxScriptTransferBytes) return fail(AppError::invalid(std::string(kQueryTooLargeText)));
  line.push_back('\n');
  return line;
}

Result<records::BrowserResponse> run_bing_search_script(const McpRuntime& runtime, std::string_view query,
                                                        const records::BingPosition& position, std::stop_token cancel,
                                                        std::optional<Clock::time_point> stop_at) {
  auto folder = resolve_web_search_runtime(runtime, cancel);
  if (!folder) return fail(std::move(folder.error()));
  auto command = prepare_node_runtime_command(*folder, kSearchScriptPath);
  if (!command) return fail(std::move(command.error()));
  command->stdin_mode = platform::ChildOutput::Pipe;
  command->stdout_mode = platform::ChildOutput::Pipe;
  command->stderr_mode = platform::ChildOutput::Null;
  std::string request;
  try {
    auto line = search_script_request_line(query, position);
    if (!line) return fail(std::move(line.error()));
    request = std::move(*line);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::json(e.what()));
  }
  // The last look at the token before a process exists; from the spawn on, leaving early means
  // ending the child as well.
  if (util::job_stopping(cancel)) return fail(AppError::cancelled());

  auto started = platform::spawn_child(*command);
  if (!started) return fail(std::move(started.error()));
  platform::Child& child = *started;
  // Counted from the start of the child, so time spent on preparing the runtime does not use up
  // the limit. `stop_at` is a fixed moment and does include that time.
  const auto limit = Clock::now() + run_limit();

  std::optional<AppError> failure;
  std::optional<platform::ChildExit> exit;
  std::string output;
  std::size_t written = 0;
  if (auto a = set_nonblocking(child.stdin_pipe().get()); !a) failure = a.error();
  if (auto b = set_nonblocking(child.stdout_pipe().get()); !failure && !b) failure = b.error();

  while (!failure) {
    // Tested before the run limit: when both have passed, the caller gets Cancelled and not the
    // timeout text.
    if (util::job_stopping(cancel) || (stop_at && Clock::now() >= *stop_at)) {
      failure = AppError::cancelled();
      break;
    }
    if (Clock::now() >= limit) {
      failure = AppError::other(std::string(kSearchTimedOutText));
      break;
    }
    if (!exit) {
      auto ended = child.has_ended();
      if (!ended) {
        failure = ended.error();
        break;
      }
      if (*ended) {
        // Its helpers go with it, so none of them can hold the output pipe open.
        auto reaped = child.reap_ending_group();
        if (!reaped) {
          failure = reaped.error();
          break;
        }
        exit = *reaped;
      }
    }
    const bool writing = child.stdin_pipe().get() >= 0;
    const bool reading = child.stdout_pipe().get() >= 0;
    // All three are needed. A script that has exited may still have unread output in the pipe, and
    // one that has closed its pipes may still be running, with its exit status unknown.
    if (!writing && !reading && exit) break;

    pollfd fds[2];
    nfds_t count = 0;
    if (writing) fds[count++] = {child.stdin_pipe().get(), POLLOUT, 0};
    if (reading) fds[count++] = {child.stdout_pipe().get(), POLLIN, 0};
    // With both pipes closed and the script still running, `count` is 0 and this is just a 20 ms
    // pause before the next look at the child.
    const int ready = ::poll(fds, count, static_cast<int>(kPollInterval.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = AppError::io_from_errno(errno, "poll");
      break;
    }
    for (nfds_t i = 0; i < count && !failure; ++i) {
      // Any event leads to the read or write, not just POLLIN and POLLOUT: a hang-up shows as a
      // read of 0 bytes and a vanished reader as EPIPE.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.stdin_pipe().get()) {
        const ssize_t n = write_without_sigpipe(fds[i].fd, std::string_view(request).substr(written));
        // EAGAIN and EINTR leave `written` as it is, and the next round sends the same remainder
        // again.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failure = AppError::io_from_errno(errno, "write to the search script");
        } else if (n > 0) {
          written += static_cast<std::size_t>(n);
          // The whole line is there: closing the pipe ends the script's input.
          if (written == request.size()) child.stdin_pipe().reset();
        }
      } else {
        char buffer[kReadChunk];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) failure = AppError::io_from_errno(errno, "read from the search script");
        } else if (n == 0) {
          child.stdout_pipe().reset();
        } else {
          output.append(buffer, static_cast<std::size_t>(n));
          // Checked after each append, so the buffer passes the 262144 limit by at most one chunk:
          // 327680 bytes at the most.
          if (output.size() > kMaxScriptTransferBytes) failure = AppError::other(std::string(kScriptFailedText));
        }
      }
    }
  }

  if (failure) {
    // Closed before the grace starts: a script waiting for input sees its end, and one stuck on a
    // full output pipe gets a write error instead of hanging until the kill.
    child.stdin_pipe().reset();
    child.stdout_pipe().reset();
    if (!exit) end_unfinished(child);
    return fail(std::move(*failure));
  }
  // `exit` is set here, as the loop ends without a failure only through the break that requires
  // it.
  if (!exit->success()) return fail(AppError::other(std::string(kScriptFailedText)));
  return records::read_browser_response(output);
}

}  // namespace vlm::web_search
