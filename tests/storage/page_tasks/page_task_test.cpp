// Paged tasks with a small page record: the order of pages and cursors, cancellation, the owner
// binding, the limits on tasks and workers, two readers at once, the idle end and job errors.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/program_stop.hpp"
#include "storage/page_tasks/page_task.hpp"

namespace vlm::page_tasks {
namespace {

using namespace std::chrono_literals;

// The smallest page that the task code can carry. The jobs below leave next_cursor empty; the task
// fills it in on the way to the reader when more pages follow.
struct NumberPage {
  std::vector<int> numbers;
  std::optional<std::string> next_cursor;
};

using Registry = PageTaskRegistry<NumberPage>;

// Each call opens a private database, so two calls give two different databases and not two
// handles on one.
db::ManagerDb memory_db() { return db::ManagerDb(std::move(*db::Connection::open(":memory:"))); }

// Emits `count` pages of one number each; the last is the job's result.
PageJob<NumberPage> counting_job(int count, std::atomic<int>* produced = nullptr) {
  // With count 3 the loop emits 0 and 1 and the job returns 2; with count 1 the loop does not run
  // and the result is the first and last page. The counter goes up before a page is handed over,
  // so it also shows a page that was made too early.
  return [count, produced](PageWorker<NumberPage>& worker) -> Result<NumberPage> {
    for (int i = 0; i + 1 < count; ++i) {
      if (produced) ++*produced;
      // Blocks until the reader asks for the next page. An error means that the task was ended,
      // and the job must return it instead of carrying on.
      if (auto ok = worker.emit_page_and_wait(NumberPage{{i}, {}}); !ok) return fail(ok.error());
    }
    if (produced) ++*produced;
    return NumberPage{{count - 1}, {}};
  };
}

// Waits until no worker of this process runs any more, so tests do not share permits.
void wait_for_workers() { ASSERT_TRUE(wait_for_workers_ended(2s)) << workers_running() << " workers still run"; }

// The three requests a reader can make: start a task under an id of its choice, ask for the next
// page, or cancel. A follow-up names the same id as its cursor, while a cancel names it as the
// request id.
PageRequest with_request_id(std::string id) { return PageRequest{.request_id = std::move(id)}; }
PageRequest with_cursor(std::string id) { return PageRequest{.cursor = std::move(id)}; }
PageRequest cancel_of(std::string id) { return PageRequest{.request_id = std::move(id), .cancel = true}; }

// Written in lower case because cursors come back in lower case, whatever the request used.
constexpr char kId[] = "0b9f5a3e-8d1c-4f2a-9b6e-3c7d2e1f0a45";
constexpr char kOtherId[] = "7d2e1f0a-3c7d-4e1f-8a45-0b9f5a3e8d1c";

// One table of tasks, one database and one stop source that stands for the caller. Tests use the
// owner key "desktop" unless the owner itself is what they check.
class PagedTask : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so no worker outlives the registry and database it was
  // started with. A test must therefore leave no task waiting for a reader, or this wait runs out
  // and fails.
  void TearDown() override { wait_for_workers(); }
  Registry registry_;
  db::ManagerDb db_ = memory_db();
  std::stop_source caller_;
};

TEST_F(PagedTask, PagesFollowInOrderAndOnlyTheLastComesWithoutACursor) {
  std::atomic<int> produced{0};
  auto first = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(),
                              counting_job(3, &produced));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->numbers, std::vector<int>{0});
  ASSERT_EQ(first->next_cursor, std::optional<std::string>(kId));
  // The worker produces nothing ahead of the reader's next request.
  std::this_thread::sleep_for(150ms);
  // A worker that ran ahead would have had time to raise this to 2 during the pause.
  EXPECT_EQ(produced.load(), 1);

  // The empty braces stand for the job: a request with a cursor continues the task that runs
  // already and needs none. The page type is spelled out because it cannot be deduced from empty
  // braces.
  auto second = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->numbers, std::vector<int>{1});
  // The cursor is the task's id and stays the same for page after page; it does not encode a
  // position.
  EXPECT_EQ(second->next_cursor, std::optional<std::string>(kId));

  auto last = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->numbers, std::vector<int>{2});
  EXPECT_FALSE(last->next_cursor);
  // The task leaves the table together with its last page, without a further request from the
  // reader.
  EXPECT_EQ(registry_.size(), 0u);

  auto after = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), AppError::not_found("分页任务不存在或已结束，请重新开始"));
}

TEST_F(PagedTask, ARequestWithoutIdsRunsUnderAFreshIdReturnedAsCursor) {
  auto first = run_paged_task(registry_, db_, "desktop", PageRequest{}, caller_.get_token(), counting_job(2));
  ASSERT_TRUE(first);
  // The reader never chose an id, so this cursor is the one way for it to reach the task again.
  ASSERT_TRUE(first->next_cursor);
  auto last = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(*first->next_cursor), caller_.get_token(),
                                         {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->numbers, std::vector<int>{1});
}

TEST_F(PagedTask, ASingleResultIsTheLastPageAtOnce) {
  // With one page the job returns without waiting for a reader, so there is no cursor and the task
  // is gone after a single call.
  auto only = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), counting_job(1));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->numbers, std::vector<int>{0});
  EXPECT_FALSE(only->next_cursor);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(PagedTask, CancelAnswersTheEmptyPageAndFreesTheId) {
  ASSERT_TRUE(run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), counting_job(5)));
  // The first task still has four pages to give and waits for its reader, so its id is taken. A
  // second start is refused and does not replace it.
  auto again = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), counting_job(5));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::conflict("分页任务已存在"));

  auto cancelled = run_paged_task<NumberPage>(registry_, db_, "desktop", cancel_of(kId), caller_.get_token(), {});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->numbers.empty());
  EXPECT_FALSE(cancelled->next_cursor);
  // Cancelling takes the task out of the table before the call returns, which is why the restart
  // below can use the same id.
  EXPECT_EQ(registry_.size(), 0u);

  // The id is free again at once, and a cancel of an unknown id is no error.
  auto restarted = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), counting_job(1));
  ASSERT_TRUE(restarted);
  // Answered like any other cancel, so a reader may cancel without knowing whether its task has
  // ended already.
  EXPECT_TRUE(run_paged_task<NumberPage>(registry_, db_, "desktop", cancel_of(kOtherId), caller_.get_token(), {}));
}

TEST_F(PagedTask, ACursorIsRefusedUnderAnotherOwnerOrDatabaseAndTheTaskGoesOn) {
  ASSERT_TRUE(run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), counting_job(2)));
  // Empty like the first database, so the refusal must come from which database it is and not from
  // what it holds.
  const db::ManagerDb other_db = memory_db();
  // One pair has the wrong owner with the right database, the other the right owner with the wrong
  // database. Each is tried with a cursor and with a cancel, four refusals in all.
  for (const auto& [key, handle] : {std::pair<std::string, const db::ManagerDb*>{"agent:conv_1", &db_},
                                    std::pair<std::string, const db::ManagerDb*>{"desktop", &other_db}}) {
    for (const PageRequest& request : {with_cursor(kId), cancel_of(kId)}) {
      auto refused = run_paged_task<NumberPage>(registry_, *handle, key, request, caller_.get_token(), {});
      ASSERT_FALSE(refused);
      // A foreign task is reported as missing and not as forbidden, so the answer does not reveal
      // that the id is in use. The text also leaves out the advice to start again that a finished
      // task gives.
      EXPECT_EQ(refused.error(), AppError::not_found("分页任务不存在或已结束"));
    }
  }
  // The refused cancels did not end the task: its owner still gets the second page.
  auto last = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->numbers, std::vector<int>{1});
}

TEST_F(PagedTask, ASeventeenthTaskOfAKindAndAnyTaskBeyondSixteenWorkersIsRefused) {
  std::vector<std::string> cursors;
  for (int i = 0; i < 16; ++i) {
    // Three pages per job keep each worker waiting after its first one, so sixteen tasks and
    // sixteen workers are alive at the same time.
    auto page = run_paged_task(registry_, db_, "desktop", PageRequest{}, caller_.get_token(), counting_job(3));
    ASSERT_TRUE(page);
    cursors.push_back(*page->next_cursor);
  }
  // Here the table and the workers are both at sixteen, and both limits answer with the same text.
  auto seventeenth = run_paged_task(registry_, db_, "desktop", PageRequest{}, caller_.get_token(), counting_job(3));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), AppError::conflict("运行中的分页任务过多，请取消旧任务后重试"));
  // Another kind has its own table but shares the sixteen workers.
  Registry other_kind;
  // This table is empty, so the refusal can only come from the workers that the kinds share.
  auto other = run_paged_task(other_kind, db_, "desktop", PageRequest{}, caller_.get_token(), counting_job(3));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), AppError::conflict("运行中的分页任务过多，请取消旧任务后重试"));

  for (const auto& cursor : cursors) {
    ASSERT_TRUE(run_paged_task<NumberPage>(registry_, db_, "desktop", cancel_of(cursor), caller_.get_token(), {}));
  }
  // A cancel frees the place in the table at once, but a worker gives its permit back only when it
  // ends. Without this wait the next start could still find too few.
  wait_for_workers();
  EXPECT_TRUE(run_paged_task(other_kind, db_, "desktop", PageRequest{}, caller_.get_token(), counting_job(1)));
}

TEST_F(PagedTask, ASecondReaderOfOneTaskIsRefusedWhileTheFirstWaits) {
  // Keeps the job busy between its two pages, so the first reader is certain to be still waiting
  // when the second one asks.
  std::latch second_page_may_go(1);
  PageJob<NumberPage> job = [&](PageWorker<NumberPage>& worker) -> Result<NumberPage> {
    if (auto ok = worker.emit_page_and_wait(NumberPage{{0}, {}}); !ok) return fail(ok.error());
    second_page_may_go.wait();
    return NumberPage{{1}, {}};
  };
  ASSERT_TRUE(run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job)));
  // Written by the other thread and read after join(), so it needs no lock.
  std::optional<Result<NumberPage>> first_reader;
  std::thread waiting([&] {
    first_reader = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  });
  // Gives the other thread time to become the waiting reader, which makes the request below the
  // second one.
  std::this_thread::sleep_for(100ms);
  // Refused at once and not queued, because the page it would wait for is already promised to the
  // first reader.
  auto busy = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  second_page_may_go.count_down();
  // The first reader has its page by now, so the job is past the latch before the latch goes out
  // of scope.
  waiting.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), AppError::conflict("此分页任务已在读取下一页"));
  ASSERT_TRUE(first_reader && *first_reader);
  // The refused request took nothing away: the waiting reader still receives the second page.
  EXPECT_EQ((*first_reader)->numbers, std::vector<int>{1});
}

TEST_F(PagedTask, ATaskLeftUnreadEndsByItselfAfterTheIdleTime) {
  // Set before the task starts, and kept well below the pause that follows: 200 ms of idle time
  // against 500 ms of sleep. The setting lies outside the fixture, so the test puts the normal
  // value back itself.
  set_idle_timeout_for_testing(200ms);
  std::atomic<bool> job_saw_cancel{false};
  PageJob<NumberPage> job = [&](PageWorker<NumberPage>& worker) -> Result<NumberPage> {
    // The idle end reaches the job as a Cancelled error from this call, the same way as a cancel,
    // so a job needs no special handling for it.
    auto ok = worker.emit_page_and_wait(NumberPage{{0}, {}});
    job_saw_cancel = !ok && ok.error().kind() == ErrorKind::Cancelled;
    if (!ok) return fail(ok.error());
    return NumberPage{{1}, {}};
  };
  ASSERT_TRUE(run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job)));
  std::this_thread::sleep_for(500ms);
  set_idle_timeout_for_testing(kIdleTimeout);
  EXPECT_TRUE(job_saw_cancel.load());
  auto expired = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  ASSERT_FALSE(expired);
  // A reader who comes back too late gets the answer for a finished task; there is no separate
  // error for an expired one.
  EXPECT_EQ(expired.error(), AppError::not_found("分页任务不存在或已结束，请重新开始"));
}

TEST_F(PagedTask, TheJobsErrorReachesTheReaderAsTheLastMessage) {
  PageJob<NumberPage> job = [](PageWorker<NumberPage>& worker) -> Result<NumberPage> {
    if (auto ok = worker.emit_page_and_wait(NumberPage{{0}, {}}); !ok) return fail(ok.error());
    // The first page has been delivered by this time, so the failure is held for the reader's next
    // request and is returned there unchanged.
    return fail(AppError::db("disk I/O error"));
  };
  ASSERT_TRUE(run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job)));
  auto failed = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor(kId), caller_.get_token(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::db("disk I/O error"));
  // An error ends the task as a last page does, and its place in the table is free.
  EXPECT_EQ(registry_.size(), 0u);
}

// A job that throws ends its task with the Other error; the worker permit comes back and the
// next task of the kind runs.
TEST_F(PagedTask, AJobThatThrowsEndsItsTaskWithTheErrorAndTheNextTaskRuns) {
  // The worker must catch this itself, since an exception that leaves a thread's function ends the
  // whole program. Its text is kept behind a fixed prefix.
  PageJob<NumberPage> job = [](PageWorker<NumberPage>&) -> Result<NumberPage> { throw std::runtime_error("scanner broke"); };
  auto failed = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::other("page task failed: scanner broke"));
  // The reader may have its error slightly before the worker has ended; waiting makes sure that
  // the permit is back.
  wait_for_workers();
  auto next = run_paged_task(registry_, db_, "desktop", with_request_id(kOtherId), caller_.get_token(), counting_job(1));
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->numbers, std::vector<int>{0});
}

TEST_F(PagedTask, ACancelledCallerStopsWaitingAndTheTaskEnds) {
  std::latch release(1);
  // This job ignores cancellation and sits on the latch, so the call can return only because the
  // caller's stop token is watched while it waits for a page.
  PageJob<NumberPage> job = [&](PageWorker<NumberPage>&) -> Result<NumberPage> {
    release.wait();
    return NumberPage{};
  };
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    caller_.request_stop();
  });
  // Blocks on the first page until the other thread requests the stop, about 100 ms later.
  auto cancelled = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job));
  stopper.join();
  // Only now may the job finish. Released earlier, it could have delivered a page and the call
  // would have succeeded.
  release.count_down();
  // The worker still reads the latch while it wakes: it must be gone before the latch is.
  wait_for_workers();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(registry_.size(), 0u);
}

// The program's end stops a worker wherever it is: waiting for its reader's next request after a
// page, or in its job's own work, which asks the worker whether it is cancelled. Either way the
// worker has ended and let go of its job within a second.
class PagedTaskAtTheProgramsEnd : public PagedTask, public ::testing::WithParamInterface<bool> {
 protected:
  // The stop request holds for the whole process and would end the workers of later tests too.
  // Resetting it here also covers a test that an assertion ended early.
  void TearDown() override {
    util::reset_program_stop();
    PagedTask::TearDown();
  }
};

TEST_P(PagedTaskAtTheProgramsEnd, TheWorkerEndsAndLetsGoOfItsJob) {
  const bool in_its_work = GetParam();
  // A counter for the job's lifetime: the job holds a copy of this pointer, so the count falls
  // back to 1 only when the job itself has been destroyed, not merely when it has returned.
  auto held = std::make_shared<int>(0);
  std::latch working(1);
  PageJob<NumberPage> job = [held, in_its_work, &working](PageWorker<NumberPage>& worker) -> Result<NumberPage> {
    if (!in_its_work) {
      if (auto ok = worker.emit_page_and_wait(NumberPage{{0}, {}}); !ok) return fail(ok.error());
      return NumberPage{{1}, {}};
    }
    // Tells the test that the job is running, so the stop cannot arrive before the worker has
    // started.
    working.count_down();
    while (!worker.cancelled()) std::this_thread::sleep_for(5ms);
    // Here the job notices the stop by asking, because it never waits inside emit_page_and_wait().
    return fail(AppError::cancelled());
  };
  std::future<Result<NumberPage>> reader;
  if (in_its_work) {
    // This job emits no page, so the call that starts it blocks until the end and needs a thread
    // of its own.
    reader = std::async(std::launch::async, [&] {
      return run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job));
    });
    working.wait();
  } else {
    // The other case returns with the first page and leaves the worker waiting for a request that
    // never comes.
    auto first = run_paged_task(registry_, db_, "desktop", with_request_id(kId), caller_.get_token(), std::move(job));
    ASSERT_TRUE(first) << first.error().debug();
    ASSERT_EQ(first->next_cursor, std::optional<std::string>(kId));
  }
  ASSERT_EQ(workers_running(), 1u);
  // Checked first, so that the count of 1 after the stop means something. The exact number is left
  // open, since the job may be held in more than one place.
  ASSERT_GT(held.use_count(), 1);

  util::request_program_stop();
  EXPECT_TRUE(wait_for_workers_ended(1s));
  EXPECT_EQ(held.use_count(), 1) << "the worker still holds its job";
  if (in_its_work) {
    // The reader that was still waiting must be answered too, with Cancelled, and not be left
    // blocked.
    auto ended = reader.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), ErrorKind::Cancelled);
  }
}

INSTANTIATE_TEST_SUITE_P(Where, PagedTaskAtTheProgramsEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two cases in the test output, where a bare true or false
                           // would say little.
                           return info.param ? std::string("InItsWork") : std::string("WaitingForItsReader");
                         });

TEST_F(PagedTask, IdsAreUuidsWhateverTheirLetterCase) {
  auto upper = run_paged_task(registry_, db_, "desktop", with_request_id("0B9F5A3E-8D1C-4F2A-9B6E-3C7D2E1F0A45"),
                              caller_.get_token(), counting_job(2));
  ASSERT_TRUE(upper);
  // The id was sent in capitals and comes back in lower case, so both spellings mean one task.
  EXPECT_EQ(upper->next_cursor, std::optional<std::string>(kId));
  // Ends the waiting worker so that TearDown does not run out of time.
  EXPECT_TRUE(run_paged_task<NumberPage>(registry_, db_, "desktop", cancel_of(kId), caller_.get_token(), {}));
  auto bad = run_paged_task<NumberPage>(registry_, db_, "desktop", with_cursor("page-2"), caller_.get_token(), {});
  ASSERT_FALSE(bad);
  // Text that is not a UUID is refused as invalid before any task is looked up; an unknown but
  // well-formed id would be NotFound.
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
}

constexpr std::string_view kUuid = "0f8e2b7a-52b3-4c61-9d0e-1a2b3c4d5e6f";

// One text form of a request and the value it must decode to. The name also serves as the test's
// name, so it holds letters only.
struct RequestCase {
  std::string name;
  std::string text;
  PageRequest expected;
};

// GoogleTest finds this by the argument's type and prints the name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class PageRequestRead : public ::testing::TestWithParam<RequestCase> {};

// Read alike from the command's parsed arguments and from text.
TEST_P(PageRequestRead, GivesTheRequest) {
  // Decoding from a parsed value and decoding from text are separate entry points, so each form
  // goes through both and must give the same result.
  const auto from_value = json::from_value<PageRequest>(nlohmann::json::parse(GetParam().text));
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(*from_value, GetParam().expected);
  const auto from_text = json::read<PageRequest>(GetParam().text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, GetParam().expected);
}

// An array gives cursor, request id and cancel in that order; a shorter one leaves the rest at
// their defaults, and null counts as absent. The request id "x" passes here because decoding does
// not check for a UUID; that happens when a task is run.
INSTANTIATE_TEST_SUITE_P(Forms, PageRequestRead,
                         ::testing::Values(RequestCase{"EmptyObject", "{}", PageRequest{}},
                                           RequestCase{"AllThreeKeys", R"({"cursor":null,"requestId":"x","cancel":true})",
                                                       PageRequest{.request_id = "x", .cancel = true}},
                                           RequestCase{"ExtraKeysAreSkipped",
                                                       R"({"next":1,"cursor":")" + std::string(kUuid) +
                                                           R"(","options":{"depth":[1,2]}})",
                                                       PageRequest{.cursor = std::string(kUuid)}},
                                           RequestCase{"EmptyArray", "[]", PageRequest{}},
                                           RequestCase{"ArrayOfTheCursorOnly", R"([")" + std::string(kUuid) + R"("])",
                                                       PageRequest{.cursor = std::string(kUuid)}},
                                           RequestCase{"ArrayOfTwo", R"([null,")" + std::string(kUuid) + R"("])",
                                                       PageRequest{.request_id = std::string(kUuid)}},
                                           RequestCase{"ArrayOfThree", "[null,null,true]", PageRequest{.cancel = true}}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(PageRequestRefusal, NamesWhatIsWrong) {
  // Both ways refuse a fourth element, but with different words. The parsed value knows its length
  // and reports 4.
  const auto four = json::from_value<PageRequest>(nlohmann::json::parse("[null,null,true,1]"));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().display(), "invalid length 4, expected fewer elements in array");
  const auto four_in_text = json::read<PageRequest>("[null,null,true,null]");
  ASSERT_FALSE(four_in_text);
  // The text reader stops where the fourth element begins: the comma after true is column 16, so
  // the first letter of the last null is column 17.
  EXPECT_EQ(four_in_text.error().display(), "trailing characters at line 1 column 17");

  // Read from text only, because a parsed object keeps one value per key and the repetition would
  // be lost before decoding.
  const auto repeated = json::read<PageRequest>(R"({"cancel":true,"cancel":false})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `cancel`");
  const auto text_cancel = json::from_value<PageRequest>(nlohmann::json::parse(R"({"cancel":"yes"})"));
  ASSERT_FALSE(text_cancel);
  // The word "yes" is not converted to true; the message names both the type found and the type
  // expected.
  EXPECT_EQ(text_cancel.error().display(), R"(invalid type: string "yes", expected a boolean)");
  // A request must be an object or an array, so a bare number is refused as a whole and the
  // message names the record instead of a field.
  const auto number = json::from_value<PageRequest>(nlohmann::json::parse("7"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display(), "invalid type: integer `7`, expected struct PageRequest");
}

}  // namespace
}  // namespace vlm::page_tasks
