// Cancelling a turn while the model service has gone silent in the middle of its streamed reply:
// whenever in the silence the user cancels, the turn ends at once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/runtime/turn_loop.hpp"
#include "agent/runtime/turn_start.hpp"
#include "agent/store/conversations.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"
#include "storage/settings/app_settings.hpp"

namespace vlm::agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vlm::testing::ChatCompletionsFake;

constexpr auto kEventLimit = 15s;
constexpr auto kTurnEndLimit = 200ms;

// Keeps every event with the moment it was handed over.
class TimedSink {
 public:
  struct Timed {
    AgentEvent event;
    Clock::time_point at;
  };

  std::shared_ptr<const EventSink> sink() {
    return std::make_shared<const EventSink>([this](const AgentEvent& event) {
      const auto at = Clock::now();
      {
        std::lock_guard lock(mutex_);
        events_.push_back(Timed{event, at});
      }
      changed_.notify_all();
    });
  }
  // The first event of `kind` in the conversation.
  std::optional<Timed> wait_for(const std::string& conversation, const std::string& kind) {
    std::unique_lock lock(mutex_);
    std::optional<Timed> found;
    changed_.wait_for(lock, kEventLimit, [&] {
      for (const auto& timed : events_) {
        if (timed.event.conversation_id == conversation && timed.event.kind == kind) found = timed;
        if (found) return true;
      }
      return false;
    });
    return found;
  }
  std::vector<AgentEvent> of(const std::string& conversation) const {
    std::lock_guard lock(mutex_);
    std::vector<AgentEvent> out;
    for (const auto& timed : events_) {
      if (timed.event.conversation_id == conversation) out.push_back(timed.event);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Timed> events_;
};

// A folder in memory-backed storage, where the machine has one. Every commit of a turn waits for
// its flush to the disk, and on a disk that other work keeps busy a single flush was seen to take
// 150 ms: the test would time the disk, not the cancel.
class MemoryFolder {
 public:
  MemoryFolder() {
    const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                                   : std::filesystem::temp_directory_path();
    std::string name = (parent / "vlm-turn-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~MemoryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

db::ManagerDb open_db(const std::filesystem::path& path) {
  auto db = schema::open_manager_db(path);
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

class StalledTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::AppSettings settings = settings::default_app_settings();
    settings.base_url = fake_.base_url();
    settings.model = "m";
    ASSERT_TRUE(settings::update_app_settings(db_, settings));
    auto runtime = create_agent_runtime(RuntimeInputs{db_, nullptr, timed_.sink(), agent_turn_loop, ToolServices{}});
    ASSERT_TRUE(runtime) << runtime.error().display();
    runtime_.emplace(std::move(*runtime));
  }
  void TearDown() override { runtime_.reset(); }
  std::string new_conversation() {
    auto created = insert_conversation(db_, NewConversation{.title = "对话"});
    if (!created) throw std::runtime_error(created.error().display());
    return created->id;
  }

  MemoryFolder dir_;
  db::ManagerDb db_ = open_db(dir_.path() / "manager.db");
  ChatCompletionsFake fake_;
  TimedSink timed_;
  std::optional<AgentRuntime> runtime_;
};

TEST_F(StalledTurn, EndsWithinTwoHundredMillisecondsOfItsCancelWheneverItComes) {
  // Offsets into the silence, one turn each; the turns run side by side, in conversations of
  // their own.
  constexpr std::array offsets{0ms, 450ms, 900ms, 1350ms, 1800ms};
  struct Running {
    std::string conversation;
    std::string turn;
    Clock::time_point cancelled_at;
  };
  std::vector<Running> turns;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // The first piece arrives, then the service goes silent before the second.
    auto held = ChatCompletionsFake::text_reply({"first", "never"});
    held.hold_after = 1;
    fake_.push(held);
    Running running{new_conversation(), {}, {}};
    auto turn = begin_agent_turn(*runtime_, TurnRequest{.conversation_id = running.conversation, .content = "hi"},
                                 std::nullopt, UserOrigin{});
    ASSERT_TRUE(turn) << turn.error().display();
    running.turn = *turn;
    turns.push_back(std::move(running));
  }
  for (const auto& running : turns) {
    const auto delta = timed_.wait_for(running.conversation, "delta");
    ASSERT_TRUE(delta) << "no text arrived";
    EXPECT_EQ(delta->event.payload["content"], "first");
  }

  const auto stall_start = Clock::now();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    std::this_thread::sleep_until(stall_start + offsets[i]);
    turns[i].cancelled_at = Clock::now();
    ASSERT_TRUE(cancel_agent_turn(*runtime_, turns[i].conversation, turns[i].turn));
  }

  std::ostringstream report;
  report << "cancel offset -> turn done after the cancel (ms):";
  Clock::duration worst{};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto done = timed_.wait_for(turns[i].conversation, "done");
    ASSERT_TRUE(done) << "the turn did not end";
    EXPECT_EQ(done->event.payload["status"], "cancelled");
    const auto delay = done->at - turns[i].cancelled_at;
    worst = std::max(worst, delay);
    report << ' ' << offsets[i].count() << "->" << std::chrono::duration<double, std::milli>(delay).count();
    for (const auto& event : timed_.of(turns[i].conversation)) {
      if (event.kind == "delta") EXPECT_NE(event.payload["content"], "never");
    }
  }
  report << "; worst " << std::chrono::duration<double, std::milli>(worst).count() << " ms";
  std::cout << report.str() << std::endl;
  EXPECT_LT(worst, kTurnEndLimit);
}

}  // namespace
}  // namespace vlm::agent::testing
