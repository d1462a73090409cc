/*
 * Drives the program's event handlers with hand-written shell doubles, so that no real window or
 * updater is needed. Exit cases feed a list of events through handle_run_event and compare the
 * order in which the exit services were called. The window tests look at what focus_main_window
 * asks of the windows, and at which attachment conversions survive when a window is destroyed.
 * Windows write into a list owned by their app, the exit services into one of their own. The
 * program stop is global, so it is reset around each exit case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/attachments/attachment_conversions.hpp"
#include "app/run.hpp"
#include "core/util/program_stop.hpp"

namespace vlm::app {
namespace {

// A window that records what it was asked to do.
class RecordingWindow final : public shell::Window {
 public:
  explicit RecordingWindow(std::string label, std::vector<std::string>& calls) : label_(std::move(label)), calls_(calls) {}
  const std::string& label() const override { return label_; }
  void show() override { calls_.push_back(label_ + ".show"); }
  void hide() override { calls_.push_back(label_ + ".hide"); }
  void set_focus() override { calls_.push_back(label_ + ".set_focus"); }
  void minimize() override { calls_.push_back(label_ + ".minimize"); }
  // The empty overrides leave no record, so a comparison of calls covers only show, hide,
  // set_focus and minimize.
  void toggle_maximize() override {}
  void start_dragging() override {}
  void close() override {}
  shell::Size inner_size() const override { return {}; }
  shell::Size outer_size() const override { return {}; }
  shell::Size inner_position() const override { return {}; }
  shell::Size outer_position() const override { return {}; }
  // The window already counts as visible, and focus_main_window is still expected to call show on
  // it.
  bool is_visible() const override { return true; }
  bool is_focused() const override { return false; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return false; }
  bool is_fullscreen() const override { return false; }
  bool is_resizable() const override { return true; }
  bool is_decorated() const override { return true; }
  double scale_factor() const override { return 1.0; }
  std::string title() const override { return {}; }
  void evaluate_script(const std::string&) override {}
  void* native_window() const override { return nullptr; }

 private:
  std::string label_;
  std::vector<std::string>& calls_;
};

class TestApp final : public shell::App {
 public:
  TestApp() : App(std::make_unique<shell::ManagedState>()) {}
  const shell::Context& context() const override { return context_; }
  // The app keeps ownership of the window it returns. A label that was never added gives nullptr,
  // which is how a missing main window is staged.
  shell::Window* get_window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  std::vector<shell::Window*> windows() override {
    std::vector<shell::Window*> out;
    for (auto& w : windows_) out.push_back(w.get());
    return out;
  }
  // Work for the main thread runs at once on the caller's thread, so its effects can be checked as
  // soon as the call under test returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void emit(std::string, std::string) override {}
  void emit_to(std::string, std::string, std::string) override {}
  void exit(int) override {}
  void restart() override {}
  std::filesystem::path app_data_dir() const override { return {}; }
  std::filesystem::path resource_dir() const override { return {}; }
  int run(shell::RunEventHandler) override { return 0; }

  void add_window(const std::string& label) { windows_.push_back(std::make_unique<RecordingWindow>(label, calls)); }
  // All windows hold a reference to this list. It is declared before windows_ and so destroyed
  // after them.
  std::vector<std::string> calls;

 private:
  shell::Context context_;
  std::vector<std::unique_ptr<shell::Window>> windows_;
};

// Exit services that record their calls; a staged update is present.
struct RecordingServices {
  std::vector<std::string> calls;
  ExitServices services() {
    // The lambdas capture this, so the recorder has to stay in place for as long as the returned
    // services are used.
    return ExitServices{[this](shell::App&, bool install) -> std::optional<StagedUpdate> {
                          calls.push_back(install ? "take(install)" : "take(discard)");
                          if (!install) return std::nullopt;  // a discarded update is not handed out
                          StagedUpdate staged;
                          // The version reappears in the install record, which shows that the
                          // update taken is the one handed on to the installer.
                          staged.update.version = "1.0.2";
                          return staged;
                        },
                        [this] { calls.push_back("flush"); },
                        [this](StagedUpdate u) { calls.push_back("install " + u.update.version); }};
  }
};

struct ExitCase {
  std::string name;
  std::vector<shell::RunEvent> events;
  std::vector<std::string> calls;
  // Whether the program's stop was raised for long work.
  bool stops = true;
};

class HandleRunEvent : public ::testing::TestWithParam<ExitCase> {
 protected:
  // An earlier test in the same process may have raised the stop; the reset in TearDown keeps this
  // case's stop from reaching later ones.
  void SetUp() override { util::reset_program_stop(); }
  void TearDown() override { util::reset_program_stop(); }
};

TEST_P(HandleRunEvent, TakesFlushesThenInstallsOnlyWhenAllowed) {
  TestApp app;
  RecordingServices recording;
  const auto services = recording.services();
  // The flag lives outside the loop because an exit request settles it and the later Exit event,
  // which carries no code, acts on it. It starts true, so an Exit without a request still
  // installs.
  bool install_on_exit = true;
  for (const auto& event : GetParam().events) handle_run_event(install_on_exit, app, event, services);
  EXPECT_EQ(recording.calls, GetParam().calls);
  EXPECT_EQ(util::program_stopping(), GetParam().stops);
}

const shell::RunEvent kReady{shell::RunEventKind::Ready};
const shell::RunEvent kExit{shell::RunEventKind::Exit};
shell::RunEvent exit_requested(std::optional<int> code) { return {shell::RunEventKind::ExitRequested, code}; }

// No code or code 0 allows the install; the restart code and 3 discard the update. In
// LastRequestWins the 3 is overruled by the 0, and take appears once, so the services run on Exit
// and not on each request. The stop is raised by a request, which is why the two cases without one
// expect false.
INSTANTIATE_TEST_SUITE_P(
    Exits, HandleRunEvent,
    ::testing::Values(ExitCase{"LastWindowClosed",
                               {kReady, exit_requested(std::nullopt), kExit},
                               {"take(install)", "flush", "install 1.0.2"}},
                      ExitCase{"ExitWithZero", {exit_requested(0), kExit}, {"take(install)", "flush", "install 1.0.2"}},
                      ExitCase{"ExitWithoutRequest", {kExit}, {"take(install)", "flush", "install 1.0.2"}, false},
                      ExitCase{"Restart", {exit_requested(shell::kRestartExitCode), kExit}, {"take(discard)", "flush"}},
                      ExitCase{"FailureCode", {exit_requested(3), kExit}, {"take(discard)", "flush"}},
                      ExitCase{"LastRequestWins",
                               {exit_requested(3), exit_requested(0), kExit},
                               {"take(install)", "flush", "install 1.0.2"}},
                      ExitCase{"OtherEventsIgnored", {kReady}, {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(FocusMainWindow, ShowsThenFocusesTheMainWindow) {
  TestApp app;
  // The other window comes first, so picking a window by position instead of by label would show
  // up in the calls.
  app.add_window("other");
  app.add_window("main");
  focus_main_window(app, {"velmora", "/tmp/mod.zip"}, "/tmp");
  EXPECT_EQ(app.calls, (std::vector<std::string>{"main.show", "main.set_focus"}));
}

TEST(FocusMainWindow, DoesNothingWithoutAMainWindow) {
  TestApp app;
  app.add_window("other");
  focus_main_window(app, {}, "");
  EXPECT_TRUE(app.calls.empty());
}

TEST(ReleaseWindowConversions, CancelsConvertingAndForgetsPendingConversionsOfThatWindowOnly) {
  TestApp app;
  app.add_window("main");
  ASSERT_TRUE(app.state().manage(attachments::AttachmentConversions{}));
  const auto& conversions = *app.try_state<attachments::AttachmentConversions>();
  const attachments::ConversionKey converting_main{"main", "00000000-0000-4000-8000-00000000000a"};
  const attachments::ConversionKey pending_main{"main", "00000000-0000-4000-8000-00000000000b"};
  const attachments::ConversionKey converting_other{"other", "00000000-0000-4000-8000-00000000000c"};
  // All three keys are begun, but pending_main is never claimed, which leaves it waiting while the
  // other two are converting.
  for (const auto& key : {converting_main, pending_main, converting_other}) ASSERT_TRUE(conversions.begin_conversion(key));
  auto claim_main = conversions.claim_conversion(converting_main);
  auto claim_other = conversions.claim_conversion(converting_other);
  ASSERT_TRUE(claim_main && claim_other);

  // Focused stands for the events that must change nothing: no stop is requested and all three
  // conversions stay.
  release_window_conversions(app, *app.get_window("main"), shell::WindowEvent{shell::WindowEventKind::Focused});
  EXPECT_FALSE(claim_main->token().stop_requested());
  EXPECT_EQ(conversions.count(), 3u);

  release_window_conversions(app, *app.get_window("main"), shell::WindowEvent{shell::WindowEventKind::Destroyed});
  EXPECT_TRUE(claim_main->token().stop_requested());
  EXPECT_FALSE(claim_other->token().stop_requested());
  EXPECT_EQ(conversions.count(), 2u);  // the converting one stays until its conversion ends
  // Destroyed dropped the waiting key, so a late claim for it is answered as cancelled.
  EXPECT_EQ(conversions.claim_conversion(pending_main).error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace vlm::app
