/*
 * Checks how agent events are stored, delivered and replayed. record_agent_event writes a row and
 * passes the event on to recorded_, so a test can compare the two; list_agent_events reads the
 * rows back by conversation and sequence number. That number is shared by all conversations and
 * marks where a replay resumes. The RelayedProgress tests send tool progress through
 * emit_tool_progress_event, which applies a size limit and a credential filter before the same
 * recording step.
 */
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/json/value.hpp"
#include "storage/credential_filter/credential_filter.hpp"

namespace vlm::agent::testing {
namespace {

class AgentEvents : public AgentDb {};

TEST_F(AgentEvents, StoresThenDeliversWithSortedPayloadAndRecordKeyOrder) {
  const auto id = new_conversation();
  nlohmann::json payload;
  // Reasoning is set before content, yet the payload must come out sorted. The event around it
  // keeps its own fixed order, starting with seq and turnId, so the two levels follow different
  // rules.
  payload["reasoning"] = "";
  payload["content"] = "Hel";
  auto event = record_agent_event(emitter_, "turn_1", id, std::nullopt, "delta", payload);
  ASSERT_TRUE(event) << event.error().display();
  ASSERT_EQ(recorded_.events().size(), 1u);
  const auto text_form = agent_event_json(recorded_.events()[0]);
  EXPECT_EQ(text_form, R"({"seq":)" + std::to_string(event->seq) + R"(,"turnId":"turn_1","conversationId":")" + id +
                           R"(","messageId":null,"kind":"delta","payload":{"content":"Hel","reasoning":""},"createdAt":")" +
                           event->created_at + "\"}");
  // The stored payload is the same text as the delivered one.
  EXPECT_EQ(text("SELECT payload_json FROM agent_events"), R"({"content":"Hel","reasoning":""})");
}

// An unknown conversation fails before anything is visible: no row is left and no listener hears
// of the event.
TEST_F(AgentEvents, RefusesAMissingConversationAndEmitsNothing) {
  auto event = record_agent_event(emitter_, "turn_1", "conv_missing", std::nullopt, "done", {{"status", "done"}});
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(event.error().text(), "会话");
  EXPECT_TRUE(recorded_.events().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events"), 0);
}

TEST_F(AgentEvents, SequenceNumbersAreNeverHandedOutTwice) {
  const auto a = new_conversation();
  const auto b = new_conversation();
  const auto first = record_agent_event(emitter_, "t", a, std::nullopt, "done", {});
  const auto second = record_agent_event(emitter_, "t", b, std::nullopt, "done", {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->seq, first->seq + 1);
  // With the table empty, a number taken from the highest remaining row would start over. The
  // third event must still be above the second, or a client resuming from an old number would skip
  // it.
  exec("DELETE FROM agent_events");
  const auto third = record_agent_event(emitter_, "t", a, std::nullopt, "done", {});
  ASSERT_TRUE(third);
  EXPECT_GT(third->seq, second->seq);
}

struct ReplayBounds {
  std::string name;
  std::int64_t after;
  std::int64_t limit;
  bool ok;
};

// AgentDb is already a test fixture, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class ReplayArguments : public AgentDb, public ::testing::WithParamInterface<ReplayBounds> {};

TEST_P(ReplayArguments, AreBounded) {
  const auto id = new_conversation();
  auto listed = list_agent_events(db_, id, GetParam().after, GetParam().limit);
  EXPECT_EQ(listed.has_value(), GetParam().ok);
  if (!listed) {
    EXPECT_EQ(listed.error().text(), "事件重放参数无效");
  }
}

// The limit runs from 1 to 2000, so 2000 passes and 2001 does not. The conversation has no events,
// and the accepted case returns an empty list, not an error.
INSTANTIATE_TEST_SUITE_P(Cases, ReplayArguments,
                         ::testing::Values(ReplayBounds{"NegativeAfter", -1, 10, false},
                                           ReplayBounds{"ZeroLimit", 0, 0, false},
                                           ReplayBounds{"LimitOverMax", 0, 2001, false},
                                           ReplayBounds{"LimitAtMax", 0, 2000, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AgentEvents, ReplayReturnsTheConversationsEventsAfterASequenceNumber) {
  const auto id = new_conversation();
  const auto other = new_conversation();
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 4; ++i) seqs.push_back(record_agent_event(emitter_, "t", id, "m", "delta", {{"i", i}})->seq);
  ASSERT_TRUE(record_agent_event(emitter_, "t", other, std::nullopt, "done", {}));
  // The start is exclusive and the limit counts from there: after event 0, two places hold events
  // 1 and 2, and event 3 is left for the next page.
  auto page = list_agent_events(db_, id, seqs[0], 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].seq, seqs[1]);
  EXPECT_EQ((*page)[1].payload, nlohmann::json({{"i", 2}}));
  EXPECT_EQ((*page)[0].message_id, "m");
  // The other conversation's event has a higher number than seqs[3], so an empty result also
  // proves the filter by conversation.
  EXPECT_TRUE(list_agent_events(db_, id, seqs[3], 10)->empty());

  // One payload that cannot be parsed fails the whole replay; the event is not silently skipped.
  exec("UPDATE agent_events SET payload_json='{' WHERE seq=?1", {seqs[2]});
  auto broken = list_agent_events(db_, id, 0, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

// The progress of a relayed transfer, recorded the way the turn loop records a tool's progress.
class RelayedProgress : public AgentDb {
 protected:
  // Builds the filter from the given secrets and records whatever comes out through the callback.
  // Dropped progress never reaches the callback, so the tests detect it by counting events.
  void report(const nlohmann::json& object, std::vector<std::string> secrets = {}) {
    auto filter = credential_filter::build_mcp_credential_filter(std::move(secrets));
    ASSERT_TRUE(filter) << filter.error().display();
    const auto id = conversation_id_;
    emit_tool_progress_event(
        [this, id](const nlohmann::json& progress) {
          (void)record_agent_event(emitter_, "turn_1", id, std::nullopt, "tool-progress", progress);
        },
        object, *filter);
  }
  // {"id":"xx..."} of exactly `bytes` bytes of compact JSON.
  static nlohmann::json of_size(std::size_t bytes) { return {{"id", std::string(bytes - 9, 'x')}}; }

  // Recording refuses an unknown conversation, so report() needs this one to exist first.
  void SetUp() override { conversation_id_ = new_conversation(); }
  std::string conversation_id_;
};

TEST_F(RelayedProgress, AnObjectOfExactly64KiBIsRecordedAndOneByteMoreIsDropped) {
  // The frame {"id":""} takes nine bytes and the rest is filled with x. This confirms the helper's
  // arithmetic first, since the boundary below would mean nothing if it were off by one.
  ASSERT_EQ(json::compact_text(of_size(kMaxRelayedProgressBytes)).size(), kMaxRelayedProgressBytes);
  report(of_size(kMaxRelayedProgressBytes));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE kind='tool-progress'"), 1);
  report(of_size(kMaxRelayedProgressBytes + 1));
  // Still one row: the larger object is dropped whole, not shortened.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_events WHERE kind='tool-progress'"), 1);
  EXPECT_EQ(recorded_.events().size(), 1u);
}

TEST_F(RelayedProgress, TheConnectionsCredentialsAreReplaced) {
  // The secret sits in a nested value, so the filter has to descend into the object. The
  // neighbouring phase is unchanged.
  report({{"download", {{"id", "tok-123"}, {"phase", "downloading"}}}}, {"tok-123"});
  ASSERT_EQ(recorded_.events().size(), 1u);
  EXPECT_EQ(text("SELECT payload_json FROM agent_events WHERE kind='tool-progress'"),
            R"({"download":{"id":"[REDACTED]","phase":"downloading"}})");
}

}  // namespace
}  // namespace vlm::agent::testing
