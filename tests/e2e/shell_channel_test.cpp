// The shell itself in a real window: a page that listens for an event, commands answered from a
// worker thread, an event emitted from a worker thread, an error object and a refused plug-in
// command, the setup hook after the window exists, and the run events of a program-asked exit.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/desktop_session.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/app.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

// The script is a file of its own and not inline, so the policy's 'self' source covers it.
const std::string kPage =
    "<!doctype html><html><head><script type=\"module\" src=\"/app.js\"></script></head><body></body></html>";
// The listener is registered before "start" is sent, so the tick cannot be missed. The tick and
// the reply may arrive in either order, hence the wait on `ticked`. Both refusals are caught and
// kept as results, and "report" goes last because it ends the program.
const std::string kScript = R"(
const ipc = window.__VLM_IPC__;
const results = {};
const ticked = new Promise((resolve) => {
  ipc.listen("tick", (event) => { results.tick = event.payload; resolve(); }).then(async () => {
    results.started = await ipc.invoke("start", { from: "page" });
  }).then(async () => {
    await ticked;
    try { await ipc.invoke("fail"); } catch (error) { results.error = error; }
    try { await ipc.invoke("plugin:window|minimize"); } catch (error) { results.acl = error; }
    await ipc.invoke("report", results);
  });
});
)";

// `size` goes in as the buffer's capacity and comes out as the number of bytes written, to which
// the string is then cut.
std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Builds a content policy hash source. The 32 digest bytes become 44 base64 characters and a
// closing null, 45 bytes in all, which fit in `text`.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

// Filled by the callbacks while the loop runs and read after the run has returned and the workers
// are joined. The mutex is held while a worker is added.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> run_events;
  std::vector<std::string> window_events;
  json report;
  bool window_at_setup = false;
  std::vector<std::thread> workers;
};

TEST(ShellChannel, CommandsRepliesAndEventsCrossThreads) {
  // Declared before `env`, so the environment is restored before the directory is removed.
  vlm::testing::TempDir home;
  vlm::testing::ScopedEnv env;
  ASSERT_TRUE(enter_in_process_display(env, home.path()));

  const std::string page = brotli(kPage);
  const std::string script = brotli(kScript);
  shell::Context context;
  context.config.product_name = "Shell test";
  context.config.identifier = "test.shell.channel";
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Shell test";
  window.width = 640;
  window.height = 480;
  context.config.windows.push_back(window);
  context.config.production_csp = {{"default-src", "'self'"}, {"script-src", "'self'"}};
  // The keys start with a slash: the window's "index.html" is found as "/index.html".
  context.assets.files.emplace("/index.html", page);
  context.assets.files.emplace("/app.js", script);
  context.assets.script_hashes = {hash_source(kScript)};
  shell::CommandGrant grant;
  grant.window_patterns = {"main"};
  // Just listening is granted. "plugin:window|minimize" has no grant and must be refused before
  // the handler sees it, while "start", "fail" and "report" reach the handler without one.
  context.permissions.allowed_commands["plugin:event|listen"] = {grant};

  Recorder rec;
  shell::Builder builder;
  builder.manage(std::string("managed"));
  builder.setup([&](shell::App& app) -> Status {
    rec.window_at_setup = app.get_window("main") != nullptr && *app.try_state<std::string>() == "managed";
    return {};
  });
  builder.on_window_event([&](shell::App&, shell::Window& w, const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::Destroyed) rec.window_events.push_back(w.label() + " destroyed");
  });
  builder.invoke_handler([&](shell::App& app, shell::CommandRequest request, shell::Responder reply) {
    if (request.command == "start") {
      // Both the event and the reply come from a thread other than the main one.
      std::lock_guard lock(rec.mutex);
      // The responder and the arguments are copied because the worker may outlive this call. `app`
      // is held by reference, which needs the workers joined before the app is destroyed.
      rec.workers.emplace_back([&app, reply, args = request.args_json] {
        app.emit("tick", R"({"n":1})");
        reply.resolve(json{{"echo", json::parse(args)}}.dump());
      });
    } else if (request.command == "fail") {
      // Rejected with JSON, so the page catches an object; the refused plug-in command gives it a
      // plain string.
      reply.reject(R"({"key":"error.raw","args":{"detail":"x"},"message":"x"})");
    } else if (request.command == "report") {
      // The report is stored and answered before the exit is asked for, so the loop cannot end
      // without it.
      rec.report = json::parse(request.args_json);
      reply.resolve("null");
      app.exit(0);
    } else {
      reply.reject_text("Command " + request.command + " not found");
    }
  });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().display();

  std::atomic<bool> finished{false};
  // Gives up after 600 waits of 50 ms, about 30 seconds. Exit code 99 then turns a page that never
  // reports into a failed check instead of a hang.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!finished) (*app)->exit(99);
  });
  const int code = (*app)->run([&](shell::App&, const shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEventKind::Ready: rec.run_events.push_back("ready"); break;
      case shell::RunEventKind::ExitRequested:
        // -1 would mark an exit request without a code; the handler's exit(0) must arrive as 0.
        rec.run_events.push_back("exit requested " + std::to_string(event.exit_code.value_or(-1)));
        break;
      case shell::RunEventKind::Exit: rec.run_events.push_back("exit"); break;
      default: break;
    }
  });
  // Set before the join, so the watchdog leaves at its next check instead of waiting out its time.
  finished = true;
  watchdog.join();
  for (auto& w : rec.workers) w.join();

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(rec.window_at_setup);
  EXPECT_EQ(rec.report, (json{{"tick", {{"n", 1}}},
                              {"started", {{"echo", {{"from", "page"}}}}},
                              {"error", {{"key", "error.raw"}, {"args", {{"detail", "x"}}}, {"message", "x"}}},
                              {"acl", "Command plugin:window|minimize not allowed by ACL"}}));
  // The full list is compared, so a repeated, lacking or misplaced event fails too.
  EXPECT_EQ(rec.run_events, (std::vector<std::string>{"ready", "exit requested 0", "exit"}));
  EXPECT_EQ(rec.window_events, std::vector<std::string>{"main destroyed"});
}

}  // namespace
}  // namespace vlm::e2e
