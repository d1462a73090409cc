// The application error: every fallible operation of the back end returns its result or one
// AppError. Front-end replies carry the NativeMessage form (key, args, message).
#pragma once

#include <expected>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm {

enum class ErrorKind {
  Db,
  Io,
  Net,
  Json,
  DownloadDns,
  PathEscape,
  UnsafeArchive,
  NotFound,
  Invalid,
  Denied,
  Conflict,
  Unsupported,
  Cancelled,
  ContextLength,
  Other,
  Presented,
};

// A localisable message: a catalogue key, its placeholder values (ordered by name) and the
// finished Chinese text.
struct NativeMessage {
  std::string key;
  std::map<std::string, std::string> args;
  std::string message;

  bool operator==(const NativeMessage&) const = default;
};

class AppError {
 public:
  // Wrapped failures of a lower layer; `detail` is that layer's own description.
  static AppError db(std::string detail);
  // `os_kind` names the operating-system error kind ("not found", "permission denied", "other"...).
  static AppError io(std::string detail, std::string os_kind = "other");
  static AppError io_from_errno(int err, std::string_view action);
  static AppError net(std::string detail);
  static AppError json(std::string detail);
  // Kinds that carry a text.
  static AppError download_dns(std::string text);
  static AppError path_escape(std::string text);
  static AppError unsafe_archive(std::string text);
  static AppError not_found(std::string text);
  static AppError invalid(std::string text);
  static AppError denied(std::string text);
  static AppError conflict(std::string text);
  static AppError unsupported(std::string text);
  static AppError cancelled();
  static AppError context_length(std::string text);
  static AppError other(std::string text);
  static AppError presented(NativeMessage message);

  ErrorKind kind() const { return kind_; }
  // The carried text, or the wrapped failure's description; empty for Cancelled and Presented.
  const std::string& text() const { return text_; }
  // The operating-system error kind of an Io error.
  const std::string& os_kind() const { return os_kind_; }
  const NativeMessage& presented_message() const { return presented_; }

  // The display text: the kind's prefix, one blank and the payload's text.
  std::string display() const;
  // The debug form used in log lines, e.g. Invalid("text").
  std::string debug() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::string os_kind_;
  NativeMessage presented_;
};

// GoogleTest prints errors through this: the debug form instead of raw bytes.
void PrintTo(const AppError& error, std::ostream* os);

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

// The message key of an error kind ("error.invalid"...); "error.raw" for ContextLength and Other,
// the message's own key for Presented.
std::string_view error_kind_key(ErrorKind kind);
// The kind's name as the debug form writes it ("Invalid").
std::string_view error_kind_name(ErrorKind kind);

std::string display_app_error(const AppError& error);
NativeMessage app_error_to_native_message(const AppError& error);

// Catalogue keys. A key that is not in the catalogue is a defect of the program and aborts.
NativeMessage localize_native_message_key(std::string_view key);
NativeMessage localize_native_message(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args);

// The usual way to reject an argument.
inline AppError invalid_input_error(std::string text) { return AppError::invalid(std::move(text)); }

// The error a failed front-end command answers: the compact JSON object {"key","args","message"}.
std::string native_message_json(const NativeMessage& message);
// The error value of a failed command (the JSON object as text).
std::string app_error_to_display_string(const AppError& error);

// The whole compiled-in catalogue document (all ten languages), for the front end's copy and tests.
std::string_view native_message_catalog_text();
// The catalogue keys in catalogue order.
std::vector<std::string> native_message_catalog_keys();

}  // namespace vlm
