// The pending reply of one command of the page and the JavaScript context its answer is made in
// (private to the shell).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#ifdef VLM_TEST_BUILD
#include <functional>
#endif

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace vlm::shell::detail {

// The program's own JavaScript context, in which every answer to the page is made: created on the
// main thread with the first window and released there once the last window is gone.
class ReplyContext {
 public:
  ReplyContext();
  ~ReplyContext();
  ReplyContext(const ReplyContext&) = delete;
  ReplyContext& operator=(const ReplyContext&) = delete;

  JSCContext* get() const { return context_; }

 private:
  JSCContext* context_;
};

struct ReplySlot {
  // `context` is only looked at on the main thread; an answer delivered after it is gone refuses
  // the command instead (no page is left to read it).
  ReplySlot(WebKitScriptMessageReply* reply, std::weak_ptr<const ReplyContext> context);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Any thread; the first answer wins.
  void answer(bool ok, std::string json);

 private:
  static void deliver_on_main(WebKitScriptMessageReply* reply, const std::weak_ptr<const ReplyContext>& context,
                              bool ok, const std::string& json);

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  std::weak_ptr<const ReplyContext> context_;
};

// One command message of the page as the message handler reads it: its text (none when the value
// is not a string) and its pending reply. Main thread, inside the handler.
struct CommandMessage {
  std::optional<std::string> text;
  std::shared_ptr<ReplySlot> reply;
};
CommandMessage read_command_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                    std::weak_ptr<const ReplyContext> context);

#ifdef VLM_TEST_BUILD
// Test builds: `observer` sees every value handed to WebKit as an answer, on the main thread, just
// before WebKit takes it; an empty one stops watching.
void observe_reply_values(std::function<void(JSCValue*)> observer);
#endif

}  // namespace vlm::shell::detail
