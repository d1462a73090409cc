// The process-wide log: one line per event, written to a daily file "manager.log.<UTC date>" in
// the data root's folder "logs" by a background writer thread. Emitting never waits for the disk:
// lines pass through a queue of at most 128,000 lines, and a line that finds it full is dropped.
// The filter is fixed (info and above, minus the chatty protocol and HTTP libraries) and nothing
// in the environment changes it or the layout. Before a logger is installed, events go nowhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

inline constexpr std::size_t kQueueCapacityLines = 128000;
inline constexpr std::string_view kLogFilePrefix = "manager.log";

// Targets that never reach the log, whatever their level: the MCP protocol library, the HTTP
// client, MCP traffic over that client, and the HTTP/1 and HTTP/2 implementations.
inline constexpr std::string_view kSilencedTargets[] = {"mcp_protocol", "http_client", "mcp_http_client", "http1", "http2"};

// The fixed filter: a target is silenced together with its sub-targets ("http_client::pool").
bool enabled(Level level, std::string_view target);

// The text after the time stamp: "WARN velmora_lib::app: message code=x message=y". Pure.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

// "manager.log.YYYY-MM-DD" for the UTC date of `when`. Pure.
std::string log_file_name(std::chrono::system_clock::time_point when);

// Emits one event through the installed logger; does nothing when none is installed or the
// filter refuses it. Any thread; never blocks on the writer.
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Keeps the writer thread alive; dropping it writes out what is queued and stops the thread.
class QueuedWriter;
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<QueuedWriter> writer);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  // Waits until every line queued so far is on disk (tests and orderly shutdown).
  void flush() const;
  // Lines dropped because the queue was full.
  std::size_t dropped_lines() const;

 private:
  std::shared_ptr<QueuedWriter> writer_;
};

// Creates `logs_dir` and today's file when missing and installs the process-wide logger writing
// there. When a logger is already installed the new one stays inactive: the result is then no
// guard. Fails with the I/O error when the folder or the file cannot be created or the writer
// thread not started.
Result<std::optional<LogGuard>> install_file_logger(const std::filesystem::path& logs_dir);

#ifdef VLM_TEST_BUILD
// Test builds only: takes the installed logger away, so that the next install_file_logger of
// this process installs its own; until then events go nowhere. A test that reads what its own
// start-up logs calls it first, whatever an earlier test of the same process installed.
void uninstall_logger_for_tests();
#endif

}  // namespace vlm::logging
