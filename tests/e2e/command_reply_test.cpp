// The pending reply of a page's command against a real web view in a GTK window under Xvfb, in
// this process, with the shell's own page side of the channel: the message handler reads the
// message the way the shell's own does and keeps nothing of the message's JavaScript context
// (WebKit lets go of it while the command is still pending), and the answer given later, as text,
// settles the page's call with the value or the error the shell gave.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "support/desktop_session.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/reply_slot.hpp"
#include "shell/window_web_view.hpp"

namespace vlm::shell {
extern const std::string_view kIpcScript;
}

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

// Longer than a loaded machine needs; every wait ends as soon as its event has come.
constexpr auto kEventWait = 60s;

// The page sends one command through the shell's channel and reports how its call settled.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const report = (outcome) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(outcome));
window.__VLM_IPC__.invoke("probe", { n: 1 }).then((value) => report({ ok: value }), (error) => report({ error }));
</script></body></html>)";

// What the shell does with the pending command once the message's context is gone.
enum class Settle { Resolve, Reject, Drop };

struct ReplyCase {
  std::string name;
  Settle settle;
  std::string report;  // how the page's call settled
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class CommandReply : public ::testing::TestWithParam<ReplyCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_in_process_display(env_, dir_.path()));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* ipc = webkit_user_script_new(std::string(shell::kIpcScript).c_str(),
                                                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, ipc);
    webkit_user_script_unref(ipc);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vlm", nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "report");
    g_signal_connect(content, "script-message-with-reply-received::vlm",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       static_cast<CommandReply*>(data)->on_command(value, reply);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(content, "script-message-received::report",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       static_cast<CommandReply*>(data)->report_ = text ? text : "";
                       g_free(text);
                     }),
                     this);
    web_context_ = webkit_web_context_new_ephemeral();
    // Built as the shell builds its windows' views.
    auto* view = shell::detail::new_window_web_view(web_context_, content, false, nullptr);
    g_object_unref(content);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
  }

  void TearDown() override {
    // The weak reference must not outlive this fixture when the context outlived the test.
    if (message_context_ != nullptr) g_object_weak_unref(G_OBJECT(message_context_), &CommandReply::context_gone, this);
    pending_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  // The handler of the command: what the shell's own does before it hands the command on.
  void on_command(JSCValue* value, WebKitScriptMessageReply* reply) {
    message_context_ = jsc_value_get_context(value);
    g_object_weak_ref(G_OBJECT(message_context_), &CommandReply::context_gone, this);
    references_given_ = G_OBJECT(message_context_)->ref_count;
    auto message = shell::detail::read_command_message(value, reply);
    references_after_ = G_OBJECT(message_context_)->ref_count;
    text_ = message.text;
    pending_.emplace(std::move(message.reply));
  }

  static void context_gone(gpointer data, GObject*) { static_cast<CommandReply*>(data)->message_context_ = nullptr; }

  // Runs the main loop until `done` holds; false when the deadline came first.
  static bool run_until(const std::function<bool()>& done) {
    bool late = false;
    const guint deadline = g_timeout_add(
        std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait).count(),
        +[](gpointer late) -> gboolean {
          *static_cast<bool*>(late) = true;
          return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(deadline);
    return done();
  }

  vlm::testing::TempDir dir_;
  vlm::testing::ScopedEnv env_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;

  JSCContext* message_context_ = nullptr;  // set by the handler, cleared when WebKit's context ends
  guint references_given_ = 0;
  guint references_after_ = 0;
  std::optional<std::string> text_;
  std::optional<shell::Responder> pending_;
  std::optional<std::string> report_;
};

TEST_P(CommandReply, TheMessagesContextGoesWithTheHandlerAndTheLaterAnswerSettlesThePagesCall) {
  const ReplyCase& c = GetParam();
  ASSERT_TRUE(run_until([&] { return pending_.has_value(); })) << "the page sent no command";
  ASSERT_TRUE(text_.has_value());
  EXPECT_EQ(nlohmann::json::parse(*text_).at("args"), (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(references_after_, references_given_);
  // WebKit lets go of the message's context once the handler has returned; nothing of ours holds it.
  EXPECT_TRUE(run_until([&] { return message_context_ == nullptr; })) << "the message's context is still referenced";
  EXPECT_FALSE(report_.has_value()) << *report_;

  switch (c.settle) {
    case Settle::Resolve: pending_->resolve(R"({"n":2,"text":"zwei é, 二"})"); break;
    case Settle::Reject: pending_->reject(R"({"key":"error.raw","message":"x"})"); break;
    case Settle::Drop: pending_.reset(); break;
  }
  ASSERT_TRUE(run_until([&] { return report_.has_value(); })) << "the page's call never settled";
  EXPECT_EQ(nlohmann::json::parse(*report_), nlohmann::json::parse(c.report));
}

INSTANTIATE_TEST_SUITE_P(
    Settled, CommandReply,
    ::testing::Values(ReplyCase{"Resolved", Settle::Resolve, R"({"ok":{"n":2,"text":"zwei é, 二"}})"},
                      ReplyCase{"Rejected", Settle::Reject, R"({"error":{"key":"error.raw","message":"x"}})"},
                      ReplyCase{"DroppedWithoutAnAnswer", Settle::Drop, R"({"error":"command ended without a reply"})"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::e2e
