/*
 * Turns a page's request into typed arguments and its outcome into a call of the reply sink. The
 * constructor parses a request that is not raw at once; argument reads then go through member(),
 * which settles bytes payloads, unreadable members and absent keys before a typed reader sees the
 * value. Those refusals are plain texts handed back to the glue, which can pass one on to
 * refuse(). Results leave through answer() or reply(), which queue the usage event only on success
 * and before the sink is called.
 */
#include "app/command_call.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/usage_events.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace vlm::app {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view text) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(text);
}

CommandCall::CommandCall(shell::App& app, shell::CommandRequest request, ReplySink reply, std::string_view usage_event)
    : app_(&app), request_(std::move(request)), reply_(std::move(reply)), usage_event_(usage_event) {
  // A raw request leaves payload_ null, which member() takes as the sign of a bytes payload.
  if (!request_.raw) read_payload();
}

void CommandCall::read_payload() {
  // The last argument turns exceptions off: malformed text yields a discarded value instead of a
  // throw.
  payload_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(request_.args_json, nullptr, false));
  if (!payload_->is_discarded()) return;
  // A member that cannot be read (a text holding a lone UTF-16 surrogate: no UTF-8 text can hold
  // it) is refused when the body asks for it, with its own name, while the others stay readable.
  // Arguments that are not a JSON object at all have no members, like any payload that is no object.
  auto members = json::read_object_member_texts(request_.args_json);
  // payload_ stays discarded here, so is_object() is false and a required key is refused as
  // missing.
  if (!members) return;
  *payload_ = nlohmann::json::object();
  for (const auto& [key, text] : *members) {
    auto value = json::read_json_value(text);
    if (value) {
      (*payload_)[key] = std::move(*value);
      // Should a key come twice, the later member decides, so the mark left by an unreadable
      // earlier one is cleared; the other branch drops an earlier value likewise.
      unreadable_members_.erase(key);
    } else {
      // The member's place within the arguments means nothing to the page; its reason does.
      unreadable_members_[key] = value.error().message;
      payload_->erase(key);
    }
  }
}

// Defined here because the header only forward-declares nlohmann::json, and unique_ptr needs the
// complete type to delete it.
CommandCall::~CommandCall() = default;
// The sink is exchanged for null because a moved-from std::function is left in an unspecified
// state, and awaits_answer() on the old object has to be false.
CommandCall::CommandCall(CommandCall&& other) noexcept
    : app_(other.app_),
      request_(std::move(other.request_)),
      reply_(std::exchange(other.reply_, nullptr)),
      usage_event_(std::move(other.usage_event_)),
      payload_(std::move(other.payload_)),
      unreadable_members_(std::move(other.unreadable_members_)),
      answered_(other.answered_) {}

std::expected<const nlohmann::json*, Refusal> CommandCall::member(std::string_view key, bool optional) const {
  if (!payload_) return std::unexpected(invalid_args_text(key, command(), bytes_payload_text(command(), key)));
  // Checked before the lookup, since an unreadable member is not in payload_ and would otherwise
  // pass for an absent one.
  if (auto unreadable = unreadable_members_.find(std::string(key)); unreadable != unreadable_members_.end()) {
    return std::unexpected(invalid_args_text(key, command(), unreadable->second));
  }
  const nlohmann::json* found = nullptr;
  if (payload_->is_object()) {
    auto it = payload_->find(key);
    if (it != payload_->end()) found = &*it;
  }
  if (optional) return (found == nullptr || found->is_null()) ? nullptr : found;
  // For get_game without its id the text is "invalid args `id` for command `get_game`: command
  // get_game missing required key id".
  if (found == nullptr) return std::unexpected(invalid_args_text(key, command(), missing_key_text(command(), key)));
  return found;
}

bool CommandCall::has_member(std::string_view key) const {
  return payload_ && payload_->is_object() && payload_->contains(key);
}

// A null member counts as present here, so the reader for T decides whether to take it.
template <typename T>
std::expected<T, Refusal> CommandCall::arg(std::string_view key) const {
  auto value = member(key, false);
  if (!value) return std::unexpected(std::move(value.error()));
  auto read = json::from_value<T>(**value);
  if (!read) return std::unexpected(invalid_args_text(key, command(), read.error().display()));
  return std::move(*read);
}

template <typename T>
std::expected<std::optional<T>, Refusal> CommandCall::optional_arg(std::string_view key) const {
  auto value = member(key, true);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::optional<T>();
  auto read = json::from_value<T>(**value);
  if (!read) return std::unexpected(invalid_args_text(key, command(), read.error().display()));
  return std::optional<T>(std::move(*read));
}

// The template bodies are in this file, so a type used by other files links only if it is listed
// below.
#define VLM_ARGUMENT_TYPE(T)                                                      \
  template std::expected<T, Refusal> CommandCall::arg<T>(std::string_view) const; \
  template std::expected<std::optional<T>, Refusal> CommandCall::optional_arg<T>(std::string_view) const;
VLM_ARGUMENT_TYPE(std::string)
VLM_ARGUMENT_TYPE(bool)
VLM_ARGUMENT_TYPE(std::uint64_t)
VLM_ARGUMENT_TYPE(std::int64_t)
VLM_ARGUMENT_TYPE(std::uint32_t)
VLM_ARGUMENT_TYPE(std::vector<std::string>)
#undef VLM_ARGUMENT_TYPE

std::string CommandCall::missing_state_text(std::string_view argument) const {
  return "state not managed for argument `" + std::string(argument) + "` of command `" + command() + "`";
}

void CommandCall::refuse(std::string_view text) { reply_(false, nlohmann::json(std::string(text)).dump()); }

void CommandCall::answer(const Result<std::string>& result) {
  if (!result) {
    reply_(false, app_error_to_display_string(result.error()));
    return;
  }
  if (!usage_event_.empty()) queue_usage_event(*app_, usage_event_);
  reply_(true, *result);
}

void CommandCall::reply(bool ok, std::string json) {
  answered_ = true;
  if (ok && !usage_event_.empty()) queue_usage_event(*app_, usage_event_);
  reply_(ok, std::move(json));
}

void CommandCall::answer(const Status& status) {
  if (!status) {
    answer(Result<std::string>(std::unexpected(status.error())));
    return;
  }
  // Already JSON text: the page receives the value null. Going through the other overload also
  // queues the usage event.
  answer(Result<std::string>("null"));
}

}  // namespace vlm::app
