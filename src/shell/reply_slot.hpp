// The pending reply of one command of the page (private to the shell).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace vlm::shell::detail {

struct ReplySlot {
  explicit ReplySlot(WebKitScriptMessageReply* reply);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Any thread; the first answer wins.
  void answer(bool ok, std::string json);

 private:
  static void deliver_on_main(WebKitScriptMessageReply* reply, bool ok, const std::string& json);

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
};

// One command message of the page as the message handler reads it: its text (none when the value
// is not a string) and its pending reply. Main thread, inside the handler.
struct CommandMessage {
  std::optional<std::string> text;
  std::shared_ptr<ReplySlot> reply;
};
CommandMessage read_command_message(JSCValue* value, WebKitScriptMessageReply* reply);

}  // namespace vlm::shell::detail
