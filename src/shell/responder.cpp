#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/main_loop.hpp"
#include "shell/reply_slot.hpp"

namespace vlm::shell {
namespace detail {
namespace {

constexpr const char* kWindowsGone = "the window that sent the command has closed";

#ifdef VLM_TEST_BUILD
std::function<void(JSCValue*)> g_reply_value_observer;
#endif

}  // namespace

ReplyContext::ReplyContext() : context_(jsc_context_new()) {}

ReplyContext::~ReplyContext() { g_object_unref(context_); }

ReplySlot::ReplySlot(WebKitScriptMessageReply* reply, std::weak_ptr<const ReplyContext> context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(std::move(context)) {}

ReplySlot::~ReplySlot() {
  // A command that was dropped without an answer still settles the page's promise.
  if (!answered_.exchange(true)) {
    auto* reply = reply_;
    post_to_main([reply, context = context_] {
      deliver_on_main(reply, context, false, nlohmann::json("command ended without a reply").dump());
    });
  } else {
    // deliver_on_main released the reply.
  }
}

void ReplySlot::answer(bool ok, std::string json) {
  if (answered_.exchange(true)) return;
  auto* reply = reply_;
  post_to_main([reply, context = context_, ok, json = std::move(json)] { deliver_on_main(reply, context, ok, json); });
}

void ReplySlot::deliver_on_main(WebKitScriptMessageReply* reply, const std::weak_ptr<const ReplyContext>& context,
                                bool ok, const std::string& json) {
  // Only the main thread lets go of the context, so it cannot go while it is used here.
  if (const auto own = context.lock()) {
    std::string envelope = ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
    JSCValue* value = jsc_value_new_string(own->get(), envelope.c_str());
#ifdef VLM_TEST_BUILD
    if (g_reply_value_observer) g_reply_value_observer(value);
#endif
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, kWindowsGone);
  }
  webkit_script_message_reply_unref(reply);
}

CommandMessage read_command_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                    std::weak_ptr<const ReplyContext> context) {
  // The message's value lives in a context that WebKit shares between messages and lets go of a
  // second after making it. Nothing of it is kept here: a reference held until a slow command
  // answers would be the last one, and dropping it would tear that context's whole engine down
  // inside our main loop, which WebKit does not survive. The answer is made in the program's own
  // context instead.
  CommandMessage message{std::nullopt, std::make_shared<ReplySlot>(reply, std::move(context))};
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message.text = std::string(text ? text : "");
    g_free(text);
  }
  return message;
}

#ifdef VLM_TEST_BUILD
void observe_reply_values(std::function<void(JSCValue*)> observer) { g_reply_value_observer = std::move(observer); }
#endif

}  // namespace detail

void Responder::resolve(std::string json_value) const { slot_->answer(true, json_value.empty() ? "null" : std::move(json_value)); }
void Responder::reject(std::string json_error) const { slot_->answer(false, std::move(json_error)); }
void Responder::reject_text(std::string_view text) const {
  // A refusal may quote bytes from outside (a file name in an exception text); it must still be
  // one JSON string rather than an exception on the main loop.
  slot_->answer(false, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vlm::shell
