// Commands whose answers come more than a second after their messages, in the real program driven
// through its page: bursts of different sizes, each sent while the earlier ones still wait, with
// short commands between them. Every answer must reach the command it belongs to, none sooner than
// its delay, and the program must still answer afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace vlm::e2e {
namespace {

using nlohmann::json;

// 207 slow commands in seven bursts. Their delays spread over 1.2 to 2.8 seconds; after the
// first burst, each goes out once an answer has come after the one before it was sent, so new
// commands keep arriving while earlier ones are being answered.
constexpr const char* kScript = R"(
const ipc = window.__VLM_IPC__;
const bursts = [41, 3, 64, 12, 1, 57, 29];
const slow = [];
const short = [];
let serial = 0;
let answered = () => {};
const nextAnswer = () => new Promise((resolve) => { answered = resolve; });
const sendSlow = () => {
  const n = serial++;
  const token = "slow-" + n;
  const delay = 1200 + (n * 7919) % 1601;
  const sent = performance.now();
  return ipc.invoke("test_answer_later", { token, delay_ms: delay }).then(
    (answer) => { answered(); return { token, delay, got: answer.token, took: performance.now() - sent }; },
    (error) => { answered(); return { token, delay, error: JSON.stringify(error) }; });
};
const sendShort = async (n) => {
  const token = "short-" + n;
  const now = await ipc.invoke("test_answer_later", { token, delay_ms: 0 });
  const locale = await ipc.invoke("get_app_locale");
  short.push({ token, got: now.token, locale: typeof locale.effective_locale === "string" });
};
(async () => {
  let between = 0;
  for (const size of bursts) {
    const answer = nextAnswer();
    slow.push(...Array.from({ length: size }, sendSlow));
    for (let i = 0; i < 4; i++) await sendShort(between++);
    await answer;
  }
  done({ slow: await Promise.all(slow), short });
})().catch((error) => done({ failed: String(error) }));
)";

constexpr int kSlowCommands = 207;
constexpr int kShortCommands = 7 * 4;
constexpr double kShortestDelayMs = 1200;
// The page's clock counts in whole milliseconds, give or take a rounding error.
constexpr double kPageClockStepMs = 1;

TEST(SlowCommands, EveryLateAnswerReachesItsCommandAndTheProgramGoesOn) {
  DesktopSession session;
  const json result = session.execute_async(kScript);
  ASSERT_TRUE(result.is_object() && result.contains("slow")) << result.dump();

  const json& slow = result.at("slow");
  ASSERT_EQ(slow.size(), static_cast<std::size_t>(kSlowCommands));
  std::set<std::string> tokens;
  double earliest = 1e9;
  double latest = 0;
  for (const json& answer : slow) {
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer.at("got"), answer.at("token"));
    const double took = answer.at("took").get<double>();
    EXPECT_GE(took + kPageClockStepMs, std::max(kShortestDelayMs, answer.at("delay").get<double>())) << answer.dump();
    earliest = std::min(earliest, took);
    latest = std::max(latest, took);
    tokens.insert(answer.at("token").get<std::string>());
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kSlowCommands));
  RecordProperty("earliest_answer_ms", static_cast<int>(earliest));
  RecordProperty("latest_answer_ms", static_cast<int>(latest));

  const json& short_commands = result.at("short");
  ASSERT_EQ(short_commands.size(), static_cast<std::size_t>(kShortCommands));
  for (const json& answer : short_commands) {
    EXPECT_EQ(answer.at("got"), answer.at("token"));
    EXPECT_EQ(answer.at("locale"), true) << answer.dump();
  }

  // The program still runs and answers.
  EXPECT_EQ(ok_of(session.invoke("test_answer_later", {{"token", "after"}, {"delay_ms", 0}})), (json{{"token", "after"}}));
}

}  // namespace
}  // namespace vlm::e2e
