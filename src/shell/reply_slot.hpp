// The pending reply of one command of the page (private to the shell).
#pragma once

#include <atomic>
#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace vlm::shell::detail {

struct ReplySlot {
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Any thread; the first answer wins.
  void answer(bool ok, std::string json);

 private:
  static void deliver_on_main(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json);

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace vlm::shell::detail
