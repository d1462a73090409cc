/*
 * Turns the model's arguments into one publication record and later publishes that same record.
 * The preview reads the arguments, hands the chosen package to the preparation and carries the
 * resulting record as its payload. The execution rebuilds the record from that payload and passes
 * it to the publishing call. The effect class and the absence of a plan id tie the two halves
 * together, and the tool keeps nothing else between them.
 */
#include "agent/publication_tool/publication_tool.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "model/manager_publication_auto/services.hpp"
#include "records/publication.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kDescription =
    "准备发布到 Marrowick。只提供 draft_id 或 slug 中的一项；管理器核对自动生成的发布信息和完整文件原文，并按当前权限模式提交。";

AppError publish_args_refusal() { return AppError::invalid(std::string(kPublishArgsText)); }

// What the execution answers: the record's outcome beside what was approved.
json publication_result(const records::PublicationRecord& record) {
  // A record with no remote still gets the `plugin` key, holding null, so the answer has the same
  // keys whatever the outcome.
  return json{{"plugin", record.remote ? vlm::json::to_value(*record.remote) : json()},
              {"previewDigest", record.preview.digest},
              {"publicationId", record.id},
              {"state", vlm::json::to_value(record.state)},
              {"target", vlm::json::to_value(record.preview.target)}};
}

class PublicationTool final : public AgentTool {
 public:
  explicit PublicationTool(manager_publication::ManagerPublicationContext services) : services_(std::move(services)) {}

  ToolDefinition definition() const override { return publication_tool_definition(); }

  // Nothing is sent to the platform's publishing tools here: the stored record is what the user
  // is asked to approve, and its digest binds the execution.
  Result<ToolPreview> preview(const ToolContext& context, const json& arguments) const override {
    // Asked before the arguments are read and again before the preparation, so a turn that is
    // already cancelled answers as cancelled and not with an argument error.
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    auto args = read_publish_args(arguments);
    if (!args) return fail(std::move(args.error()));
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    const manager_publication::PublicationSourceChoice choice{args->draft_id, args->slug};
    auto record = run_guarded("publication preview", [&] {
      return manager_publication::prepare_auto_manager_publication(services_, choice, context.cancel);
    });
    if (!record) return fail(std::move(record.error()));
    // The whole record is the payload because execute rebuilds it from there and from nowhere
    // else.
    return ToolPreview{vlm::json::to_value(*record), kPublicationEffectClass, std::nullopt};
  }

  // The arguments are not read again: only the approved record is published.
  Result<json> execute(const ToolContext& context, const json& /*arguments*/, const ToolPreview& preview) const override {
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    // A preview of another effect class, or one that refers to a stored plan, was not made by the
    // method above; it is refused before its payload is read.
    if (preview.effect != kPublicationEffectClass || preview.plan_id) {
      return fail(AppError::denied(std::string(kPublicationApprovalMismatchText)));
    }
    // A payload that does not fit the record type ends the call here, before the publishing call.
    auto approved = vlm::json::record_from_value<records::PublicationRecord>(preview.payload);
    if (!approved) return fail(std::move(approved.error()));
    auto record = run_guarded("publication", [&] {
      return manager_publication::publish_approved_manager_publication(services_, *approved, context.cancel);
    });
    if (!record) return fail(std::move(record.error()));
    return publication_result(*record);
  }

 private:
  manager_publication::ManagerPublicationContext services_;
};

}  // namespace

Result<PublishArgs> read_publish_args(const json& arguments) {
  auto args = vlm::json::from_value<PublishArgs>(arguments);
  // The reader's own error is dropped, so a wrong type, an unknown key and a missing package all
  // give the same text.
  if (!args) return fail(publish_args_refusal());
  // An empty text is still a given key: both keys given is refused whatever they hold.
  if (args->draft_id.has_value() == args->slug.has_value()) return fail(publish_args_refusal());
  // Exactly one of the two is set by now, so neither branch reads an empty optional. A slug of two
  // blanks passes the presence check and is refused here.
  if (!util::has_non_white_space(args->draft_id ? *args->draft_id : *args->slug)) return fail(publish_args_refusal());
  return std::move(*args);
}

ToolDefinition publication_tool_definition() {
  // A minimum length of 1 still admits a single blank, so read_publish_args remains the stricter
  // check.
  const json text = {{"type", "string"}, {"minLength", 1}};
  return ToolDefinition{std::string(kPublicationToolName), std::string(kDescription),
                        json{{"type", "object"},
                             {"properties", {{"draft_id", text}, {"slug", text}}},
                             {"oneOf", json::array({json{{"required", json::array({"draft_id"})}},
                                                    json{{"required", json::array({"slug"})}}})},
                             {"additionalProperties", false}},
                        kPublicationEffectClass};
}

std::shared_ptr<const AgentTool> make_publication_tool(manager_publication::ManagerPublicationContext services) {
  return std::make_shared<const PublicationTool>(std::move(services));
}

Status register_publication_tool(ToolRegistry& registry, manager_publication::ManagerPublicationContext services) {
  return register_agent_tools(registry, {make_publication_tool(std::move(services))});
}

}  // namespace vlm::agent
