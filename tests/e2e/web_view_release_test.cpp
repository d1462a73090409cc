// The window's web view, and each object that WebKit makes while it builds the view and the
// shell's code reaches, are released by the program's end: the shell's run, in this process, in a
// real GTK window under Xvfb. The address run leaves out every block allocated under the view's
// construction (cmake/sanitize/leaks.supp), so a reference that the shell keeps past its end on
// one of them would be no leak it finds: this test holds their release instead.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <vector>

#include "app/app_config.hpp"
#include "support/desktop_session.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/app.hpp"

namespace vlm::e2e {
namespace {

// Longer than a loaded machine needs for the page; the run ends as soon as the page has called.
constexpr auto kPageCallWait = std::chrono::seconds(60);

// The objects of a web view that WebKit makes while it builds the view and that the shell's code
// reaches (src/shell: the settings it sets, the back-forward list it reads when it reloads a page),
// the view itself first. Main thread.
struct ViewPart {
  const char* name;
  GObject* (*of)(WebKitWebView* view);
};
constexpr std::array<ViewPart, 3> kViewParts{{
    {"the web view", [](WebKitWebView* view) { return G_OBJECT(view); }},
    {"its settings", [](WebKitWebView* view) { return G_OBJECT(webkit_web_view_get_settings(view)); }},
    {"its back-forward list", [](WebKitWebView* view) { return G_OBJECT(webkit_web_view_get_back_forward_list(view)); }},
}};

// Main thread: the web views of the open windows.
std::vector<WebKitWebView*> open_web_views() {
  std::vector<WebKitWebView*> views;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (!GTK_IS_BIN(item->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(child));
  }
  g_list_free(toplevels);
  return views;
}

TEST(WindowWebView, IsReleasedByTheProgramsEnd) {
  vlm::testing::TempDir dir;
  vlm::testing::ScopedEnv env;
  ASSERT_TRUE(enter_in_process_display(env, dir.path()));
  vlm::testing::HttpFake dev_server;
  dev_server.server().Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!doctype html><html><body><script>window.__VLM_IPC__.invoke("loaded", {});</script></body></html>)",
                    "text/html");
  });
  dev_server.start();

  shell::Context context;
  context.config = app::app_config();
  context.config.use_dev_server = true;
  context.config.dev_url = dev_server.base_url();
  context.config.development_csp = app::development_csp();
  context.package = app::package_info();

  int views_seen = 0;
  // By part of kViewParts: how many were finalized.
  std::array<int, kViewParts.size()> released{};
  shell::Builder builder;
  builder.invoke_handler([&](shell::App& app, shell::CommandRequest request, shell::Responder responder) {
    if (request.command == "loaded") {
      for (WebKitWebView* view : open_web_views()) {
        ++views_seen;
        for (size_t part = 0; part < kViewParts.size(); ++part) {
          // Data given with a destroy function goes at the object's finalization (a weak reference
          // would be told at its disposal, which a window's destruction brings with a reference
          // still held).
          g_object_set_data_full(kViewParts[part].of(view), "vlm-test-release", &released[part],
                                 [](gpointer count) { ++*static_cast<int*>(count); });
        }
      }
    }
    responder.resolve("null");
    app.exit(0);
  });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().display();
  // A page that never calls ends the run instead of hanging it.
  const int code = run_in_process(**app, kPageCallWait);
  ASSERT_EQ(code, 0) << "the page did not call";
  app->reset();
  EXPECT_EQ(views_seen, 1);
  for (size_t part = 0; part < kViewParts.size(); ++part) {
    EXPECT_EQ(released[part], views_seen) << kViewParts[part].name << " was not released by the program's end";
  }
}

}  // namespace
}  // namespace vlm::e2e
