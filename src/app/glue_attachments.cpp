// The chat-attachment commands: registering and cancelling a conversion (synchronous), and the
// conversion itself, whose raw request carries the file's bytes and two headers. Failures reach
// the page as {"code","message"}.
#include "agent/attachments/attachment_conversion.hpp"
#include "agent/runtime/runtime.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/command_glue.hpp"
#include "app/markitdown_connector.hpp"

#include <nlohmann/json.hpp>

namespace vlm::app::glue {
namespace {

// Uses reply instead of answer because an error must first be turned into the attachment form;
// success has no value and sends the JSON null. Refused state or arguments do not come through
// here.
void answer_status(CommandCall& call, const Status& status) {
  if (status) return call.reply(true, "null");
  call.reply(false, attachments::attachment_error_json(attachments::to_attachment_error(status.error())));
}

}  // namespace

// Passes the calling window's label along with the page's id, as cancelling does. Both work on the
// AttachmentConversions state that convert_agent_attachment also hands to the conversion.
void begin_agent_attachment(CommandCall& call) {
  auto conversions = call.state<attachments::AttachmentConversions>("conversions");
  if (!conversions) return call.refuse(conversions.error());
  auto id = call.arg<std::string>("conversionId");
  if (!id) return call.refuse(id.error());
  answer_status(call, attachments::begin_agent_attachment(*conversions, call.request().window_label, *id));
}

void cancel_agent_attachment(CommandCall& call) {
  auto conversions = call.state<attachments::AttachmentConversions>("conversions");
  if (!conversions) return call.refuse(conversions.error());
  auto id = call.arg<std::string>("conversionId");
  if (!id) return call.refuse(id.error());
  answer_status(call, attachments::cancel_agent_attachment(*conversions, call.request().window_label, *id));
}

void convert_agent_attachment(CommandCall& call) {
  auto conversions = call.state<attachments::AttachmentConversions>("conversions");
  if (!conversions) return call.refuse(conversions.error());
  auto state = call.state<AppState>("state");
  if (!state) return call.refuse(state.error());
  // The variable may share its name with the namespace: a name before :: is looked up among
  // namespaces, types and templates alone.
  auto agent = call.state<agent::AgentRuntime>("agent");
  if (!agent) return call.refuse(agent.error());
  const shell::CommandRequest& sent = call.request();
  attachments::AttachmentRequest request{sent.window_label, sent.raw, sent.body, sent.headers};
  // Made here, while the call and its app are at hand, so that the body needs no access to the
  // call.
  attachments::MarkitdownConnector connect = markitdown_connector(call.app(), state->db);
  using Answer = std::pair<bool, std::string>;
  run_blocking(
      call,
      [conversions = *conversions, db = state->db, connect = std::move(connect),
       request = std::move(request)]() -> Result<Answer> {
        // A failed conversion still returns a successful Result: a pair of false and the error's
        // JSON, ready to send.
        auto text = attachments::convert_agent_attachment(conversions, db, connect, request);
        if (!text) return Answer{false, attachments::attachment_error_json(text.error())};
        return Answer{true, nlohmann::json(*text).dump()};
      },
      [](CommandCall& owned, Result<Answer> answer) {
        // Covers an error of the Result itself, not one the conversion reported, and gives it the
        // same form for the page.
        if (!answer) {
          return owned.reply(false, attachments::attachment_error_json(attachments::to_attachment_error(answer.error())));
        }
        owned.reply(answer->first, std::move(answer->second));
      });
}

}  // namespace vlm::app::glue
