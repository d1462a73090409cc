// The shell as a development build runs it: the window loads its page from the front end's
// development server (here a server on 127.0.0.1), whose replies carry no policy of ours, in a
// real GTK window under Xvfb in this process. The page reports which of its scripts ran.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "support/desktop_session.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/app.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

// Longer than a loaded machine needs for the page; the run ends as soon as the page reports.
constexpr auto kPageReportWait = std::chrono::seconds(60);

// The page's scripts in document order: one of the development server's own files, an inline
// script, a script from another origin, and the report once the page has loaded.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8">
<script src="/first.js"></script>
<script>window.__ran.push("inline");</script>
<script src="{outside}/outside.js"></script>
<script src="/report.js" defer></script>
</head><body></body></html>)";

struct PolicyCase {
  std::string name;
  shell::ContentSecurityPolicy policy;
  std::vector<std::string> ran;
};

void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class DevelopmentBuild : public ::testing::TestWithParam<PolicyCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(enter_in_process_display(env_, dir_.path())); }

  vlm::testing::TempDir dir_;
  vlm::testing::ScopedEnv env_;
};

TEST_P(DevelopmentBuild, ThePolicyHoldsFromThePagesFirstScript) {
  vlm::testing::HttpFake outside;
  outside.server().Get("/outside.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(window.__ran.push("outside");)", "text/javascript");
  });
  outside.start();
  vlm::testing::HttpFake dev_server;
  std::string page = kPage;
  page.replace(page.find("{outside}"), std::string("{outside}").size(), outside.base_url());
  dev_server.server().Get("/index.html",
                          [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  dev_server.server().Get("/first.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("window.__ran = [\"first\"];", "text/javascript");
  });
  dev_server.server().Get("/report.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(window.__VLM_IPC__.invoke("report", {ran: window.__ran});)", "text/javascript");
  });
  dev_server.start();

  shell::Context context;
  context.config = app::app_config();
  context.config.use_dev_server = true;
  context.config.dev_url = dev_server.base_url();
  context.config.development_csp = GetParam().policy;
  context.package = app::package_info();

  std::optional<json> report;
  shell::Builder builder;
  builder.invoke_handler([&](shell::App& app, shell::CommandRequest request, shell::Responder responder) {
    if (request.command == "report") report = json::parse(request.args_json);
    responder.resolve("null");
    app.exit(0);
  });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().display();
  // A page that never reports ends the run instead of hanging it.
  const int code = run_in_process(**app, kPageReportWait);
  ASSERT_EQ(code, 0) << "the page did not report";
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ran"], json(GetParam().ran));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DevelopmentBuild,
    ::testing::Values(
        // The development policy lets the page run inline scripts, as the development server's
        // tooling needs, and refuses scripts of other origins.
        PolicyCase{"ItsOwnPolicy", app::development_csp(), {"first", "inline"}},
        // A policy that allows the development server's files only refuses the inline script that
        // comes before anything else of the page.
        PolicyCase{"AServerFilesOnlyPolicy", {{"default-src", "'self'"}, {"script-src", "'self'"}}, {"first"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::e2e
