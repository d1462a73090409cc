// Where a user message came from: the user's own typing or a prompt the front end composed for
// an action. Stored with the message as a compact JSON object (keys in byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "core/json/read_error.hpp"
#include "core/json/record.hpp"

namespace vlm::agent {

struct UserOrigin {};
struct ModRequestOrigin {
  std::uint32_t version = 0;
  std::string action;
  bool batch = false;
  std::vector<nlohmann::json> targets;
};
struct AdapterPromptOrigin {};
struct QuestionnaireAnswerOrigin {};
struct GameRenameOrigin {};

struct PromptOrigin
    : std::variant<UserOrigin, ModRequestOrigin, AdapterPromptOrigin, QuestionnaireAnswerOrigin, GameRenameOrigin> {
  using variant::variant;
};

std::expected<PromptOrigin, json::ReadError> deserialize_prompt_origin(const nlohmann::json& value);
// The stored text; a mod request also keeps the message content as "originalContent".
std::string build_origin_json(const PromptOrigin& origin, std::string_view content);

}  // namespace vlm::agent

#define VLM_AGENT_EMPTY_ORIGIN(Type, Name)                    \
  template <>                                                 \
  struct vlm::json::Record<vlm::agent::Type> {                \
    static constexpr std::string_view name = Name;            \
    static constexpr auto fields = std::tuple{};              \
    static constexpr UnknownKeys unknown = UnknownKeys::Skip; \
  };
VLM_AGENT_EMPTY_ORIGIN(UserOrigin, "PromptOrigin::User")
VLM_AGENT_EMPTY_ORIGIN(AdapterPromptOrigin, "PromptOrigin::AdapterPrompt")
VLM_AGENT_EMPTY_ORIGIN(QuestionnaireAnswerOrigin, "PromptOrigin::QuestionnaireAnswer")
VLM_AGENT_EMPTY_ORIGIN(GameRenameOrigin, "PromptOrigin::GameRename")
#undef VLM_AGENT_EMPTY_ORIGIN

template <>
struct vlm::json::Record<vlm::agent::ModRequestOrigin> {
  using T = vlm::agent::ModRequestOrigin;
  static constexpr std::string_view name = "variant PromptOrigin::ModRequest";
  static constexpr auto fields = std::tuple{field("version", &T::version), field("action", &T::action),
                                            field("batch", &T::batch), field("targets", &T::targets)};
};

template <>
struct vlm::json::TaggedUnion<vlm::agent::PromptOrigin> {
  static constexpr std::string_view name = "PromptOrigin";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view names[] = {"user", "mod_request", "adapter_prompt", "questionnaire_answer",
                                               "game_rename"};
};
