// What one start of the local MCP server shares between its HTTP service, its MCP sessions and
// the server's phase: the credential, the shutdown signal, the call tracker and the limits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "mcp/local_server/auth.hpp"

namespace vlm::local_mcp {

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::size_t kMaxRunningCalls = 8;

// Counts the tool-call executions in flight. Once closed it counts nothing new, and waiters wake
// as soon as the count is zero.
class CallTracker {
 public:
  // False once closed.
  bool track();
  void untrack();
  void close();
  void wait_closed_and_empty();
  // As wait_closed_and_empty, until `until` fires; false when calls were still counted then.
  bool wait_closed_and_empty(const std::stop_token& until);
  // As wait_closed_and_empty, for at most `limit`; false when calls were still counted then.
  bool wait_closed_and_empty_for(std::chrono::steady_clock::duration limit);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

// A counting semaphore that is only ever tried, never waited on.
class TrySemaphore {
 public:
  explicit TrySemaphore(std::size_t permits) : free_(permits) {}
  bool try_acquire();
  void release();

 private:
  std::mutex mutex_;
  std::size_t free_;
};

struct LocalServerContext {
  explicit LocalServerContext(LocalAuth auth_value) : auth(std::move(auth_value)) {}
  LocalServerContext(const LocalServerContext&) = delete;
  LocalServerContext& operator=(const LocalServerContext&) = delete;

  const LocalAuth auth;
  CallTracker tracker;
  TrySemaphore sessions{kMaxSessions};
  TrySemaphore calls{kMaxRunningCalls};

  bool shutdown_fired() const { return shutdown_.load(); }
  // Fires with the shutdown signal; running calls stop through it.
  std::stop_token shutdown_token() const { return shutdown_stop_.get_token(); }
  // Runs `action` once the shutdown signal fires (at once when it already has).
  void on_shutdown(std::function<void()> action);

  // Under the accepting lock: runs `start` and returns true while the context still accepts
  // work, else returns false without running it.
  bool admit(const std::function<void()>& start);

  // Stops admitting calls, fires the shutdown signal, closes the tracker. Safe to repeat.
  void begin_shutdown();

 private:
  std::atomic<bool> shutdown_{false};
  std::stop_source shutdown_stop_;
  std::mutex accepting_mutex_;
  bool accepting_ = true;
  std::mutex signal_mutex_;
  std::vector<std::function<void()>> on_shutdown_;
};

}  // namespace vlm::local_mcp
