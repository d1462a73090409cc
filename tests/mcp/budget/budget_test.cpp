/*
 * Checks how MCP memory use and message sizes are held to limits. Reservations add to one counter
 * shared by the whole process and take their bytes off again when they end, so a test that leaves
 * bytes behind spoils the ones after it. Frame budgets are cut from that memory, and a guard ties
 * a budget to a stop source: the stdio and SSE readers trip it on an oversized message, which
 * requests the stop. The later tests measure JSON values against budgets and pin the error texts a
 * user gets to see.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "core/platform/fd_io.hpp"
#include "mcp/budget/frame_guard.hpp"
#include "mcp/budget/json_size.hpp"
#include "mcp/budget/memory.hpp"
#include "mcp/budget/service_error.hpp"
#include "mcp/budget/sse_limit.hpp"
#include "mcp/budget/stdio_limit.hpp"

namespace vlm::mcp {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Every test starts with nothing reserved and a pinned limit.
class McpMemory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mcp_memory_counter().load(), 0u); }
  // Runs after the test body's locals are destroyed, so a count above zero here means some
  // reservation did not return its bytes.
  void TearDown() override {
    set_mcp_memory_limit_for_tests(std::nullopt);
    EXPECT_EQ(mcp_memory_counter().load(), 0u) << "a reservation was not given back";
  }
};

// 600 + 400 fills the limit of 1000 exactly. The refused extra byte must change neither the
// reservation nor the counter.
TEST_F(McpMemory, ReservesUpToTheLimitExactlyAndNoFurther) {
  McpMemoryReservation reservation(1000);
  ASSERT_TRUE(reserve_mcp_memory(reservation, 600));
  ASSERT_TRUE(reserve_mcp_memory(reservation, 400));
  auto refused = reserve_mcp_memory(reservation, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。"));
  EXPECT_EQ(reservation.held(), 1000u);
  EXPECT_EQ(mcp_memory_counter().load(), 1000u);
}

// With 10 bytes held, adding the largest 64-bit value would wrap round to 9 and seem to fit. The
// request must fail even though the limit is that same largest value.
TEST_F(McpMemory, ASaturatedRequestAlwaysFails) {
  McpMemoryReservation reservation(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(reserve_mcp_memory(reservation, 10));
  EXPECT_FALSE(reserve_mcp_memory(reservation, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(mcp_memory_counter().load(), 10u);
}

TEST_F(McpMemory, EndingOrMovingAReservationGivesBackExactlyWhatItHeld) {
  McpMemoryReservation outer(100 * kMiB);
  ASSERT_TRUE(reserve_mcp_memory(outer, 5));
  {
    McpMemoryReservation inner(100 * kMiB);
    ASSERT_TRUE(reserve_mcp_memory(inner, 7));
    EXPECT_EQ(mcp_memory_counter().load(), 12u);
    // The 7 bytes change owner without being counted again. Both objects die at the end of the
    // block, yet only 7 come off: 12 falls to 5, not lower.
    McpMemoryReservation moved(std::move(inner));
    EXPECT_EQ(mcp_memory_counter().load(), 12u);
  }
  EXPECT_EQ(mcp_memory_counter().load(), 5u);
}

// Eight threads ask for 8 * 1000 * 3 = 24,000 bytes against 10,000, so they compete for the last
// free bytes. Checking the limit and adding to the counter must act as one step, or two threads
// could both take the same remainder.
TEST_F(McpMemory, ConcurrentReservationsNeverPassTheLimit) {
  constexpr std::uint64_t kLimit = 10'000;
  std::vector<McpMemoryReservation> reservations(8);
  for (auto& r : reservations) r = McpMemoryReservation(kLimit);
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (auto& r : reservations) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (reserve_mcp_memory(r, 3)) granted += 3;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(mcp_memory_counter().load(), kLimit);
  EXPECT_EQ(mcp_memory_counter().load(), granted.load());
  // Grants come in threes, so the total has to end at 9999: one more grant would make 10,002, and
  // stopping earlier would mean a request was refused that still fitted.
  EXPECT_GT(granted.load(), kLimit - 3);
}

TEST_F(McpMemory, AStdioFrameBudgetIsAQuarterOfWhatIsFreeAtMost16MiB) {
  set_mcp_memory_limit_for_tests(1024 * kMiB);
  McpMemoryReservation reservation = new_mcp_memory_reservation();
  EXPECT_EQ(reservation.limit(), 1024 * kMiB);
  // A quarter of the free 1024 MiB would be 256 MiB, so the 16 MiB cap decides. The reservation is
  // charged twice the budget, 32 MiB.
  auto budget = reserve_mcp_frame_budget(reservation, 16 * kMiB, 1);
  ASSERT_TRUE(budget) << budget.error().display();
  EXPECT_EQ(*budget, 16 * kMiB);
  EXPECT_EQ(reservation.held(), 32 * kMiB);
}

TEST_F(McpMemory, AFrameBudgetOf8192PassesAnd8191Fails) {
  McpMemoryReservation exact(4 * 8192);
  auto budget = reserve_mcp_frame_budget(exact, 16 * kMiB, 1);
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, 8192u);
  // Given back first, so that the shared counter is at zero again and the refusal below comes from
  // the smaller limit alone.
  exact.release();
  // 32,764 / 4 = 8191, one below the smallest budget accepted. The refusal must leave nothing
  // reserved.
  McpMemoryReservation short_by_one(4 * 8192 - 4);
  auto refused = reserve_mcp_frame_budget(short_by_one, 16 * kMiB, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kMcpMemoryBudgetText);
  EXPECT_EQ(short_by_one.held(), 0u);
}

TEST(JsonSize, EstimatesTheHeapFromCapacities) {
  nlohmann::json value = {{"a", {1, "xy"}}};
  const auto& object = value.get_ref<const nlohmann::json::object_t&>();
  const auto& [key, array] = *object.begin();
  const auto& items = array.get_ref<const nlohmann::json::array_t&>();
  // Capacities are read from the value itself because they depend on the standard library and on
  // how the containers grew; fixed numbers would tie the test to one platform. The integer in the
  // array adds nothing beyond its slot.
  const std::uint64_t expected = key.capacity() + 32 * items.capacity() + items[1].get_ref<const std::string&>().capacity() +
                                 224;
  EXPECT_EQ(json_value_heap_size(value), expected);
  EXPECT_EQ(json_value_heap_size(nlohmann::json(42)), 0u);
  EXPECT_EQ(json_value_heap_size(nlohmann::json(nullptr)), 0u);
}

TEST(JsonSize, CountsTheCompactTextAndStopsPastTheLimit) {
  const nlohmann::json value = {{"a", 1}};
  // The compact text {"a":1} has 7 bytes, so a limit of 7 still passes and 6 yields no length at
  // all.
  EXPECT_EQ(bounded_json_length(value, 7), 7u);
  EXPECT_EQ(bounded_json_length(value, 6), std::nullopt);
  EXPECT_EQ(bounded_json_length(nlohmann::json("a\"\n"), 100), 7u);  // "a\"\n" with its escapes
}

TEST(FrameGuard, ReportsTheFrameBudgetAndTheFirstExcess) {
  std::stop_source closed;
  auto guard = new_frame_budget_guard(std::string(kStdioFrameLabel), 10, closed);
  // The quotes count: 8 characters make 10 bytes and just fit, 9 make 11 and are refused.
  auto fits = check_mcp_frame_budget(*guard, nlohmann::json("12345678"), "工具结果");
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, 10u);
  auto too_big = check_mcp_frame_budget(*guard, nlohmann::json("123456789"), "工具结果");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "MCP 工具结果超过本连接的单帧处理预算（10 字节）。请缩小单次结果或减少并发。");
  // Refusing a value that is too large leaves the connection open; it takes a trip of the guard to
  // request the stop.
  EXPECT_FALSE(closed.stop_requested());
  EXPECT_EQ(mcp_transport_limit_error(*guard).text(), "MCP stdio 单条消息超过本连接的传输上限（10 字节），连接已关闭。");
  // The first trip fixes the observed size, and the later 9 does not replace it.
  guard->trip(7);
  guard->trip(9);
  EXPECT_TRUE(guard->exceeded());
  EXPECT_TRUE(closed.stop_requested());
  EXPECT_EQ(guard->observed(), 7u);
}

// A real pipe stands for the child's standard output.
class StdioLines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void write_text(std::string_view text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  // The callback copies the descriptor number but does not own it; the fixture closes it. The read
  // blocks while the pipe is empty and its write end open, so a test must write before it reads.
  LimitedStdioReader::Read pipe_reader() {
    return [fd = fds_[0]](std::span<char> buffer) -> Result<std::size_t> {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) return fail(AppError::io_from_errno(errno, "read"));
      return static_cast<std::size_t>(n);
    };
  }
  int fds_[2] = {-1, -1};
  std::stop_source closed_;
};

TEST_F(StdioLines, ALineOfExactlyTheBudgetPassesAndOneByteMoreFails) {
  auto guard = new_frame_budget_guard(std::string(kStdioFrameLabel), 16, closed_);
  auto reader = limit_stdio_line_length(pipe_reader(), guard);
  std::vector<char> buffer(64);
  // The newline counts towards the budget: 15 + 1 = 16 passes, while the 16 letters and newline
  // below make 17.
  write_text(std::string(15, 'a') + "\n");
  EXPECT_EQ(reader.read(buffer).value(), 16u);
  EXPECT_FALSE(guard->exceeded());

  write_text(std::string(16, 'b') + "\n");
  auto refused = reader.read(buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(refused.error().text(), "MCP stdio frame exceeds size limit");
  EXPECT_TRUE(guard->exceeded());
  EXPECT_TRUE(closed_.stop_requested());
  EXPECT_EQ(guard->observed(), 16u);
}

// The first read returns 12 bytes against a budget of 8 and still passes, since its pieces are 4,
// 5 and 3 bytes long. The unfinished 3 carry over: 3 + 4 = 7 fits, and 2 more make 9, refused
// without waiting for a newline.
TEST_F(StdioLines, CountsAcrossReadsAndRestartsAtEachNewline) {
  auto guard = new_frame_budget_guard(std::string(kStdioFrameLabel), 8, closed_);
  auto reader = limit_stdio_line_length(pipe_reader(), guard);
  std::vector<char> buffer(64);
  write_text("abc\ndefg\nhij");  // several lines in one read
  EXPECT_EQ(reader.read(buffer).value(), 12u);
  write_text("klmn");  // "hijklmn" so far: 7 bytes
  EXPECT_EQ(reader.read(buffer).value(), 4u);
  write_text("op");  // 9 bytes without a newline
  EXPECT_FALSE(reader.read(buffer));
  EXPECT_TRUE(guard->exceeded());
}

TEST(SseLimit, AnEventPastTheLimitTripsTheGuardWithTheLimitAsItsSize) {
  std::stop_source closed;
  auto guard = new_frame_budget_guard(std::string(kSseFrameLabel), kMaxSseEventBytes, closed);
  McpMemoryReservation reservation(100 * kMiB);
  ASSERT_TRUE(reserve_mcp_memory(reservation, 2 * 10'000));
  // The reader takes over the reservation, so the 20,000 bytes stay charged for as long as the
  // reader lives.
  auto reader = limit_sse_event_size(guard, 10'000, std::move(reservation));
  std::vector<std::string> events;
  auto collect = [&](const http::SseEvent& event) { events.push_back(event.data); };
  ASSERT_TRUE(reader->feed("data: small\n\n", collect));
  ASSERT_TRUE(reader->feed("data: " + std::string(10'000, 'y') + "\n\n", collect));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(guard->exceeded());

  // The event before had exactly 10,000 bytes of data and was delivered; one byte more fails the
  // feed.
  auto refused = reader->feed("data: " + std::string(10'001, 'x') + "\n\n", collect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SSE event exceeded the maximum size of 10000 bytes");
  EXPECT_TRUE(guard->exceeded());
  EXPECT_TRUE(closed.stop_requested());
  EXPECT_EQ(guard->observed(), 10'000u);
  EXPECT_EQ(mcp_transport_limit_error(*guard).text(), "MCP HTTP SSE 事件超过本连接的传输上限（10000 字节），连接已关闭。");
  // This test has no fixture to check the counter, so it drops the reader itself and looks for the
  // bytes to come back.
  reader.reset();
  EXPECT_EQ(mcp_memory_counter().load(), 0u);
}

TEST(ServiceErrors, OnlyTheTwoTransportFailuresKeepTheirMeaning) {
  EXPECT_EQ(map_mcp_service_error({McpServiceError::Kind::MemoryBudget}), mcp_memory_budget_error());
  EXPECT_EQ(map_mcp_service_error({McpServiceError::Kind::ResponseTooLarge, 4096}),
            AppError::invalid("MCP HTTP 响应超过 SDK 传输上限（4096 字节），请缩小单次响应。"));
  // Any detail is replaced by one fixed sentence, whereas the case above carries its limit of 4096
  // into the text.
  EXPECT_EQ(map_mcp_service_error({McpServiceError::Kind::Other}),
            AppError::other("MCP request failed (remote details suppressed)"));
}

}  // namespace
}  // namespace vlm::mcp
