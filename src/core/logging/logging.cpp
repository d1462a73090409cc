/*
 * Filters an event, formats it as one line on the calling thread and hands it through a spdlog
 * sink to the queued writer, which does the disk work. The installed logger sits in one atomic
 * pointer that every log call loads and that installation sets only while it is empty. The guard
 * returned by installation stops the writer when it is destroyed.
 */
#include "core/logging/logging.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/logging/daily_file.hpp"
#include "core/logging/queued_writer.hpp"

namespace vlm::logging {
namespace {

// The time stamp in UTC with microseconds, then the event text.
constexpr const char* kLinePattern = "%Y-%m-%dT%H:%M:%S.%fZ %v";
constexpr const char* kLoggerName = "velmora";

// Names are padded to five characters so that targets line up. The level is written here because
// the line pattern has no field for it.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// One event is one line: line breaks inside values are written as "\n".
void append_single_line(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

// Formats on the caller's thread and hands the finished line to the writer thread.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<QueuedWriter> writer) : writer_(std::move(writer)) {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(kLinePattern, spdlog::pattern_time_type::utc));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The event's own time goes along with the line, so an event logged just before midnight UTC
    // reaches its own day's file even if it is written later. A line the full queue refuses is
    // only counted by the writer.
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    writer_->push(msg.time, std::string(formatted.data(), formatted.size()));
  }
  // Does nothing: flushing the logger does not wait for the disk, LogGuard::flush does.
  void flush_() override {}

 private:
  std::shared_ptr<QueuedWriter> writer_;
};

// log() works on its own shared copy, so a logger taken out meanwhile lives until that call
// returns.
std::atomic<std::shared_ptr<spdlog::logger>> g_logger;

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (level == Level::Debug || level == Level::Trace) return false;
  for (std::string_view silenced : kSilencedTargets) {
    if (target == silenced) return false;
    // The length test makes sure two characters follow the silenced name. "http_client::pool" is
    // refused, while "http_client2" passes because "::" must come right after the name.
    if (target.size() > silenced.size() + 1 && target.starts_with(silenced) && target.substr(silenced.size(), 2) == "::")
      return false;
  }
  return true;
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string out(level_text(level));
  out += ' ';
  out += target;
  out += ": ";
  append_single_line(out, message);
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    append_single_line(out, field.value);
  }
  return out;
}

std::string log_file_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 1 is written as 02.
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto logger = g_logger.load();
  if (!logger) return;
  // The text is passed as an argument to "{}", so braces inside a message are not read as format
  // fields.
  logger->log(spdlog_level(level), "{}", format_event(level, target, message, fields));
}

LogGuard::LogGuard(std::shared_ptr<QueuedWriter> writer) : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() {
  // The installed logger's sink also holds the writer, so releasing this pointer alone would not
  // end the thread; stop() is called outright. A moved-from guard holds no writer and skips it.
  if (writer_) writer_->stop();
}
void LogGuard::flush() const {
  if (writer_) writer_->flush();
}
std::size_t LogGuard::dropped_lines() const { return writer_ ? writer_->dropped() : 0; }

Result<std::optional<LogGuard>> install_file_logger(const std::filesystem::path& logs_dir) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return fail(AppError::io_from_errno(ec.value(), "create log folder " + logs_dir.string()));
  // Checked before the file is opened, so a repeated install starts no second writer thread. The
  // exchange further down settles the case of two installs passing this check together.
  if (g_logger.load()) return std::optional<LogGuard>();

  // Today's file is opened here, so a log that cannot be written ends start-up in order instead
  // of losing every line silently.
  DailyUtcFile file(logs_dir, std::string(kLogFilePrefix));
  if (auto opened = file.open_for(std::chrono::system_clock::now()); !opened) return fail(std::move(opened.error()));
  auto writer = QueuedWriter::start(std::move(file), QueuedWriter::Options{.capacity = kQueueCapacityLines});
  if (!writer) return fail(std::move(writer.error()));
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<QueueSink>(*writer));
  logger->set_level(spdlog::level::info);
  std::shared_ptr<spdlog::logger> none;
  // Succeeds only while g_logger is still null, which is what none holds.
  if (!g_logger.compare_exchange_strong(none, logger)) {
    // Another logger won the race: this one stays inactive and its writer ends with the guard.
    return std::optional<LogGuard>();
  }
  return std::optional<LogGuard>(LogGuard(std::move(*writer)));
}

#ifdef VLM_TEST_BUILD
void uninstall_logger_for_tests() { g_logger.store(nullptr); }
#endif

}  // namespace vlm::logging
