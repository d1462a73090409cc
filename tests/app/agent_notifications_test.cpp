// Native agent notifications: which agent events raise one, and the text each shows in the
// application's locale, read from the real manager.db of a real start-up.
#include "app/agent_notifications.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/events/agent_event.hpp"
#include "agent/runtime/turn_start.hpp"
#include "agent/store/conversations.hpp"
#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/setup.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/plugins.hpp"
#include "storage/schema/open.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;
using Kind = AgentNotificationKind;

struct KindCase {
  std::string name;
  std::string kind;
  json payload;
  std::optional<Kind> expected;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class NotificationKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(NotificationKind, FollowsTheEventKindAndPayload) {
  EXPECT_EQ(agent_notification_kind(GetParam().kind, GetParam().payload), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Events, NotificationKind,
    ::testing::Values(
        KindCase{"DoneTurn", "done", {{"status", "done"}}, Kind::TaskCompleted},
        KindCase{"DoneTurnFromTheDesktop", "done", {{"status", "done"}, {"origin", "desktop"}}, Kind::TaskCompleted},
        KindCase{"DoneTurnOfTheLocalMcpServer", "done", {{"status", "done"}, {"origin", "mcp"}}, std::nullopt},
        KindCase{"FailedTurn", "done", {{"status", "error"}}, std::nullopt},
        KindCase{"CancelledTurn", "done", {{"status", "cancelled"}}, std::nullopt},
        KindCase{"DoneWithoutStatus", "done", json::object(), std::nullopt},
        KindCase{"AskUser", "approval-request", {{"title", "ask_user"}}, Kind::WaitingForAnswer},
        KindCase{"ToolApproval", "approval-request", {{"title", "install_library_mod"}}, Kind::WaitingForApproval},
        KindCase{"ApprovalWithoutTitle", "approval-request", {{"toolName", "x"}}, std::nullopt},
        KindCase{"ApprovalWithNumberTitle", "approval-request", {{"title", 3}}, std::nullopt},
        KindCase{"TextDelta", "text-delta", {{"status", "done"}, {"title", "ask_user"}}, std::nullopt},
        KindCase{"ToolResult", "tool-result", {{"status", "done"}}, std::nullopt},
        KindCase{"Usage", "usage", {{"status", "done"}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The notifications the shell was asked to show, through its test sink.
class Shown {
 public:
  Shown() {
    shell::set_test_notification_sink([this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mutex_);
      shown_.emplace_back(title, body);
      changed_.notify_all();
    });
  }
  ~Shown() { shell::set_test_notification_sink(nullptr); }
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return shown_.size() >= count; });
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class AgentNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testing::TestApp>(dir_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    runtime_ = std::make_shared<AsyncRuntime>(1);
    app_->state().manage(CommandRuntime{runtime_});
  }
  void TearDown() override { runtime_->shutdown(); }
  // Stores the locale code as the settings row holds it, whether the program offers it or not;
  // the system's own languages say nothing meanwhile.
  void set_locale(const std::string& locale) {
    env_.set("LANGUAGE", "");
    env_.set("LC_ALL", "C");
    env_.set("LC_MESSAGES", "C");
    env_.set("LANG", "C");
    auto guard = app_->try_state<AppState>()->db.lock();
    ASSERT_TRUE(guard->execute("INSERT OR REPLACE INTO settings(key,value) VALUES('app_locale',?1)", {json(locale).dump()}));
  }
  static agent::AgentEvent event(std::string kind, json payload) {
    agent::AgentEvent e;
    e.kind = std::move(kind);
    e.payload = std::move(payload);
    return e;
  }

  vlm::testing::TempDir dir_;
  vlm::testing::ScopedEnv env_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
};

TEST_F(AgentNotifications, AQuestionShowsTheChineseTextUnderZhCn) {
  Shown shown;
  set_locale("zh-CN");
  notify_agent_event(*app_, event("approval-request", {{"title", "ask_user"}}));
  EXPECT_EQ(shown.wait_for(1), (std::vector<std::pair<std::string, std::string>>{{"Velmora", "Agent 正在等待你的回答。"}}));
}

TEST_F(AgentNotifications, ALocaleOutsideTheTenGivesTheEnglishTexts) {
  Shown shown;
  set_locale("pt-PT");
  notify_agent_event(*app_, event("done", {{"status", "done"}}));
  EXPECT_EQ(shown.wait_for(1),
            (std::vector<std::pair<std::string, std::string>>{{"Velmora", "The Agent completed the task."}}));
}

TEST_F(AgentNotifications, EveryEventThatCallsForOneShowsOne) {
  Shown shown;
  set_locale("de");
  notify_agent_event(*app_, event("done", {{"status", "done"}, {"origin", "mcp"}}));
  notify_agent_event(*app_, event("text-delta", {{"text", "hi"}}));
  notify_agent_event(*app_, event("approval-request", {{"title", "apply_plan"}}));
  notify_agent_event(*app_, event("done", {{"status", "done"}}));
  // Each notification is a job of its own on the blocking pool, whose threads may show them in
  // either order.
  auto all = shown.wait_for(2);
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"Velmora", "Der Agent hat die Aufgabe abgeschlossen."},
                                                                   {"Velmora", "Der Agent wartet auf deine Freigabe."}}));
}

TEST(ShowNativeNotification, UsesEnglishWithoutTheApplicationState) {
  Shown shown;
  vlm::testing::TempDir dir;
  testing::TestApp app(dir / "app");
  show_native_notification(app, Kind::WaitingForApproval);
  EXPECT_EQ(shown.wait_for(1),
            (std::vector<std::pair<std::string, std::string>>{{"Velmora", "The Agent is waiting for your approval."}}));
}

// The threads of this process, as the kernel counts them.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A turn that ends "done" when the program's end releases the managed state, its command runtime
// already gone, as the end of a reply that came in at that moment: its notification starts no
// thread that would outlive the application. A notification that would be shown blocks in the
// sink, so a thread started for it is still there to be counted.
TEST(AgentNotificationAtRelease, ATurnThatEndsDoneDuringTheReleaseStartsNoThread) {
  vlm::testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  shell::set_test_notification_sink([&](const std::string&, const std::string&) {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  });
  auto db = schema::open_manager_db(dir / "manager.db");
  ASSERT_TRUE(db) << db.error().display();
  auto conversation = agent::insert_conversation(*db, agent::NewConversation{.title = "对话"});
  ASSERT_TRUE(conversation) << conversation.error().display();

  auto app = std::make_unique<testing::TestApp>(dir / "app");
  std::vector<json> ends;
  auto sink = std::make_shared<const agent::EventSink>([&](const agent::AgentEvent& event) {
    if (event.kind == "done") ends.push_back(event.payload);
    notify_agent_event(*app, event);
  });
  // The loop's reply is complete the moment its turn is cancelled.
  auto loop = [](const agent::AgentRuntime&, const agent::TurnInputs& inputs, std::string&) -> Status {
    std::mutex waiting;
    std::condition_variable_any cancelled;
    std::unique_lock lock(waiting);
    cancelled.wait(lock, inputs.cancel, [] { return false; });
    return {};
  };
  auto runtime = agent::create_agent_runtime(agent::RuntimeInputs{*db, nullptr, sink, loop, agent::ToolServices{}});
  ASSERT_TRUE(runtime) << runtime.error().display();
  ASSERT_TRUE(app->state().manage(std::move(*runtime)));
  // The thread sanitizer starts a thread of its own at the process's first thread start: one
  // started and joined here, before the count, lets that one be counted in `before`.
  std::thread([] {}).join();
  const int before = thread_count();
  auto turn = agent::begin_agent_turn(*app->try_state<agent::AgentRuntime>(),
                                      agent::TurnRequest{.conversation_id = conversation->id, .content = "hi"}, std::nullopt,
                                      agent::UserOrigin{});
  ASSERT_TRUE(turn) << turn.error().display();

  // The release cancels the turn and waits for its thread.
  app->state().release_all();
  EXPECT_EQ(ends, std::vector<json>{json({{"status", "done"}})});
  EXPECT_EQ(thread_count(), before);

  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  shell::set_test_notification_sink(nullptr);
}

}  // namespace
}  // namespace vlm::app
