// Records of the chat exchange: the model service's whole reply to a non-streamed chat-completion
// request (`Response`, `Choice`, `Message`, `Call`, `Function`; read only, every record skipping
// keys it does not list), its model list (`ServiceModels`), the user's answers to a questionnaire (`StructuredAnswer`), and the
// chat attachments (`Attachment`). Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"

namespace vlm::records {

struct Function {
  std::string name;
  std::string arguments;  // JSON text, kept as received and not parsed here

  bool operator==(const Function&) const = default;
};

struct Call {
  std::string id;
  std::string type;  // the client supports only "function"
  Function function;

  bool operator==(const Call&) const = default;
};

struct Message {
  std::string role;
  std::optional<std::string> content;  // a list of parts is refused
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;  // the other services' name for reasoning_content
  std::optional<std::vector<Call>> tool_calls;

  bool operator==(const Message&) const = default;
};

struct Choice {
  std::uint64_t index = 0;
  std::string finish_reason;  // "error" marks a failed choice whose details are in `error`
  Message message;
  std::optional<json::RawJson> error;

  bool operator==(const Choice&) const = default;
};

struct Response {
  // Exactly one choice when present: an empty list or a second choice is refused.
  std::optional<std::array<Choice, 1>> choices;
  std::optional<json::RawJson> usage;  // held as received
  std::optional<json::RawJson> error;  // a reply carrying one is a failure

  bool operator==(const Response&) const = default;
};

// Reads a non-streamed reply body. Json error.
Result<Response> read_response(std::string_view body);

// One entry of a model service's model list: its id and every other member as received (a member
// given twice keeps the later value).
struct ServiceModel {
  std::string id;
  std::map<std::string, json::RawJson> other;

  bool operator==(const ServiceModel&) const = default;
};

// The model list document; its keys beside "data" are skipped.
struct ServiceModels {
  std::vector<ServiceModel> data;

  bool operator==(const ServiceModels&) const = default;
};

Result<ServiceModels> read_service_models(std::string_view text);

// One answer to a questionnaire question: the chosen option or own text, or the chosen options of
// a multi-select question.
struct StructuredAnswer : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};

// The user's answers, one per question in order; none for a skipped question. Json error
// "data did not match any variant of untagged enum StructuredAnswer" for an answer of another form.
Result<std::vector<std::optional<StructuredAnswer>>> read_answer_list(std::string_view text);

struct ImageAttachment {
  std::string name;
  std::string data_url;

  bool operator==(const ImageAttachment&) const = default;
};
struct DocumentAttachment {
  std::string name;
  std::string markdown;

  bool operator==(const DocumentAttachment&) const = default;
};
// A chat attachment, tagged by "kind": "image" or "document"; either variant refuses keys it does
// not declare, and its array form holds the tag and exactly its two values.
struct Attachment : std::variant<ImageAttachment, DocumentAttachment> {
  using variant::variant;

  const std::string& name() const {
    return std::visit([](const auto& a) -> const std::string& { return a.name; }, *this);
  }
};

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::Function> {
  using T = vlm::records::Function;
  static constexpr std::string_view name = "Function";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("arguments", &T::arguments)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::Call> {
  using T = vlm::records::Call;
  static constexpr std::string_view name = "Call";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("type", &T::type), field("function", &T::function)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::Message> {
  using T = vlm::records::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{field("role", &T::role), field("content", &T::content),
                                            field("reasoning_content", &T::reasoning_content),
                                            field("reasoning", &T::reasoning), field("tool_calls", &T::tool_calls)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::Choice> {
  using T = vlm::records::Choice;
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields = std::tuple{field("index", &T::index).default_if_absent(),
                                            field("finish_reason", &T::finish_reason), field("message", &T::message),
                                            field("error", &T::error)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::Response> {
  using T = vlm::records::Response;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{field("choices", &T::choices), field("usage", &T::usage),
                                            field("error", &T::error)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::records::ServiceModel> {
  using T = vlm::records::ServiceModel;
  static constexpr std::string_view name = "ServiceModel";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("other", &T::other).flatten()};
};

template <>
struct vlm::json::Record<vlm::records::ServiceModels> {
  using T = vlm::records::ServiceModels;
  static constexpr std::string_view name = "ServiceModels";
  static constexpr auto fields = std::tuple{field("data", &T::data)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Untagged<vlm::records::StructuredAnswer> {
  static constexpr std::string_view name = "StructuredAnswer";
};

template <>
struct vlm::json::Record<vlm::records::ImageAttachment> {
  using T = vlm::records::ImageAttachment;
  static constexpr std::string_view name = "Image";
  static constexpr std::string_view expecting = "struct variant Attachment::Image";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("dataUrl", &T::data_url)};
};
template <>
struct vlm::json::Record<vlm::records::DocumentAttachment> {
  using T = vlm::records::DocumentAttachment;
  static constexpr std::string_view name = "Document";
  static constexpr std::string_view expecting = "struct variant Attachment::Document";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("markdown", &T::markdown)};
};
template <>
struct vlm::json::TaggedUnion<vlm::records::Attachment> {
  static constexpr std::string_view name = "Attachment";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view names[] = {"image", "document"};
};
