// A real manager.db in a temporary folder, with helpers to add games, conversations and messages
// and a sink that keeps the events it receives.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/events/agent_event.hpp"
#include "agent/store/conversations.hpp"
#include "agent/store/messages.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent::testing {

class RecordingSink {
 public:
  std::shared_ptr<const EventSink> sink() {
    return std::make_shared<const EventSink>([this](const AgentEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  std::vector<AgentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> kinds() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AgentEvent> events_;
};

class AgentDb : public ::testing::Test {
 protected:
  AgentDb();

  void add_game(const std::string& id);
  std::string new_conversation(const std::string& title = "对话");
  // Appends a message in its own transaction and returns its id.
  std::string add_message(const std::string& conversation_id, NewChatMessage message);
  std::int64_t count(const std::string& sql, const db::Params& params = {});
  std::string text(const std::string& sql, const db::Params& params = {});
  void exec(const std::string& sql, const db::Params& params = {});

  vlm::testing::TempDir dir_;
  db::ManagerDb db_;
  RecordingSink recorded_;
  EventEmitter emitter_;
};

// A chat-wire tool call object.
nlohmann::json wire_call(const std::string& id, const std::string& name, const std::string& arguments = "{}");

}  // namespace vlm::agent::testing
