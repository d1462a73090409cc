/*
 * Tests the cache and the pacing of requests to sources. The first part covers the pure functions:
 * which requests get a cache key, how long a reply may be kept by its headers, and how HTTP dates
 * and Retry-After values are read. The second part drives SourceHttpState, which keeps replies
 * under those keys and hands out one pacer per origin; a request takes a slot from its pacer, and
 * throttling replies set a cool-down on it that later slots must respect. These tests run on real
 * time, so their bounds leave some slack.
 */
#include "web/sources/http_cache.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <future>
#include <thread>

#include "fakes/scoped_locale.hpp"

namespace vlm::sources {
namespace {

using namespace std::chrono_literals;

http::Request get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.url = url;
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// Adds the pairs one by one, so a name may occur several times, as the Retry-After test needs.
http::Headers headers(std::vector<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (auto& [n, v] : list) h.add(n, v);
  return h;
}

TEST(SourceCacheKey, DependsOnUrlAndHeadersButNotOnHeaderOrder) {
  const auto a = source_cache_key(get("https://api.example/x?q=1", {{"x-api-key", "A"}, {"Accept", "json"}}));
  // Differs from the first request only in the case of scheme, host and header names and in header
  // order, so the key must be the same. The header value does count: a reply fetched with one API
  // key must not be served to a request with another.
  const auto b = source_cache_key(get("HTTPS://API.example/x?q=1", {{"accept", "json"}, {"X-Api-Key", "A"}}));
  const auto other_key = source_cache_key(get("https://api.example/x?q=1", {{"x-api-key", "B"}, {"Accept", "json"}}));
  const auto other_query = source_cache_key(get("https://api.example/x?q=2", {{"x-api-key", "A"}, {"Accept", "json"}}));
  // Guards the dereferences below, as a request that cannot be cached has no key.
  ASSERT_TRUE(a && b && other_key && other_query);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other_key);
  EXPECT_NE(*a, *other_query);
}

struct Uncacheable {
  const char* name;
  http::Request request;
};

class SourceCacheKeyRefuses : public ::testing::TestWithParam<Uncacheable> {};

TEST_P(SourceCacheKeyRefuses, Request) { EXPECT_FALSE(source_cache_key(GetParam().request)); }

INSTANTIATE_TEST_SUITE_P(
    Table, SourceCacheKeyRefuses,
    ::testing::Values(Uncacheable{"post",
                                  [] {
                                    auto r = get("https://a.example/");
                                    r.method = "POST";
                                    return r;
                                  }()},
                      Uncacheable{"no_store", get("https://a.example/", {{"Cache-Control", "No-Store"}})},
                      Uncacheable{"no_cache", get("https://a.example/", {{"Cache-Control", "max-age=5, no-cache"}})},
                      Uncacheable{"quoted_max_age_zero", get("https://a.example/", {{"Cache-Control", "max-age=\"0\""}})},
                      Uncacheable{"pragma", get("https://a.example/", {{"Pragma", "x"}})},
                      Uncacheable{"control_byte", get("https://a.example/", {{"Cache-Control", "max-age=5\x01"}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct TtlCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty means that the reply must not be kept at all.
  std::optional<std::chrono::seconds> ttl;
};

class ResponseCacheTtl : public ::testing::TestWithParam<TtlCase> {};

TEST_P(ResponseCacheTtl, FromHeaders) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  // 15s is the longest time allowed, and headers can only shorten it. The time is passed in, so
  // the rows with an Expires date do not depend on the day the test runs.
  const auto got = response_cache_ttl(headers(GetParam().headers), 15s, now);
  if (GetParam().ttl) {
    ASSERT_TRUE(got);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*got), *GetParam().ttl);
  } else {
    EXPECT_FALSE(got);
  }
}

// Age is taken off the bound: 15 - 4 leaves 11 seconds, while an age of 20 leaves nothing. Expires
// 22:13:26 is 6 seconds after the fixed time. A max-age of 600 is cut to 15. A value that cannot
// be read, such as "5s", an empty Age or an Expires of "0", forbids keeping the reply and does not
// fall back to the bound.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseCacheTtl,
    ::testing::Values(TtlCase{"plain", {}, 15s}, TtlCase{"max_age_lowers", {{"Cache-Control", "public, max-age=5"}}, 5s},
                      TtlCase{"max_age_plus_quoted", {{"Cache-Control", "max-age=\"+7\""}}, 7s},
                      TtlCase{"max_age_above_bound", {{"Cache-Control", "max-age=600"}}, 15s},
                      TtlCase{"max_age_garbage", {{"Cache-Control", "max-age=5s"}}, std::nullopt},
                      TtlCase{"private_ignored", {{"Cache-Control", "private"}}, 15s},
                      TtlCase{"set_cookie", {{"Set-Cookie", "a=b"}}, std::nullopt},
                      TtlCase{"vary_star", {{"Vary", "Accept, *"}}, std::nullopt},
                      TtlCase{"vary_header", {{"Vary", "Accept"}}, 15s}, TtlCase{"age_consumes", {{"Age", "4"}}, 11s},
                      TtlCase{"age_twenty", {{"Age", "20"}}, std::nullopt},
                      TtlCase{"age_empty", {{"Age", ""}}, std::nullopt},
                      TtlCase{"expires_soon", {{"Expires", "Tue, 14 Nov 2023 22:13:26 GMT"}}, 6s},
                      TtlCase{"expires_past", {{"Expires", "Tue, 14 Nov 2023 22:00:00 GMT"}}, std::nullopt},
                      TtlCase{"expires_garbage", {{"Expires", "0"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseHttpDate, ReadsTheThreeForms) {
  const auto expected = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  // The two-digit year 94 has to be read as 1994.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  // This form names no zone and is taken as GMT.
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), expected);
  // The offset is subtracted: 09:49:37 at +0100 is 08:49:37 GMT.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 09:49:37 +0100"), expected);
  EXPECT_FALSE(parse_http_date("yesterday"));
}

// The desktop window's process runs under the user's locale; a site's dates are English.
struct DateUnderLocaleCase {
  std::string name;
  const char* locale;
  std::string date;
};

// gtest finds this by argument-dependent lookup, so the name and the namespace must stay. Without
// it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const DateUnderLocaleCase& c, std::ostream* out) { *out << c.name; }

class ParseHttpDateUnderLocale : public ::testing::TestWithParam<DateUnderLocaleCase> {};

TEST_P(ParseHttpDateUnderLocale, ReadsTheEnglishNames) {
  // Has to be a named variable: a temporary would be destroyed at the end of this line, before any
  // date is parsed.
  const vlm::testing::ScopedProcessLocale locale(GetParam().locale);
  // Fails when the locale is not installed, because the test would otherwise pass without having
  // tried a foreign one.
  ASSERT_TRUE(locale.active()) << GetParam().locale << " is missing; scripts/setup --tests generates it";
  const auto sent = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parse_http_date(GetParam().date), sent);
  // The current time is set 90 seconds before the date, so the wait must come out as 90 seconds.
  EXPECT_EQ(parse_retry_after(GetParam().date, sent - 90s), 90s);
}

// Three date forms under two locales. Day and month names differ from English in both, so a parser
// that follows the process locale fails here.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseHttpDateUnderLocale,
    ::testing::Values(DateUnderLocaleCase{"ImfFixdateGerman", vlm::testing::kGermanLocale, "Sun, 06 Nov 1994 08:49:37 GMT"},
                      DateUnderLocaleCase{"ImfFixdateTurkish", vlm::testing::kTurkishLocale,
                                          "Sun, 06 Nov 1994 08:49:37 GMT"},
                      DateUnderLocaleCase{"Rfc850German", vlm::testing::kGermanLocale, "Sunday, 06-Nov-94 08:49:37 GMT"},
                      DateUnderLocaleCase{"Rfc850Turkish", vlm::testing::kTurkishLocale, "Sunday, 06-Nov-94 08:49:37 GMT"},
                      DateUnderLocaleCase{"AsctimeGerman", vlm::testing::kGermanLocale, "Sun Nov  6 08:49:37 1994"},
                      DateUnderLocaleCase{"AsctimeTurkish", vlm::testing::kTurkishLocale, "Sun Nov  6 08:49:37 1994"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseRetryAfter, SecondsDatesAndHugeNumbers) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // Blanks around the number are ignored.
  EXPECT_EQ(parse_retry_after(" 120 ", now), 120s);
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:50:37 GMT", now), 60s);
  // A date already past gives a wait of zero, not a negative one and not a failure.
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:00:00 GMT", now), 0s);
  // 26 digits do not fit a 64-bit integer, yet the result is a very long wait and not an empty
  // one, which would look like a missing header.
  EXPECT_GT(*parse_retry_after("99999999999999999999999999", now), std::chrono::hours(24 * 365));
  EXPECT_FALSE(parse_retry_after("soon", now));
}

// Small enough for a few stores to reach each limit: three entries, 100 bytes in all, 60 bytes for
// one entry.
SourceHttpLimits small_limits() {
  SourceHttpLimits l;
  l.max_cache_entries = 3;
  l.max_cache_bytes = 100;
  l.max_entry_bytes = 60;
  return l;
}

// The braces zero the whole key, so two keys are equal exactly when their n is equal.
CacheKey key(std::uint8_t n) {
  CacheKey k{};
  k[0] = n;
  return k;
}

std::shared_ptr<const std::string> body(std::size_t n) { return std::make_shared<const std::string>(n, 'x'); }

TEST(ReplyCache, EvictsTheLeastRecentlyUsedAndAHitRenewsIt) {
  SourceHttpState state(small_limits());
  state.store_cached_reply(key(1), body(10), 10s);
  // The pauses give each store its own time of use, so it is certain which entry is the oldest.
  std::this_thread::sleep_for(2ms);
  state.store_cached_reply(key(2), body(10), 10s);
  std::this_thread::sleep_for(2ms);
  state.store_cached_reply(key(3), body(10), 10s);
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(state.lookup_cached_reply(key(1)));  // renews 1: 2 is now the oldest
  // The fourth entry exceeds the limit of three, so one has to go. The lookups after it may renew
  // entries freely, since nothing more is stored.
  state.store_cached_reply(key(4), body(10), 10s);
  EXPECT_TRUE(state.lookup_cached_reply(key(1)));
  EXPECT_FALSE(state.lookup_cached_reply(key(2)));
  EXPECT_TRUE(state.lookup_cached_reply(key(3)));
  EXPECT_TRUE(state.lookup_cached_reply(key(4)));
}

TEST(ReplyCache, HoldsEntriesUpToTheEntryLimitAndTotalBytes) {
  SourceHttpState state(small_limits());
  state.store_cached_reply(key(1), body(60), 10s);
  // One byte above the entry limit. The body is left out, and the first entry stays although 60 +
  // 61 would exceed the total.
  state.store_cached_reply(key(2), body(61), 10s);
  EXPECT_TRUE(state.lookup_cached_reply(key(1)));
  EXPECT_FALSE(state.lookup_cached_reply(key(2)));
  state.store_cached_reply(key(3), body(50), 10s);  // 60 + 50 > 100: the older one goes
  EXPECT_FALSE(state.lookup_cached_reply(key(1)));
  EXPECT_TRUE(state.lookup_cached_reply(key(3)));
}

TEST(ReplyCache, DefaultLimitsKeepTwoMebibytesNotOneByteMore) {
  SourceHttpState state(SourceHttpLimits{});
  // 2097152 is 2 * 1024 * 1024, so a body of exactly that size is still kept.
  state.store_cached_reply(key(1), body(2097152), 10s);
  state.store_cached_reply(key(2), body(2097153), 10s);
  EXPECT_TRUE(state.lookup_cached_reply(key(1)));
  EXPECT_FALSE(state.lookup_cached_reply(key(2)));
}

TEST(ReplyCache, EntriesExpire) {
  SourceHttpState state(SourceHttpLimits{});
  state.store_cached_reply(key(1), body(1), 50ms);
  EXPECT_TRUE(state.lookup_cached_reply(key(1)));
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(state.lookup_cached_reply(key(1)));
}

TEST(OriginPacing, OriginsDifferByPortAndScheme) {
  SourceHttpState state(SourceHttpLimits{});
  auto a = state.origin_pacer_for_url(*url::parse("https://api.example/x"));
  // Port 443 is the default for https and the path plays no part, so this is the same origin as
  // the first.
  auto a2 = state.origin_pacer_for_url(*url::parse("https://api.example:443/y"));
  auto b = state.origin_pacer_for_url(*url::parse("https://api.example:8443/x"));
  auto c = state.origin_pacer_for_url(*url::parse("http://api.example/x"));
  ASSERT_TRUE(a && a2 && b && c);
  // Compares the pointers: requests to one origin must share a single pacer, or its limits would
  // not bind them together.
  EXPECT_EQ(a->get(), a2->get());
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  auto bad = state.origin_pacer_for_url(*url::parse("ftp://api.example/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::invalid(std::string(kBadOriginText)));
}

TEST(OriginPacing, AFullTableOfBusyOriginsRefusesANewOne) {
  SourceHttpLimits limits;
  limits.max_origins = 2;
  SourceHttpState state(limits);
  // The returned pointers are kept on purpose, because they are what makes an origin busy.
  auto a = state.origin_pacer_for_url(*url::parse("https://a.example/"));
  auto b = state.origin_pacer_for_url(*url::parse("https://b.example/"));
  ASSERT_TRUE(a && b);
  auto c = state.origin_pacer_for_url(*url::parse("https://c.example/"));
  ASSERT_FALSE(c);  // both still held by their requests
  EXPECT_EQ(c.error(), AppError::other(std::string(kTooManyOriginsText)));
  // Gives up the only pointer the test holds to the first pacer, so its place can go to the new
  // origin.
  a->reset();
  EXPECT_TRUE(state.origin_pacer_for_url(*url::parse("https://c.example/")));
}

TEST(OriginPacing, TwoInFlightPerOriginAndStartsSpacedApart) {
  SourceHttpState state(SourceHttpLimits{});
  auto pacer = *state.origin_pacer_for_url(*url::parse("https://a.example/"));
  const auto t0 = Clock::now();
  auto first = state.acquire_request_slot(pacer, t0 + 5s);
  auto second = state.acquire_request_slot(pacer, t0 + 5s);
  ASSERT_TRUE(first && second);
  EXPECT_GE(Clock::now() - t0, 190ms);  // the second start waited for the spacing
  // A third waits for a permit; it gets one when the first request ends.
  auto third = std::async(std::launch::async, [&] { return state.acquire_request_slot(pacer, Clock::now() + 5s); });
  // 400 ms is well beyond the start spacing measured above, so what still holds the third back can
  // only be the permit.
  EXPECT_EQ(third.wait_for(400ms), std::future_status::timeout);
  { auto done = std::move(*first); }
  // Moving the first slot into a local that dies at once ended that request and freed its permit.
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(third.get());
}

TEST(OriginPacing, ACancelledWaiterLeavesThePermitQueueAndTheNextOneIsServed) {
  SourceHttpLimits limits;
  // Without spacing the number of permits is the only reason to wait.
  limits.min_spacing = std::chrono::milliseconds(0);
  SourceHttpState state(limits);
  auto pacer = *state.origin_pacer_for_url(*url::parse("https://a.example/"));
  auto first = state.acquire_request_slot(pacer, Clock::now() + 5s);
  auto second = state.acquire_request_slot(pacer, Clock::now() + 5s);
  ASSERT_TRUE(first && second);
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async,
                              [&] { return state.acquire_request_slot(pacer, Clock::now() + 20s, stop.get_token()); });
  // Waiting here also puts the cancelled request into the queue ahead of the one started next.
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
  auto behind = std::async(std::launch::async, [&] { return state.acquire_request_slot(pacer, Clock::now() + 20s); });
  stop.request_stop();
  // The deadline is 20 seconds away, so an answer within one second comes from the stop request
  // and not from a timeout.
  ASSERT_EQ(cancelled.wait_for(1s), std::future_status::ready);
  auto refused = cancelled.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::cancelled());
  // The cancelled ticket is skipped: the waiter behind it gets the freed permit.
  { auto done = std::move(*first); }
  ASSERT_EQ(behind.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(behind.get());
}

TEST(OriginPacing, BackOffDoublesUpToThirtySecondsAndA2xxResetsTheCount) {
  SourceHttpState state(SourceHttpLimits{});
  auto pacer = *state.origin_pacer_for_url(*url::parse("https://a.example/"));
  // The wait doubles from 1 to 16 seconds. The next step would be 32 and is capped at 30, and the
  // seventh value shows that it stays there.
  const std::vector<int> expected{1, 2, 4, 8, 16, 30, 30};
  for (int seconds : expected) {
    const auto before = Clock::now();
    // Empty headers carry no Retry-After, so the wait comes from the count of throttles alone. The
    // loop does not sit out the cool-downs, so each call must replace the time set by the one
    // before.
    register_throttle(*pacer, {});
    const auto until = *pacer->snapshot().cool_down_until;
    EXPECT_NEAR(std::chrono::duration<double>(until - before).count(), seconds, 0.2);
  }
  clear_throttle(*pacer);
  EXPECT_EQ(pacer->snapshot().throttle_count, 0u);
}

TEST(OriginPacing, RetryAfterBeyondTheWaitLimitFailsAtOnceAndTheLongestValueWins) {
  SourceHttpState state(SourceHttpLimits{});
  auto pacer = *state.origin_pacer_for_url(*url::parse("https://a.example/"));
  // Of the three values the unreadable "x" is skipped and 120 wins over 40, whatever their order.
  register_throttle(*pacer, headers({{"Retry-After", "40"}, {"Retry-After", "120"}, {"Retry-After", "x"}}));
  const auto left = *pacer->snapshot().cool_down_until - Clock::now();
  EXPECT_NEAR(std::chrono::duration<double>(left).count(), 120, 1);
  const auto t0 = Clock::now();
  // The cool-down of about 120 seconds outlasts the deadline of 30, so waiting could not succeed.
  // The call has to fail at once and not sleep until the deadline first.
  auto slot = state.acquire_request_slot(pacer, t0 + 30s);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), AppError::other(std::string(kSlotTimeoutText)));
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(OriginPacing, AHugeRetryAfterCoolsDownForAnHourNotForever) {
  SourceHttpState state(SourceHttpLimits{});
  auto pacer = *state.origin_pacer_for_url(*url::parse("https://a.example/"));
  // This is 2 to the power of 64, one more than an unsigned 64-bit integer holds.
  // parse_retry_after turns such numbers into very long waits, so the hour expected below is a cap
  // put on the cool-down.
  register_throttle(*pacer, headers({{"Retry-After", "18446744073709551616"}}));
  const auto left = *pacer->snapshot().cool_down_until - Clock::now();
  EXPECT_NEAR(std::chrono::duration<double>(left).count(), 3600, 1);
}

}  // namespace
}  // namespace vlm::sources
