#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/main_loop.hpp"
#include "shell/reply_slot.hpp"

namespace vlm::shell {
namespace detail {

ReplySlot::ReplySlot(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}

ReplySlot::~ReplySlot() {
  // A command that was dropped without an answer still settles the page's promise.
  if (!answered_.exchange(true)) {
    auto* reply = reply_;
    post_to_main([reply] { deliver_on_main(reply, false, nlohmann::json("command ended without a reply").dump()); });
  } else {
    // deliver_on_main released the reply.
  }
}

void ReplySlot::answer(bool ok, std::string json) {
  if (answered_.exchange(true)) return;
  auto* reply = reply_;
  post_to_main([reply, ok, json = std::move(json)] { deliver_on_main(reply, ok, json); });
}

void ReplySlot::deliver_on_main(WebKitScriptMessageReply* reply, bool ok, const std::string& json) {
  // The answer goes back as text, the one form of reply that needs no JavaScript context on this
  // side: WebKit hands it to the page as the message of the promise's rejection, and the page's
  // side of the channel (ipc.js) reads the envelope from there. A value would have to be made in
  // a context of ours, and a JavaScript engine kept or torn down in this process beside WebKit's
  // own ends it now and then.
  const std::string envelope = ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
  webkit_script_message_reply_return_error_message(reply, envelope.c_str());
  webkit_script_message_reply_unref(reply);
}

CommandMessage read_command_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The message's value lives in a context that WebKit makes for the message and lets go of as
  // soon as the handler returns. Nothing of it is kept here: a reference held until a slow
  // command answers would be the last one, and dropping it would tear that context's whole engine
  // down inside our main loop, which WebKit does not survive.
  CommandMessage message{std::nullopt, std::make_shared<ReplySlot>(reply)};
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message.text = std::string(text ? text : "");
    g_free(text);
  }
  return message;
}

}  // namespace detail

void Responder::resolve(std::string json_value) const {
  slot_->answer(true, json_value.empty() ? "null" : std::move(json_value));
}
void Responder::reject(std::string json_error) const { slot_->answer(false, std::move(json_error)); }
void Responder::reject_text(std::string_view text) const {
  // A refusal may quote bytes from outside (a file name in an exception text); it must still be
  // one JSON string rather than an exception on the main loop.
  slot_->answer(false, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vlm::shell
