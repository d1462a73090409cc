#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/main_loop.hpp"
#include "shell/reply_slot.hpp"

namespace vlm::shell {
namespace detail {

ReplySlot::ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

ReplySlot::~ReplySlot() {
  // A command that was dropped without an answer still settles the page's promise.
  if (!answered_.exchange(true)) {
    auto* reply = reply_;
    auto* context = context_;
    post_to_main([reply, context] {
      deliver_on_main(reply, context, false, nlohmann::json("command ended without a reply").dump());
    });
  } else {
    // deliver_on_main released both references.
  }
}

void ReplySlot::answer(bool ok, std::string json) {
  if (answered_.exchange(true)) return;
  auto* reply = reply_;
  auto* context = context_;
  post_to_main([reply, context, ok, json = std::move(json)] { deliver_on_main(reply, context, ok, json); });
}

void ReplySlot::deliver_on_main(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                                const std::string& json) {
  std::string envelope = ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace detail

void Responder::resolve(std::string json_value) const { slot_->answer(true, json_value.empty() ? "null" : std::move(json_value)); }
void Responder::reject(std::string json_error) const { slot_->answer(false, std::move(json_error)); }
void Responder::reject_text(std::string_view text) const {
  // A refusal may quote bytes from outside (a file name in an exception text); it must still be
  // one JSON string rather than an exception on the main loop.
  slot_->answer(false, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vlm::shell
