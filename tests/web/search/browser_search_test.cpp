// The browser search through its real runner: a node stand-in for the search script in a script
// runtime folder, started as the program starts the real one, answering per position and logging
// every request line it reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "fakes/search_script_stub.hpp"
#include "fakes/temp_dir.hpp"
#include "web/search/cursors.hpp"
#include "web/search/page.hpp"
#include "web/search/script_runner.hpp"
#include "web/search/search.hpp"

namespace vlm::web_search {
namespace {

using nlohmann::json;
using records::BingPosition;
using testing::SearchScriptStub;

// Signal 0 delivers nothing and only checks that the pid can be signalled. A refusal such as EPERM
// still counts as existing; only ESRCH means gone. A child that has died but has not been reaped
// also counts as existing, so a false result proves that it was collected too.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Each test gets its own runtime folder, stub and cursor registry, so scripted answers, logged
// requests and cursors do not carry over from one test to the next.
class BrowserSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is resolved before the name is appended because a runtime reached
    // through a link is refused, as ARuntimeReachedThroughALinkIsRefused shows. canonical() needs
    // an existing path, so "script-runtime" can only be added afterwards.
    folder_ = std::filesystem::canonical(dir_.path()) / "script-runtime";
    stub_ = std::make_unique<SearchScriptStub>(folder_);
    runtime_ = std::make_shared<McpRuntime>(folder_);
  }
  // Both overrides are set through free functions and outlive the fixture object. Without this
  // reset, a deadline of 800 ms set by one test would also cut short the pages of the tests after
  // it in the same process.
  void TearDown() override {
    set_page_deadline_for_tests(std::nullopt);
    set_script_run_limit_for_tests(std::nullopt);
  }

  // The pids a silent script writes once it has read its request and started waiting; waits for
  // them (10 s at most).
  static void read_pids(const std::filesystem::path& pid_file, pid_t& script, pid_t& helper) {
    // The file is opened anew on each turn, so one that is absent or holds only the first pid is
    // simply tried again 10 ms later. Running out of turns is not reported: the function returns
    // normally, and a caller that needs the pids must check them itself.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream pids(pid_file);
      if (pids >> script >> helper) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A new pager on each call makes the search begin at the first position. The pager is dropped on
  // return, so tests that look at where a page stopped call search_web_page with their own.
  Result<WebSearchPage> fresh(std::string_view query, std::uint64_t count) {
    WebSearchPager pager;
    return search_web_page(*runtime_, query, count, pager, {});
  }
  // Calls within one test share cursors_, which lets a cursor handed out by one call be redeemed
  // by the next. With std::nullopt the search starts anew.
  Result<WebSearchPage> with_cursor(std::string_view query, std::uint64_t count,
                                    const std::optional<records::SearchCursor>& cursor) {
    return search_web_with_cursor(*runtime_, cursors_, query, count, cursor, {});
  }

  // Declared first and therefore destroyed last: the stub and the runtime that use the folder are
  // gone before the folder object is.
  testing::TempDir dir_;
  std::filesystem::path folder_;
  std::unique_ptr<SearchScriptStub> stub_;
  std::shared_ptr<McpRuntime> runtime_;
  WebSearchCursors cursors_;
};

TEST_F(BrowserSearch, AFreshSearchAsksForTheFirstPositionAndTwentyFourRows) {
  // Eight hits against a wanted five leave three over, and that remainder is why the outcome
  // carries kMoreResultsText although the script named no next position.
  stub_->answer("default", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 8))}});
  const WebSearchService service{std::make_shared<SearchWebRunner>(browser_search_runner(runtime_))};
  auto outcome = search_web(&service, "Mystery Quest \"mods\"", 5, {});
  ASSERT_TRUE(outcome) << outcome.error().debug();
  // The raw bytes are compared, which fixes the key order, the escaping of the quotes and the
  // single closing newline. The count stays 24 although the caller wanted 5, and the one element
  // shows that a single run was enough.
  EXPECT_EQ(stub_->requests(), (std::vector<std::string>{
                                   R"({"query":"Mystery Quest \"mods\"","count":24,"position":{"first":1,"row_offset":0}})"
                                   "\n"}));
  EXPECT_EQ(outcome->status, records::AvailabilityStatus::Available);
  ASSERT_EQ(outcome->hits.size(), 5u);
  EXPECT_EQ(outcome->hits[4], (records::WebSearchHit{"Result 5", "https://example.org/game/5", "Snippet 5"}));
  EXPECT_EQ(outcome->message, kMoreResultsText);
}

TEST_F(BrowserSearch, HitsFromSeveralRunsFillOnePageInTheScriptsOrder) {
  // Answers are keyed "first:row_offset", and each names the next key: 1:0 gives hits 1 and 2, 1:2
  // gives 3 and 4, 11:0 gives 5 and no next position. Three runs thus yield five of the ten wanted
  // hits.
  stub_->answer("1:0", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 2),
                                                                 json{{"first", 1}, {"row_offset", 2}})}});
  stub_->answer("1:2", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(3, 4),
                                                                 json{{"first", 11}, {"row_offset", 0}})}});
  stub_->answer("11:0", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(5, 5))}});
  auto page = fresh("quest", 10);
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(stub_->requests().size(), 3u);
  ASSERT_EQ(page->results.size(), 5u);
  EXPECT_EQ(page->results.front().title, "Result 1");
  EXPECT_EQ(page->results.back().title, "Result 5");
  EXPECT_EQ(page->page_end, WebSearchPageEnd::BingExhausted);
  // Falling short of the wanted count is not truncation: the script had nothing further to offer
  // and no hit was left out.
  EXPECT_FALSE(page->truncated);
  EXPECT_TRUE(page->untrusted);
  EXPECT_EQ(page->provider, "bing");
}

// The deadline of the page stops a script that never answers: the hits of the runs before are
// kept, and the script and the helper it started are gone when the page returns.
TEST_F(BrowserSearch, ASilentScriptEndsThePageAtItsDeadlineAndLeavesNoProcess) {
  const auto pid_file = dir_.path() / "pids";
  stub_->answer("1:0", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 2),
                                                                 json{{"first", 11}, {"row_offset", 0}})}});
  stub_->answer("11:0", {{"silent", true}, {"pidFile", pid_file.string()}});
  // The deadline covers the whole page, not one run. It has to leave the first script time to
  // start and answer, or the two hits expected below would be missing.
  set_page_deadline_for_tests(std::chrono::milliseconds(1500));
  const auto started = std::chrono::steady_clock::now();
  auto page = fresh("quest", 5);
  ASSERT_TRUE(page) << page.error().debug();
  // The bound is far above the 1.5 s deadline, so a slow machine passes while a page that waits
  // for the silent script does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(page->page_end, WebSearchPageEnd::PageTimeout);
  EXPECT_EQ(page->message, kPageTimeoutText);
  // Two hits from the first run are enough for Available even though the page timed out. It is
  // truncated because position 11:0 was named but never answered.
  EXPECT_EQ(page->status, records::AvailabilityStatus::Available);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->results.size(), 2u);

  std::ifstream pids(pid_file);
  pid_t script = 0;
  pid_t helper = 0;
  // An assertion rather than an expectation, because the checks below need real pids: kill() takes
  // pid 0 as the caller's own process group, which would be reported as existing.
  ASSERT_TRUE(pids >> script >> helper);
  // No waiting here, unlike for the helper: the runner has to have both ended and reaped the
  // script by the time the page returns.
  EXPECT_FALSE(process_exists(script));
  // The helper was the script's child; once orphaned, init reaps it shortly after the kill.
  for (int i = 0; i < 100 && process_exists(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_exists(helper));
}

// Counterpart to the test above with no hits gathered before the deadline. The end is still
// PageTimeout and still a value, not an error, but the status drops to Unavailable and nothing
// counts as truncated.
TEST_F(BrowserSearch, ASilentFirstRunGivesAnUnavailablePageTimeout) {
  stub_->answer("default", {{"silent", true}, {"pidFile", (dir_.path() / "pids").string()}});
  set_page_deadline_for_tests(std::chrono::milliseconds(800));
  auto page = fresh("quest", 5);
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page->page_end, WebSearchPageEnd::PageTimeout);
  EXPECT_EQ(page->status, records::AvailabilityStatus::Unavailable);
  EXPECT_TRUE(page->results.empty());
  EXPECT_FALSE(page->truncated);
}

// The limit of a single run is separate from the page deadline and is seen here by calling the
// runner directly. At this level running out of time is an error, not a page with an end reason.
TEST_F(BrowserSearch, TheRunLimitIsATimeOutError) {
  stub_->answer("default", {{"silent", true}, {"pidFile", (dir_.path() / "pids").string()}});
  set_script_run_limit_for_tests(std::chrono::milliseconds(500));
  auto run = run_bing_search_script(*runtime_, "quest", BingPosition{1, 0}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), AppError::other("Bing 搜索超时"));
}

TEST_F(BrowserSearch, ACancelledRunIsCancelled) {
  stub_->answer("default", {{"silent", true}, {"pidFile", (dir_.path() / "pids").string()}});
  std::stop_source cancel;
  // Declared after the stop source, so it is destroyed and joined first; the lambda's reference to
  // the source stays valid even when an assertion leaves the test early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.request_stop();
  });
  WebSearchPager pager;
  auto page = search_web_page(*runtime_, "quest", 5, pager, cancel.get_token());
  // A cancel gives an error in place of a page, whereas a deadline gives a page with PageTimeout.
  // Callers can therefore tell the two apart without reading any text.
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), ErrorKind::Cancelled);
}

// What ends a run whose script waits on its navigation: the program's end kills the script's group
// at once; a caller's cancel leaves the script its grace to finish by itself first.
struct RunEndCase {
  std::string name;
  bool program_end;
  // The time from the stop to the return must lie in the half-open range from at_least up to, but
  // not including, below.
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds below;
};

// Adds the cleanup that a raised program stop needs to the browser fixture, and takes its cases as
// parameters.
class RunEnds : public BrowserSearch, public ::testing::WithParamInterface<RunEndCase> {
 protected:
  void TearDown() override {
    // The program stop is shared by the whole process; left raised, it would cancel the runs of
    // later tests. This override replaces the base TearDown, so that one has to be called by hand
    // to reset the time limits.
    util::reset_program_stop();
    BrowserSearch::TearDown();
  }
};

// A second thread raises the stop while the main thread sits in the run. The case picks which stop
// is raised, and the measured time shows whether the script was given its grace.
TEST_P(RunEnds, EndTheScriptsGroupInTheirTime) {
  const RunEndCase& end = GetParam();
  const auto pid_file = dir_.path() / "pids";
  stub_->answer("default", {{"silent", true}, {"pidFile", pid_file.string()}});
  std::stop_source cancel;
  pid_t script = 0;
  pid_t helper = 0;
  std::chrono::steady_clock::time_point ended_at;
  std::jthread ender([&] {
    // Waiting for the pids makes sure that the script is already idle when the stop comes. A stop
    // raised during start-up would measure something else, and there would be no pids to check.
    read_pids(pid_file, script, helper);
    ended_at = std::chrono::steady_clock::now();
    if (end.program_end) {
      util::request_program_stop();
    } else {
      cancel.request_stop();
    }
  });
  auto run = run_bing_search_script(*runtime_, "quest", BingPosition{1, 0}, cancel.get_token());
  // Taken before the join, so that time spent waiting for the other thread is not charged to the
  // run.
  const auto returned_at = std::chrono::steady_clock::now();
  // The pids and ended_at are written by the other thread without a lock. Only this join makes it
  // correct to read them below.
  ender.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::Cancelled);
  // The pid is still 0 if read_pids gave up. Stopping here keeps the time check off an unsuitable
  // start and keeps process_exists from being asked about pid 0.
  ASSERT_GT(script, 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - ended_at);
  EXPECT_GE(took, end.at_least);
  EXPECT_LT(took, end.below);
  EXPECT_FALSE(process_exists(script));
  // The helper was the script's child; once orphaned, init reaps it shortly after the kill.
  for (int i = 0; i < 100 && process_exists(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_exists(helper));
}

// The cancel window is built from kScriptKillGrace and follows a change of that constant: at least
// the full grace, since the silent script does not finish by itself, and less than two seconds
// more. The program's end has no lower bound and must return within 700 ms.
INSTANTIATE_TEST_SUITE_P(Ends, RunEnds,
                         ::testing::Values(RunEndCase{"TheProgramsEndKillsAtOnce", true, std::chrono::milliseconds(0),
                                                      std::chrono::milliseconds(700)},
                                           RunEndCase{
                                               "ACallersCancelKeepsTheGrace", false,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(kScriptKillGrace),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(kScriptKillGrace) +
                                                   std::chrono::seconds(2)}),
                         [](const ::testing::TestParamInfo<RunEndCase>& info) { return info.param.name; });

// A page whose run the program's end cuts short is cancelled, not a page that timed out.
TEST_F(BrowserSearch, TheProgramsEndCancelsThePage) {
  // Declared before the thread, so it is destroyed after the thread has been joined and can no
  // longer raise the stop.
  const vlm::testing::ProgramStopLowered reset;
  const auto pid_file = dir_.path() / "pids";
  stub_->answer("default", {{"silent", true}, {"pidFile", pid_file.string()}});
  // The pids serve only as a sign that the script is waiting, so they stay local to the thread and
  // are not checked afterwards.
  std::jthread ender([&] {
    pid_t script = 0;
    pid_t helper = 0;
    read_pids(pid_file, script, helper);
    util::request_program_stop();
  });
  auto page = fresh("quest", 5);
  ender.join();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), ErrorKind::Cancelled);
}

struct ScriptFailureCase {
  std::string name;
  json answer;
  // For Json errors only the kind counts; the empty text in those cases is never compared.
  AppError error;
};

class ScriptFailures : public BrowserSearch, public ::testing::WithParamInterface<ScriptFailureCase> {};

// The same failure is seen at two levels. The runner returns it as an error, while the page turns
// it into a normal value with BingUnavailable and a fixed message, so the cause does not reach the
// page's reader. The "default" answer serves both runs.
TEST_P(ScriptFailures, FailTheRunAndMakeThePageUnavailable) {
  stub_->answer("default", GetParam().answer);
  auto run = run_bing_search_script(*runtime_, "quest", BingPosition{1, 0}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GetParam().error.kind());
  if (GetParam().error.kind() != ErrorKind::Json) {
    EXPECT_EQ(run.error(), GetParam().error);
  }
  auto page = fresh("quest", 5);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page_end, WebSearchPageEnd::BingUnavailable);
  EXPECT_EQ(page->status, records::AvailabilityStatus::Unavailable);
  EXPECT_EQ(page->message, kUnavailableText);
}

// A nonzero exit spoils even a valid document. The size case subtracts the document's own length
// from 262145, so document and padding together exceed the limit by one byte. The duplicate key is
// written as text because a json object cannot hold the same key twice.
INSTANTIATE_TEST_SUITE_P(
    Runs, ScriptFailures,
    ::testing::Values(ScriptFailureCase{"ExitOneAfterAValidDocument",
                                        {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 1))},
                                         {"exit", 1}},
                                        AppError::other("搜索进程返回异常")},
                      // The document and its trailing spaces make 262,145 bytes together.
                      ScriptFailureCase{"OneByteTooMuchOutput",
                                        {{"document", SearchScriptStub::available(json::array())},
                                         {"bytes", 262145 - SearchScriptStub::available(json::array()).dump().size()}},
                                        AppError::other("搜索进程返回异常")},
                      ScriptFailureCase{"NotADocument", {{"document", "status: ok"}}, AppError::json("")},
                      ScriptFailureCase{"DuplicateKey",
                                        {{"document",
                                          "{\"status\":\"available\",\"status\":\"available\",\"results\":[],"
                                          "\"truncated\":false}"}},
                                        AppError::json("")}),
    [](const auto& info) { return info.param.name; });

// The accepting side of the size limit: the document padded to 262144 bytes in all. It also shows
// that trailing spaces do not spoil the parsing.
TEST_F(BrowserSearch, OutputOfExactlyTheLimitIsRead) {
  const json document = SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 1));
  stub_->answer("default", {{"document", document}, {"bytes", 262144 - document.dump().size()}});
  auto run = run_bing_search_script(*runtime_, "quest", BingPosition{1, 0}, {});
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->results.size(), 1u);
}

TEST_F(BrowserSearch, AnIncompleteRuntimeFailsBeforeAnyScriptRuns) {
  // One missing file is enough to refuse the whole runtime. The empty request log below shows that
  // the check comes before the script is started, not after it fails.
  std::filesystem::remove(folder_ / "bin" / "node_modules" / "playwright-core" / "index.js");
  auto run = run_bing_search_script(*runtime_, "quest", BingPosition{1, 0}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), AppError::other("内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"));
  EXPECT_TRUE(stub_->requests().empty());
}

// The folder behind the link is complete, so the link alone causes the refusal. The error is a
// denial, distinct from the one for an incomplete runtime.
TEST_F(BrowserSearch, ARuntimeReachedThroughALinkIsRefused) {
  const auto link = dir_.path() / "linked-runtime";
  std::filesystem::create_directory_symlink(folder_, link);
  auto run = run_bing_search_script(McpRuntime(link), "quest", BingPosition{1, 0}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), AppError::denied("内置运行时缓存被重定向"));
  EXPECT_TRUE(stub_->requests().empty());
}

TEST(SearchScriptRequest, FitsUpToTheTransferLimitAndNoFurther) {
  // This is the request for an empty query, so its length is the fixed cost of every request at
  // this position. The letter 'a' needs no escaping and adds exactly one byte each, which makes
  // the filled line land on the limit.
  const std::string frame = R"({"query":"","count":24,"position":{"first":1,"row_offset":0}})";
  const std::string fits(kMaxScriptTransferBytes - frame.size(), 'a');
  auto line = search_script_request_line(fits, BingPosition{1, 0});
  ASSERT_TRUE(line);
  // The closing newline is not counted against the limit, hence the one byte more. A single
  // further letter in the query is refused.
  EXPECT_EQ(line->size(), kMaxScriptTransferBytes + 1);
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(search_script_request_line(fits + "a", BingPosition{1, 0}).error(),
            AppError::invalid("搜索词超过浏览器传输大小限制"));
}

// Two of five hits survive. The first gets a lower-case host but keeps its fragment; the second
// matches it once the fragment is ignored; the third points at this machine; the fourth has no
// visible title left after its control characters go. The fifth stays, with its whole title
// replaced because it held a private path.
TEST_F(BrowserSearch, ScreensEveryHit) {
  const json hits = {
      SearchScriptStub::hit("Kept", "https://Example.org/a#top"),
      SearchScriptStub::hit("Same address after the fragment", "https://example.org/a#other"),
      SearchScriptStub::hit("Local link", "http://127.0.0.1/setup"),
      SearchScriptStub::hit("\u202a\t\u2069", "https://example.org/empty-title"),
      SearchScriptStub::hit("see /home/user/saves", "https://example.org/private"),
  };
  stub_->answer("default", {{"document", SearchScriptStub::available(hits)}});
  auto page = fresh("quest", 10);
  ASSERT_TRUE(page) << page.error().debug();
  ASSERT_EQ(page->results.size(), 2u);
  EXPECT_EQ(page->results[0].url, "https://example.org/a#top");
  EXPECT_EQ(page->results[1], (records::WebSearchHit{"[PRIVATE_PATH_OMITTED]", "https://example.org/private", "s"}));
  // Dropped hits mark the page as truncated even though the script itself had no more to give. The
  // next test shows that a duplicate alone does not.
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->page_end, WebSearchPageEnd::BingExhausted);
}

// Both addresses differ only in the fragment and collapse into one hit. Nothing is lost to the
// reader by that, so truncated stays false.
TEST_F(BrowserSearch, AFragmentDuplicateAloneLeavesThePageComplete) {
  const json hits = {SearchScriptStub::hit("One", "https://example.org/a#x"),
                     SearchScriptStub::hit("Two", "https://example.org/a#y")};
  stub_->answer("default", {{"document", SearchScriptStub::available(hits)}});
  auto page = fresh("quest", 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->results.size(), 1u);
  EXPECT_FALSE(page->truncated);
}

struct EndCase {
  std::string name;
  json document;
  WebSearchPageEnd end;
  records::AvailabilityStatus status;
};

class ScriptEnds : public BrowserSearch, public ::testing::WithParamInterface<EndCase> {};

// Each case is one complete answer of the script, and the page must end with the matching reason,
// status and message. None of them is an error at page level.
TEST_P(ScriptEnds, EndThePageWithTheirReason) {
  stub_->answer("default", {{"document", GetParam().document}});
  WebSearchPager pager;
  auto page = search_web_page(*runtime_, "quest", 5, pager, {});
  ASSERT_TRUE(page) << page.error().debug();
  EXPECT_EQ(page->page_end, GetParam().end);
  EXPECT_EQ(page->status, GetParam().status);
  EXPECT_EQ(page->message, page_end_message(GetParam().end));
  // A rejected query leaves the pager without a next position, so the search cannot be continued
  // from it.
  if (GetParam().end == WebSearchPageEnd::QueryRejected) {
    EXPECT_FALSE(pager.next);
  }
}

// 25 hits are one more than the 24 requested, and the whole answer is discarded rather than cut. A
// next position equal to the one just read ends the paging but keeps the hit, so the status stays
// Available. An empty answer without a next position is also Available: nothing found is not a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptEnds,
    ::testing::Values(
        EndCase{"QueryRejected",
                {{"status", "unavailable"}, {"reason", "query_rejected"}, {"results", json::array()}, {"truncated", false}},
                WebSearchPageEnd::QueryRejected,
                records::AvailabilityStatus::Unavailable},
        EndCase{"Unavailable",
                {{"status", "unavailable"}, {"results", json::array()}, {"truncated", false}},
                WebSearchPageEnd::BingUnavailable,
                records::AvailabilityStatus::Unavailable},
        EndCase{"NeedsConfiguration",
                {{"status", "needs_configuration"}, {"results", json::array()}, {"truncated", false}},
                WebSearchPageEnd::NeedsConfiguration,
                records::AvailabilityStatus::NeedsConfiguration},
        EndCase{"MoreThanTwentyFourHits", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 25)),
                WebSearchPageEnd::BingUnavailable, records::AvailabilityStatus::Unavailable},
        EndCase{"NextPointingBack",
                SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 1), json{{"first", 1}, {"row_offset", 0}}),
                WebSearchPageEnd::InvalidPagination, records::AvailabilityStatus::Available},
        EndCase{"NothingAndNoNext", SearchScriptStub::available(json::array()), WebSearchPageEnd::BingExhausted,
                records::AvailabilityStatus::Available}),
    [](const auto& info) { return info.param.name; });

struct PositionCase {
  std::string name;
  // The position just read; next is the one the script proposes to follow it.
  BingPosition read;
  BingPosition next;
  bool accepted;
};

class NextPositions : public ::testing::TestWithParam<PositionCase> {};

TEST_P(NextPositions, FollowOnlyForward) {
  EXPECT_EQ(accepts_next_position(GetParam().read, GetParam().next), GetParam().accepted);
}

// A later page is accepted only from its row 0. On the same page the row must advance by at most
// 24: from row 5, row 29 is accepted and row 30 is not. Standing still or going back is refused,
// which keeps a script from sending the search round in a loop. Values of 2^53 are refused even
// though they lie ahead.
INSTANTIATE_TEST_SUITE_P(
    Positions, NextPositions,
    ::testing::Values(PositionCase{"LaterPage", {1, 5}, {11, 0}, true},
                      PositionCase{"LaterPageMidway", {1, 5}, {11, 3}, false},
                      PositionCase{"RowsOfTheSamePage", {1, 5}, {1, 29}, true},
                      PositionCase{"StepOfTwentyFive", {1, 5}, {1, 30}, false},
                      PositionCase{"Itself", {1, 5}, {1, 5}, false}, PositionCase{"EarlierPage", {11, 0}, {1, 0}, false},
                      PositionCase{"FirstAtTwoToTheFiftyThree", {1, 0}, {std::uint64_t{1} << 53, 0}, false},
                      PositionCase{"RowAtTwoToTheFiftyThree", {1, 0}, {1, std::uint64_t{1} << 53}, false}),
    [](const auto& info) { return info.param.name; });

// One run yields three hits, and pages of one hit each hand them out. The two left over travel
// with the cursor, so the log still holds one request at the end.
TEST_F(BrowserSearch, ACursorContinuesWithoutRunningTheScriptAgainAndWorksOnce) {
  stub_->answer("default", {{"document", SearchScriptStub::available(SearchScriptStub::numbered_hits(1, 3))}});
  auto first = with_cursor("mystery quest", 1, std::nullopt);
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_EQ(first->results.size(), 1u);
  EXPECT_EQ(first->page_end, WebSearchPageEnd::MoreResults);
  EXPECT_TRUE(first->truncated);
  ASSERT_TRUE(first->next_cursor);

  // Another query is refused, and the cursor stays usable with its own (trimmed alike).
  EXPECT_EQ(with_cursor("other quest", 1, first->next_cursor).error(),
            AppError::not_found("搜索游标已结束、过期或不属于此搜索词，请重新搜索"));
  auto second = with_cursor("  mystery quest ", 1, first->next_cursor);
  ASSERT_TRUE(second) << second.error().debug();
  ASSERT_EQ(second->results.size(), 1u);
  EXPECT_EQ(second->results[0].title, "Result 2");
  ASSERT_TRUE(second->next_cursor);
  // Every continued page gets a new cursor; the old one is spent by the successful call, as the
  // refusal below shows.
  EXPECT_NE(second->next_cursor, first->next_cursor);

  EXPECT_EQ(with_cursor("mystery quest", 1, first->next_cursor).error(),
            AppError::not_found("搜索游标已结束、过期或不属于此搜索词，请重新搜索"));
  auto third = with_cursor("mystery quest", 1, second->next_cursor);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->results[0].title, "Result 3");
  // The third hit empties the store and the script named no next position, so the page ends as
  // exhausted and offers no cursor.
  EXPECT_EQ(third->page_end, WebSearchPageEnd::BingExhausted);
  EXPECT_FALSE(third->next_cursor);
  EXPECT_EQ(stub_->requests().size(), 1u);
}

// The age limit is exclusive: at 899 s a cursor is still accepted, at 900 s it is not. An expired
// cursor gives the same error as a spent one or one for another query.
TEST(WebSearchCursorRegistry, ExpiresAfterFifteenMinutesAndKeepsSixteen) {
  WebSearchCursors cursors;
  const auto query = web_search_query_digest("quest");
  const auto old = cursors.store(query, WebSearchPager{});
  cursors.age_for_tests(std::chrono::seconds(899));
  EXPECT_TRUE(cursors.take(old, query));
  const auto expired = cursors.store(query, WebSearchPager{});
  cursors.age_for_tests(std::chrono::seconds(900));
  EXPECT_EQ(cursors.take(expired, query).error(), AppError::not_found("搜索游标已结束、过期或不属于此搜索词，请重新搜索"));

  std::vector<records::SearchCursor> stored;
  // Ageing by one second after each store gives the cursors distinct ages, so it is clear which is
  // the oldest. The first is only 17 s old at the end, far below 900 s, so its loss is due to the
  // seventeenth entry and not to expiry.
  for (int i = 0; i < 17; ++i) {
    stored.push_back(cursors.store(query, WebSearchPager{}));
    cursors.age_for_tests(std::chrono::seconds(1));
  }
  EXPECT_FALSE(cursors.take(stored.front(), query));
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_TRUE(cursors.take(stored[i], query)) << i;
}

// A relative base gives no folder, and neither does a base that is not valid UTF-8: the byte 0xFF
// never occurs in UTF-8 text.
TEST(PlaywrightFolder, IsNamedOnlyUnderAnAbsoluteBase) {
  EXPECT_EQ(playwright_dir_for_base("/home/user/.cache"), "/home/user/.cache/Velmora/Playwright");
  EXPECT_EQ(playwright_dir_for_base("relative/base"), std::nullopt);
  EXPECT_EQ(playwright_dir_for_base("/home/\xff"), std::nullopt);
}

}  // namespace
}  // namespace vlm::web_search
