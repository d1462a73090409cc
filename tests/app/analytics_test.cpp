// Usage analytics against a real HTTPS analytics service on 127.0.0.1 (the fake records each
// posted batch and can hold its answers).
#include "app/analytics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <regex>

#include "core/logging/guarded.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/time.hpp"
#include "fakes/analytics_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/wire_fake.hpp"
#include "web/http/client.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;
using vlm::testing::AnalyticsFake;
using Clock = std::chrono::system_clock;

constexpr std::string_view kAppKey = "V-LM-0123456789";

std::vector<std::string> names(const std::vector<AnalyticsFake::Batch>& batches) {
  std::vector<std::string> out;
  for (const auto& batch : batches) {
    for (const auto& event : batch.events) out.push_back(event["eventName"].get<std::string>());
  }
  return out;
}

class AnalyticsService : public ::testing::Test {
 protected:
  app::AnalyticsService service() const { return {fake_.events_url(), std::string(kAppKey)}; }
  AnalyticsFake fake_;
};

TEST_F(AnalyticsService, TheFirstBatchStartsWithAppStartedAndCarriesTheKeyAndWireForm) {
  Analytics analytics(service(), "1.0.1");
  analytics.track("game_registered");
  const auto batches = fake_.wait_for_events(2);
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0].app_key, kAppKey);
  EXPECT_EQ(batches[0].content_type, "application/json");
  EXPECT_EQ(names(batches), (std::vector<std::string>{"app_started", "game_registered"}));

  const json& first = batches[0].events[0];
  // The keys in record order, as the body was written.
  const auto raw = nlohmann::ordered_json::parse(batches[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : raw[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"eventName", "timestamp", "sessionId", "systemProps"}));
  keys.clear();
  for (const auto& [key, value] : raw[0]["systemProps"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"osName", "osVersion", "appVersion", "sdkVersion"}));
  EXPECT_TRUE(std::regex_match(first["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z)")))
      << first["timestamp"];
  EXPECT_TRUE(std::regex_match(first["sessionId"].get<std::string>(), std::regex(R"(\d{10}\d{8})"))) << first["sessionId"];
  EXPECT_EQ(
      first["systemProps"],
      json({{"osName", "Linux"}, {"osVersion", os_version_text()}, {"appVersion", "1.0.1"}, {"sdkVersion", "vlm-http@1"}}));
  EXPECT_TRUE(std::regex_match(os_version_text(), std::regex(R"(\d+(\.\d+)*)"))) << os_version_text();
  // Events of one day share one session.
  const json& second = batches.back().events.back();
  EXPECT_EQ(second["sessionId"], first["sessionId"]);
}

TEST_F(AnalyticsService, SixtyEventsArriveInOrderInBatchesOfAtMostTwentyFive) {
  fake_.hold_answers();
  Analytics analytics(service(), "1.0.1");
  // Held on its first post, the sender takes the sixty events only afterwards.
  ASSERT_EQ(fake_.wait_for_requests(1).size(), 1u);
  std::vector<std::string> expected{"app_started"};
  for (int i = 0; i < 60; ++i) {
    expected.push_back("event_" + std::to_string(i));
    analytics.track(expected.back());
  }
  fake_.release_answers();
  const auto batches = fake_.wait_for_events(61);
  EXPECT_EQ(names(batches), expected);
  std::vector<std::size_t> sizes;
  for (const auto& batch : batches) sizes.push_back(batch.events.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 25, 25, 10}));
}

TEST_F(AnalyticsService, TheHundredAndFirstEventWaitingBehindASlowPostIsDropped) {
  fake_.hold_answers();
  Analytics analytics(service(), "1.0.1");
  ASSERT_EQ(fake_.wait_for_requests(1).size(), 1u);
  for (int i = 0; i < 101; ++i) analytics.track("event_" + std::to_string(i));
  fake_.release_answers();
  analytics.flush();
  const auto received = names(fake_.wait_for_events(101));
  ASSERT_EQ(received.size(), 101u);  // app_started and the first 100
  EXPECT_EQ(received.back(), "event_99");
}

TEST_F(AnalyticsService, ARejectedOrRedirectedBatchIsLostAndTheNextIsStillPosted) {
  fake_.answer_with({500, 302});
  Analytics analytics(service(), "1.0.1");
  ASSERT_EQ(fake_.wait_for_requests(1).size(), 1u);
  analytics.track("second");
  ASSERT_EQ(fake_.wait_for_requests(2).size(), 2u);
  analytics.track("third");
  const auto batches = fake_.wait_for_requests(3);
  EXPECT_EQ(names(batches), (std::vector<std::string>{"app_started", "second", "third"}));
}

TEST_F(AnalyticsService, AServiceThatNeverAnswersDelaysNeitherQueuingNorTheFlushPastHalfASecond) {
  fake_.hold_answers();
  Analytics analytics(service(), "1.0.1");
  ASSERT_EQ(fake_.wait_for_requests(1).size(), 1u);
  // 99 events and the flush request fill the queue to its bound; a further request finds it full
  // and returns at once.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 99; ++i) analytics.track("queued");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  analytics.flush();
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(450));
  EXPECT_LT(spent, std::chrono::milliseconds(1500));
  const auto again = std::chrono::steady_clock::now();
  analytics.flush();
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(100));
  fake_.release_answers();
}

TEST_F(AnalyticsService, AFlushPostsWhatWasQueuedBeforeItAndEndsTheSender) {
  Analytics analytics(service(), "1.0.1");
  analytics.track("before");
  analytics.flush();
  EXPECT_EQ(names(fake_.batches()), (std::vector<std::string>{"app_started", "before"}));
  analytics.track("after");
  const auto start = std::chrono::steady_clock::now();
  analytics.flush();  // the sender has ended: the request cannot be queued, so no wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(names(fake_.batches()), (std::vector<std::string>{"app_started", "before"}));
}

// A batch that cannot be written (an event name that is not UTF-8) ends the sender through the
// guard instead of the process: the flush waiting behind it is answered at once, and the program
// goes on without analytics.
TEST_F(AnalyticsService, ASenderThatEndsAbnormallyAnswersTheFlushAndTheProcessGoesOn) {
  const std::size_t before = threads::abnormal_end_count();
  {
    Analytics analytics(service(), "1.0.1");
    analytics.track("bad\xff");
    const auto start = std::chrono::steady_clock::now();
    analytics.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnalyticsFlushWait);
    analytics.track("after");
    analytics.flush();
  }
  // The sender has been joined: its abnormal end was counted once.
  EXPECT_EQ(threads::abnormal_end_count(), before + 1);
  for (const auto& name : names(fake_.batches())) EXPECT_NE(name, "after");
}

// The process-wide facility starts at most once per process, so each case runs in a process of
// its own (the death-test runner starts this binary again for it); the exit code says which
// check failed.
int disabled_run() {
  AnalyticsFake fake;
  set_test_analytics_service(app::AnalyticsService{fake.events_url(), std::string(kAppKey)});
  ::setenv(std::string(kDisableAnalyticsVariable).c_str(), "", 1);
  start_analytics("1.0.1");
  if (analytics_running()) return 2;
  track_analytics_event("ignored");
  const auto start = std::chrono::steady_clock::now();
  flush_analytics();
  if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) return 3;
  if (!fake.batches().empty()) return 4;
  return 0;
}

// With `after_program_stop` the flush comes as at the program's exit, after its stop was raised.
int enabled_run(bool after_program_stop) {
  AnalyticsFake fake;
  set_test_analytics_service(app::AnalyticsService{fake.events_url(), std::string(kAppKey)});
  ::unsetenv(std::string(kDisableAnalyticsVariable).c_str());
  start_analytics("1.0.1");
  start_analytics("1.0.1");
  if (!analytics_running()) return 2;
  track_analytics_event("game_registered");
  if (after_program_stop) util::request_program_stop();
  flush_analytics();
  util::reset_program_stop();
  if (names(fake.batches()) != std::vector<std::string>{"app_started", "game_registered"}) return 3;
  return 0;
}

TEST(ProcessAnalyticsDeathTest, TheVariableSwitchesItOffEvenWhenEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(disabled_run()), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessAnalyticsDeathTest, StartsOnceAndFlushesAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(enabled_run(false)), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessAnalyticsDeathTest, TheExitsFlushStillPostsAfterTheProgramsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(enabled_run(true)), ::testing::ExitedWithCode(0), "");
}

TEST(AnalyticsWireForm, WritesTheFractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  const auto base = util::parse_timestamp("2026-12-18T14:27:52Z").value();
  struct Case {
    std::chrono::nanoseconds fraction;
    std::string text;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2026-12-18T14:27:52Z"},
      {std::chrono::milliseconds(123), "2026-12-18T14:27:52.123Z"},
      {std::chrono::microseconds(123456), "2026-12-18T14:27:52.123456Z"},
      {std::chrono::nanoseconds(123456789), "2026-12-18T14:27:52.123456789Z"},
      {std::chrono::microseconds(100000), "2026-12-18T14:27:52.100Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analytics_timestamp(base + std::chrono::duration_cast<Clock::duration>(c.fraction)), c.text);
  }
}

TEST(AnalyticsWireForm, TheSessionIdEndsWithTheRandomPartInEightDigits) {
  EXPECT_EQ(analytics_session_id(1766068072, 42), "176606807200000042");
  EXPECT_EQ(analytics_session_id(1766068072, 99999999), "176606807299999999");
}

TEST(AnalyticsWireForm, SessionsChangeAtMidnightUtcOnly) {
  AnalyticsSessions sessions;
  const auto evening = util::parse_timestamp("2026-12-18T23:59:59.900Z").value();
  const auto morning = util::parse_timestamp("2026-12-19T00:00:00.100Z").value();
  const std::string first = sessions.id_for(evening - std::chrono::hours(20));
  EXPECT_EQ(sessions.id_for(evening), first);
  const std::string next_day = sessions.id_for(morning);
  EXPECT_NE(next_day, first);
  EXPECT_TRUE(next_day.starts_with("1797638400")) << next_day;
  EXPECT_EQ(sessions.id_for(morning + std::chrono::hours(3)), next_day);
}

TEST(AnalyticsWireForm, TheOsVersionIsTheDottedNumberOfTheKernelRelease) {
  const std::pair<std::string, std::string> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.0", "5.15.0"}, {"6.8.0.", "6.8.0"}, {"4.19.0+", "4.19.0"}, {"abc", ""}};
  for (const auto& [release, version] : cases) EXPECT_EQ(dotted_version_prefix(release), version) << release;
}

// A post whose kept connection the service reads and closes without a byte is lost, not sent
// again: the service may have counted it.
TEST(AnalyticsOnTheWire, APostWhoseKeptConnectionClosesIsSentOnce) {
  testing::TempDir dir;
  testing::TestCa ca(dir.path());
  http::set_test_ca_bundle(ca.bundle().string());
  {
    testing::WireFake fake(
        [](const testing::WireRequest& r) {
          return r.on_connection == 0 ? testing::WireAnswer::reply(200, "application/json", "{}")
                                      : testing::WireAnswer::closing();
        },
        ca.issue({"localhost"}));
    {
      Analytics analytics({fake.base_url() + "/api/v0/events", std::string(kAppKey)}, "1.0.1");
      // "app_started" goes out alone; the next event follows on its connection.
      ASSERT_TRUE(fake.wait_for_requests(1));
      analytics.track("game_registered");
    }  // waits for the sender's last post
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("game_registered"), std::string::npos);
    EXPECT_EQ(requests[1].on_connection, 1);
    EXPECT_EQ(fake.connections(), 1);
    http::close_idle_connections_for_tests();
  }
  http::set_test_ca_bundle("");
}

}  // namespace
}  // namespace vlm::app
