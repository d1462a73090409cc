/*
 * Builds each kind of AppError and turns it into two texts: one for display and one for log lines.
 * A factory stores the kind with its payload; display() and debug() later pick the form by that
 * kind, taking prefixes and names from a single table. Io errors also carry an operating-system
 * kind, which shows up in the debug form alone, and Presented errors carry a whole NativeMessage
 * in place of a text. Nothing here changes shared state.
 */
#include "core/error/app_error.hpp"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace vlm {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;  // empty: the text stands alone
  std::string_view key;
};

// Indexed by ErrorKind, in declaration order.
constexpr KindInfo kKinds[] = {
    {"Db", "数据库错误:", "error.db"},
    {"Io", "IO 错误:", "error.io"},
    {"Net", "网络错误:", "error.net"},
    {"Json", "序列化错误:", "error.json"},
    {"DownloadDns", "下载 DNS 解析失败:", "error.download_dns"},
    {"PathEscape", "路径越界:", "error.path_escape"},
    {"UnsafeArchive", "不安全归档:", "error.unsafe_archive"},
    {"NotFound", "未找到:", "error.not_found"},
    {"Invalid", "无效输入:", "error.invalid"},
    {"Denied", "权限被拒绝:", "error.denied"},
    {"Conflict", "冲突:", "error.conflict"},
    {"Unsupported", "不支持:", "error.unsupported"},
    {"Cancelled", "", "error.cancelled"},
    {"ContextLength", "", "error.raw"},
    {"Other", "", "error.raw"},
    {"Presented", "", ""},
};

// The index is not range-checked, so the table needs one row per enumerator, in the same order:
// ErrorKind::Invalid has value 8 and reads kKinds[8]. An enumerator inserted without its row would
// shift the names, prefixes and keys of those after it.
const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

constexpr std::string_view kCancelledText = "已取消";

// Rust-like debug quoting for log lines: quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 Chinese text, compare greater
  // than 0x20 and pass through unchanged, where a signed char would be negative and get escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

AppError AppError::db(std::string detail) { return {ErrorKind::Db, std::move(detail)}; }
AppError AppError::io(std::string detail, std::string os_kind) {
  AppError e{ErrorKind::Io, std::move(detail)};
  // Set apart from the text because display() leaves it out; equality still compares it, so two Io
  // errors with the same text but different kinds differ.
  e.os_kind_ = std::move(os_kind);
  return e;
}
// Takes the error number as an argument, so later calls that change errno cannot alter the result.
// With ENOENT and the action "open a.txt", Linux gives "open a.txt: No such file or directory (os
// error 2)" and the kind "not found". An empty action leaves out the colon as well.
AppError AppError::io_from_errno(int err, std::string_view action) {
  const auto kind = [err]() -> std::string {
    switch (err) {
      case ENOENT: return "not found";
      case EACCES:
      case EPERM: return "permission denied";
      case EEXIST: return "already exists";
      case ENOTDIR: return "not a directory";
      case EISDIR: return "is a directory";
      case ENOTEMPTY: return "directory not empty";
      case ENOSPC: return "storage full";
      case EINTR: return "interrupted";
      default: return "other";
    }
  }();
  std::string detail = std::string(action);
  if (!detail.empty()) detail += ": ";
  detail += fmt::format("{} (os error {})", std::strerror(err), err);
  return io(std::move(detail), kind);
}
AppError AppError::net(std::string detail) { return {ErrorKind::Net, std::move(detail)}; }
AppError AppError::json(std::string detail) { return {ErrorKind::Json, std::move(detail)}; }
AppError AppError::download_dns(std::string text) { return {ErrorKind::DownloadDns, std::move(text)}; }
AppError AppError::path_escape(std::string text) { return {ErrorKind::PathEscape, std::move(text)}; }
AppError AppError::unsafe_archive(std::string text) { return {ErrorKind::UnsafeArchive, std::move(text)}; }
AppError AppError::not_found(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
AppError AppError::invalid(std::string text) { return {ErrorKind::Invalid, std::move(text)}; }
AppError AppError::denied(std::string text) { return {ErrorKind::Denied, std::move(text)}; }
AppError AppError::conflict(std::string text) { return {ErrorKind::Conflict, std::move(text)}; }
AppError AppError::unsupported(std::string text) { return {ErrorKind::Unsupported, std::move(text)}; }
AppError AppError::cancelled() { return {ErrorKind::Cancelled, {}}; }
AppError AppError::context_length(std::string text) { return {ErrorKind::ContextLength, std::move(text)}; }
AppError AppError::other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
AppError AppError::presented(NativeMessage message) {
  AppError e{ErrorKind::Presented, {}};
  e.presented_ = std::move(message);
  return e;
}

std::string_view error_kind_key(ErrorKind kind) { return info(kind).key; }
std::string_view error_kind_name(ErrorKind kind) { return info(kind).name; }

std::string AppError::display() const {
  switch (kind_) {
    case ErrorKind::Cancelled: return std::string(kCancelledText);
    case ErrorKind::ContextLength:
    case ErrorKind::Other: return text_;
    case ErrorKind::Presented: return presented_.message;
    // Kinds with an empty prefix need a case of their own above, or their text would start with a
    // stray blank.
    default: return fmt::format("{} {}", info(kind_).prefix, text_);
  }
}

std::string AppError::debug() const {
  const auto name = info(kind_).name;
  switch (kind_) {
    case ErrorKind::Cancelled: return std::string(name);
    case ErrorKind::Io: return fmt::format("Io(Custom {{ kind: {}, error: {} }})", os_kind_, debug_quote(text_));
    case ErrorKind::Presented: {
      std::string args;
      for (const auto& [k, v] : presented_.args) {
        // Each entry adds at least its quotes, so this is empty for the first one only, even when
        // a key is empty. The map keeps the order stable by key: "a": "1", "b": "2".
        if (!args.empty()) args += ", ";
        args += debug_quote(k) + ": " + debug_quote(v);
      }
      return fmt::format("Presented(NativeMessage {{ key: {}, args: {{{}}}, message: {} }})", debug_quote(presented_.key),
                         args, debug_quote(presented_.message));
    }
    default: return fmt::format("{}({})", name, debug_quote(text_));
  }
}

std::string display_app_error(const AppError& error) { return error.display(); }

}  // namespace vlm

namespace vlm {

void PrintTo(const AppError& error, std::ostream* os) { *os << error.debug(); }

}  // namespace vlm
