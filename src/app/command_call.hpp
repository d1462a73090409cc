// One front-end command on its way through its glue: the managed states it takes, its named
// arguments read from the payload, and its one answer. The texts of a refusal before the body
// runs are the dispatcher's own ("invalid args `id` for command `get_game`: ..."); a failed body
// answers its error object. Used on the thread that runs the glue.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/read_error.hpp"
#include "shell/app.hpp"

namespace vlm::app {

// Delivers the answer: `ok` with the result's JSON text, or a failure with a JSON value.
using ReplySink = std::function<void(bool ok, std::string json)>;

// A refusal before the body ran: the text the front end receives as a JSON string.
using Refusal = std::string;

// "command <command> missing required key <key>"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command <command> expected a value for key <key> but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "invalid args `<key>` for command `<command>`: <text>"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view text);

class CommandCall {
 public:
  // `usage_event` is queued after a successful body; empty for none.
  CommandCall(shell::App& app, shell::CommandRequest request, ReplySink reply, std::string_view usage_event = {});
  ~CommandCall();
  CommandCall(CommandCall&&) noexcept;
  CommandCall(const CommandCall&) = delete;

  shell::App& app() const { return *app_; }
  const std::string& command() const { return request_.command; }
  // The request as the page sent it: the window, and for a raw request its bytes and headers.
  const shell::CommandRequest& request() const { return request_; }

  // A copy of the managed state of type T (its parts are shared handles).
  template <typename T>
  std::expected<T, Refusal> state(std::string_view argument) const {
    if (auto* value = app_->try_state<T>()) return *value;
    return std::unexpected(missing_state_text(argument));
  }

  // The required argument `key`: text/path (std::string), bool, uint (std::uint64_t), int
  // (std::int64_t), uint32 (std::uint32_t) or list (std::vector<std::string>).
  template <typename T>
  std::expected<T, Refusal> arg(std::string_view key) const;
  // The same, absent when the member is missing or null.
  template <typename T>
  std::expected<std::optional<T>, Refusal> optional_arg(std::string_view key) const;

  // Whether the payload holds the member `key` at all (null included), for arguments whose absence
  // means something else than null.
  bool has_member(std::string_view key) const;

  // A record argument read by its owner's reader.
  template <typename T, typename Reader>
  std::expected<T, Refusal> record_arg(std::string_view key, Reader reader) const {
    auto value = member(key, false);
    if (!value) return std::unexpected(std::move(value.error()));
    std::expected<T, json::ReadError> read = reader(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command(), read.error().display()));
    return std::move(*read);
  }

  // The same for an optional record argument: absent when the member is missing or null.
  template <typename T, typename Reader>
  std::expected<std::optional<T>, Refusal> optional_record_arg(std::string_view key, Reader reader) const {
    auto value = member(key, true);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::optional<T>();
    std::expected<T, json::ReadError> read = reader(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command(), read.error().display()));
    return std::optional<T>(std::move(*read));
  }

  // Answers a failure before the body ran.
  void refuse(std::string_view text);
  // Answers the body's JSON result or its error object; a success queues the usage event first.
  void answer(const Result<std::string>& result);
  // For bodies without a result: success answers null.
  void answer(const Status& status);
  // For bodies whose failures have a JSON form of their own: the result, or that rejection value.
  void reply(bool ok, std::string json);
  // Whether this call still owes its answer: not answered yet, and not handed over to another.
  bool awaits_answer() const { return static_cast<bool>(reply_) && !answered_; }

 private:
  // The payload member `key`; nullptr for an absent optional one. Refusals: bytes payload,
  // missing required key, a member the reader could not read (all wrapped).
  std::expected<const nlohmann::json*, Refusal> member(std::string_view key, bool optional) const;
  std::string missing_state_text(std::string_view argument) const;
  void read_payload();

  shell::App* app_;
  shell::CommandRequest request_;
  ReplySink reply_;
  std::string usage_event_;
  std::unique_ptr<nlohmann::json> payload_;                // the parsed arguments; null for a bytes payload
  std::map<std::string, std::string> unreadable_members_;  // key -> the reader's reason
  bool answered_ = false;
};

}  // namespace vlm::app
