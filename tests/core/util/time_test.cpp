/*
 * Checks how instants become text and come back, how ids are made, and how the time between two
 * texts is counted. The writers give UTC, either with fixed milliseconds or with an offset and
 * only the fraction digits needed. The parser and the elapsed count both accept offsets and give
 * an empty optional for text they cannot read as an instant.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/util/elapsed.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"

namespace vlm::util {
namespace {

TEST(Timestamp, UtcWithMillisecondsAndZ) {
  using namespace std::chrono;
  // The fraction is 9.999 ms, and the expected text ends in .009, so finer digits are cut off, not
  // rounded up to .010.
  const auto when = sys_days{2026y / December / 17} + 7h + 4min + 5s + 9ms + 999us;
  EXPECT_EQ(format_timestamp(time_point_cast<Clock::duration>(when)), "2026-12-17T07:04:05.009Z");
  EXPECT_EQ(format_timestamp(Clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(utc_date(time_point_cast<Clock::duration>(when)), "2026-12-17");
}

TEST(Timestamp, OffsetFormShowsOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  const auto second = sys_days{2026y / December / 17} + 7h + 4min + 5s;
  EXPECT_EQ(format_timestamp_offset(time_point_cast<Clock::duration>(second)), "2026-12-17T07:04:05+00:00");
  // Fraction digits come in groups of three: 120 ms gives .120, not .12, and 9 ms + 5 us gives
  // .009005.
  EXPECT_EQ(format_timestamp_offset(time_point_cast<Clock::duration>(second + 120ms)), "2026-12-17T07:04:05.120+00:00");
  EXPECT_EQ(format_timestamp_offset(time_point_cast<Clock::duration>(second + 9ms + 5us)),
            "2026-12-17T07:04:05.009005+00:00");
  // Holds only if the clock's duration can carry nanoseconds; a coarser one would lose the 1 ns in
  // the cast.
  EXPECT_EQ(format_timestamp_offset(time_point_cast<Clock::duration>(second + 1ns)), "2026-12-17T07:04:05.000000001+00:00");
}

TEST(Timestamp, ParsesWhatItWritesAndOffsets) {
  const auto now = Clock::now();
  const auto text = format_timestamp(now);
  // Compared as text, since the current time may hold digits below a millisecond that the first
  // writing dropped.
  EXPECT_EQ(format_timestamp(parse_timestamp(text).value()), text);
  EXPECT_EQ(format_timestamp(parse_timestamp("2026-12-17T08:00:00+01:00").value()), "2026-12-17T07:00:00.000Z");
  // In order: empty, no time, month 13, no offset, and extra text after the Z.
  for (const char* bad : {"", "2026-12-17", "2026-13-01T00:00:00Z", "2026-12-17T00:00:00", "2026-12-17T00:00:00Zx"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

TEST(Uuid, VersionFourWithPrefix) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = new_uuid_v4();
    // Asserted, not just expected, because the indexes below rely on the 8-4-4-4-12 layout.
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '4');
    // Index 19 opens the fourth group; its top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  const auto txn = new_prefixed_id("txn");
  EXPECT_EQ(txn.substr(0, 4), "txn_");
  EXPECT_TRUE(is_uuid_text(txn.substr(4)));
}

struct Elapsed {
  const char* name;
  const char* start;
  const char* end;
  // Empty when either text is unreadable, which differs from 0, a real answer.
  std::optional<std::int64_t> ms;
};

class ElapsedMsBetween : public ::testing::TestWithParam<Elapsed> {};

TEST_P(ElapsedMsBetween, CountsWholeMillisecondsBetweenInstants) {
  EXPECT_EQ(elapsed_ms_between(GetParam().start, GetParam().end), GetParam().ms);
}

// From 31 s to 32.9999 s is 1999.9 ms, cut to 1999. 15:44:33.500+08:00 is 07:44:33.500Z, so the
// count is 2500. An end before its start gives 0, not -1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElapsedMsBetween,
    ::testing::Values(Elapsed{"Equal", "2026-12-17T07:44:31.123Z", "2026-12-17T07:44:31.123Z", 0},
                      Elapsed{"TruncatesTowardZero", "2026-12-17T07:44:31Z", "2026-12-17T07:44:32.9999Z", 1999},
                      Elapsed{"EndBeforeStart", "2026-12-17T07:44:32Z", "2026-12-17T07:44:31Z", 0},
                      Elapsed{"OffsetsAreInstants", "2026-12-17T07:44:31.000Z", "2026-12-17T15:44:33.500+08:00", 2500},
                      Elapsed{"EmptyStart", "", "2026-12-17T07:44:31Z", std::nullopt},
                      Elapsed{"NotRfc3339End", "2026-12-17T07:44:31Z", "2026-12-17 later", std::nullopt},
                      Elapsed{"NoOffset", "2026-12-17T07:44:31", "2026-12-17T07:44:32Z", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::util
