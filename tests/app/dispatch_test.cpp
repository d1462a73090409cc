// The dispatcher over a real start-up in a temporary folder: which names it knows, how it reads
// arguments and refuses them, which commands answer before it returns, and what it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/blocking_pool.hpp"
#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "dispatcher_fixture.hpp"
#include "fakes/catalog_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/command_envelope.hpp"

namespace vlm::app {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Answers;
using testing::TestApp;

// Sends commands by name through `dispatch_command` and checks the answers collected by an
// `Answers` sink or returned by the fixture's `call`. An unknown name makes the dispatcher return
// false with no answer; a known one returns true, and its outcome arrives through the sink.
// Arguments are read before the body runs, so a bad argument comes back as a JSON string, while a
// failure inside a body comes back as an error object. Commands within one test share the state of
// `app_`, so a write must precede the read that checks it. Tests that block threads on a latch
// must open it before they wait for the blocked work. The thread pool and the exception guard are
// also tested directly, without the dispatcher.
class Dispatcher : public testing::DispatcherTest {};

TEST_F(Dispatcher, NamesMatchOnlyByteForByte) {
  // Each name is a near miss of `get_settings` (case, outer spaces, one letter less or more),
  // empty, or in a plugin's form. A lookup that trimmed, folded case or compared prefixes would
  // accept at least one of them.
  for (const std::string name : {"Get_settings", "get_settings ", " get_settings", "get_setting", "get_settingsx",
                                 "GET_SETTINGS", "", "plugin:store|get"}) {
    Answers answers;
    EXPECT_FALSE(dispatch_command(*app_, request(name, "{}"), answers.sink())) << name;
    EXPECT_TRUE(answers.snapshot().empty()) << name;
  }
  // Compares addresses, not contents: the lookup must return the table's own entry. Two entries
  // with the same name would fail here, since one name can lead to only one of them.
  for (const auto& entry : command_table()) EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
}

struct RefusalCase {
  std::string name;
  std::string command;
  std::string args_json;
  // When set, the request carries a two-byte body in place of JSON arguments, and `args_json`
  // plays no part in the expected refusal.
  bool raw;
  std::string refusal;
};

class ArgumentRefusal : public Dispatcher, public ::testing::WithParamInterface<RefusalCase> {};

// A refused argument still counts as a handled command, so the dispatcher returns true and the
// refusal travels through the sink.
TEST_P(ArgumentRefusal, IsAnsweredAsTheWrappedTextAndTheBodyDoesNotRun) {
  const RefusalCase& c = GetParam();
  Answers answers;
  auto r = request(c.command, c.args_json);
  if (c.raw) {
    r.raw = true;
    // The explicit length keeps both bytes; built from the literal alone, the string would end at
    // the leading NUL and be empty.
    r.body = std::string("\x00\xff", 2);
  }
  ASSERT_TRUE(dispatch_command(*app_, std::move(r), answers.sink()));
  // Works for both kinds of command: a synchronous answer is already there, an asynchronous one
  // may still be on its way.
  const Answer answer = answers.wait_first();
  EXPECT_FALSE(answer.ok);
  // The refusal is a bare JSON string, unlike the object that a failing body produces.
  EXPECT_EQ(json::parse(answer.json), json(c.refusal));
  // Nothing was stored by the refused call.
  EXPECT_EQ(json::parse(call("get_app_locale").json)["locale"], nullptr);
  EXPECT_EQ(json::parse(call("get_bootstrap_state").json)["onboardingCompleted"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentRefusal,
    ::testing::Values(
        RefusalCase{
            "SettingsMissing", "set_settings", "{}", false,
            "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
        RefusalCase{
            "SettingsInAnArray", "set_settings", "[1, 2]", false,
            "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
        RefusalCase{"SecretKeyMissing", "set_secret", R"({"value": "v"})", false,
                    "invalid args `key` for command `set_secret`: command set_secret missing required key key"},
        RefusalCase{"SecretKeyNotAString", "set_secret", R"({"key": 5, "value": 6})", false,
                    "invalid args `key` for command `set_secret`: invalid type: integer `5`, expected a string"},
        RefusalCase{"SecretValueNotAString", "set_secret", R"({"key": "k", "value": 6})", false,
                    "invalid args `value` for command `set_secret`: invalid type: integer `6`, expected a string"},
        RefusalCase{
            "CompletedNull", "set_onboarding_completed", R"({"completed": null})", false,
            "invalid args `completed` for command `set_onboarding_completed`: invalid type: null, expected a boolean"},
        RefusalCase{"LocaleNotAString", "set_app_locale", R"({"locale": 5})", false,
                    "invalid args `locale` for command `set_app_locale`: invalid type: integer `5`, expected a string"},
        RefusalCase{"LocaleInABytesPayload", "set_app_locale", "{}", true,
                    "invalid args `locale` for command `set_app_locale`: command set_app_locale expected a value for key "
                    "locale but the IPC call used a bytes payload"},
        RefusalCase{"PathInABytesPayload", "read_file", "{}", true,
                    "invalid args `path` for command `read_file`: command read_file expected a value for key path but the "
                    "IPC call used a bytes payload"},
        RefusalCase{"PathWithUnpairedHighSurrogate", "read_file", R"({"path": "/tmp/\ud800.txt"})", false,
                    "invalid args `path` for command `read_file`: unexpected end of hex escape"},
        RefusalCase{"ValueWithUnpairedLowSurrogate", "set_secret", R"({"key": "k", "value": "a\udc00b"})", false,
                    "invalid args `value` for command `set_secret`: lone leading surrogate in hex escape"},
        RefusalCase{"ComposerModelNotAString", "set_composer_preferences", R"({"preferences": {"model": 1}})", false,
                    "invalid args `preferences` for command `set_composer_preferences`: invalid type: integer `1`, "
                    "expected a string"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Storing "de" first makes the null result meaningful: an absent locale clears the stored choice
// instead of leaving it. Null is accepted here because the argument is optional; for the required
// `completed` flag, null is refused as a wrong type.
TEST_F(Dispatcher, AnOptionalArgumentMissingOrNullIsAbsent) {
  ASSERT_TRUE(call("set_app_locale", R"({"locale": "de"})").ok);
  for (const std::string args : {"{}", R"({"locale": null})"}) {
    const Answer answer = call("set_app_locale", args);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json)["locale"], nullptr) << args;
  }
}

TEST_F(Dispatcher, MembersACommandDoesNotReadAreIgnored) {
  const Answer answer = call("set_app_locale", R"({"locale": "fr", "extra": [1, 2]})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // Compares the whole object, so an ignored member that leaked into the answer would fail the
  // test too.
  EXPECT_EQ(json::parse(answer.json), (json{{"locale", "fr"}, {"effective_locale", "fr"}}));
}

// Every synchronous command has answered when the dispatcher returns, on the calling thread;
// an asynchronous one has not even read its arguments yet and answers from a worker.
TEST_F(Dispatcher, SynchronousCommandsAnswerBeforeReturningAndTheOthersFromTheRuntime) {
  // The catalog listing runs without arguments: it is sent to a catalog that never started.
  vlm::testing::CatalogFake unreachable_catalog;
  std::latch release(1);
  // With the only worker blocked, asynchronous commands can do no more than queue, so an answer
  // seen during the loop must have been produced by the dispatching call itself.
  runtime_->spawn([&](std::stop_token) { release.wait(); });  // holds the only worker
  // Held by pointer so that the vector can grow without moving an `Answers` whose sink has already
  // been handed to a queued command.
  std::vector<std::unique_ptr<Answers>> pending;
  for (const auto& entry : command_table()) {
    auto answers = std::make_unique<Answers>();
    ASSERT_TRUE(dispatch_command(*app_, request(std::string(entry.name), "{}"), answers->sink()));
    // Taken straight after the dispatcher returns and without waiting, since waiting would hide
    // the difference between the two modes.
    const auto now = answers->snapshot();
    if (entry.mode == CommandMode::Sync) {
      ASSERT_EQ(now.size(), 1u) << entry.name;
      EXPECT_EQ(now[0].thread, std::this_thread::get_id()) << entry.name;
    } else {
      EXPECT_TRUE(now.empty()) << entry.name;
      pending.push_back(std::move(answers));
    }
  }
  // The number of table entries whose mode is not `Sync`. Adding or removing such a command, or
  // changing a command's mode, means changing this count. A mismatch does not end the test, so the
  // worker is still released below.
  EXPECT_EQ(pending.size(), 121u);
  // Must come before the waits below: the queued commands need the worker that this latch holds.
  release.count_down();
  // `ok` is not checked, because a command called with "{}" may well refuse its missing arguments,
  // and a refusal is an answer as well. What counts is that one arrives and that it comes from
  // another thread.
  for (auto& answers : pending) {
    const Answer answer = answers->wait_first();
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    EXPECT_NE(answer.json, "<no answer>");
  }
}

TEST_F(Dispatcher, ABodyErrorIsAnsweredAsItsErrorObject) {
  // "xx" is a valid string, so it passes argument reading and is turned down by the body, which is
  // why an object comes back and not a bare text.
  const Answer sync = call("set_app_locale", R"({"locale": "xx"})");
  EXPECT_FALSE(sync.ok);
  const json error = json::parse(sync.json);
  EXPECT_EQ(error.size(), 3u);
  EXPECT_EQ(error["key"], "locale.unsupported");
  EXPECT_NE(error["message"].get<std::string>().find("不支持此应用语言，请从语言列表中选择"), std::string::npos);

  // The path is well formed as an argument, so this refusal comes from the body as well; only the
  // shape of the object is checked, not which error it is.
  const Answer async = call("read_file", R"({"path": "/etc/hostname"})");
  EXPECT_FALSE(async.ok);
  const json path_error = json::parse(async.json);
  ASSERT_TRUE(path_error.is_object()) << async.json;
  EXPECT_TRUE(path_error.contains("key") && path_error.contains("args") && path_error.contains("message"));
}

TEST_F(Dispatcher, SettingsWrittenByOneCommandAreReadByAnother) {
  const json settings = json::parse(call("get_settings").json);
  ASSERT_TRUE(settings.is_object());
  // Starts from the full settings just read, because `set_settings` takes the whole object and not
  // a set of changes.
  json changed = settings;
  changed["model"] = "other-model";
  // The save must succeed without `models`, so that member may be left out of what is sent.
  changed.erase("models");
  const Answer saved = call("set_settings", json{{"settings", changed}}.dump());
  ASSERT_TRUE(saved.ok) << saved.json;
  // A command with nothing to return answers with the JSON text `null`, not with an empty string.
  EXPECT_EQ(saved.json, "null");
  EXPECT_EQ(json::parse(call("get_settings").json)["model"], "other-model");
}

TEST_F(Dispatcher, AStateThatIsNotManagedRefusesTheCall) {
  TestApp bare(dir_ / "bare");
  // Only the `CommandRuntime` is managed, which does not supply the state that `get_settings`
  // takes as `runtime`. The name is still known, so the dispatcher returns true and the missing
  // state is reported through the sink as a plain JSON string.
  bare.state().manage(CommandRuntime{runtime_});
  Answers answers;
  ASSERT_TRUE(dispatch_command(bare, request("get_settings", "{}"), answers.sink()));
  const Answer answer = answers.wait_first();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json), "state not managed for argument `runtime` of command `get_settings`");
}

TEST_F(Dispatcher, ReadsFilesInsideTheDataRootOnly) {
  const auto* state = app_->try_state<AppState>();
  ASSERT_NE(state, nullptr);
  vlm::testing::write_file(state->roots.staging_dir() / "note.txt", "one\ntwo\n");
  const Answer file = call("read_file", json{{"path", (state->roots.staging_dir() / "note.txt").string()}}.dump());
  ASSERT_TRUE(file.ok) << file.json;
  // Lines are numbered from 1, and the final newline does not open a third, empty line:
  // "one\ntwo\n" gives exactly two entries.
  EXPECT_EQ(json::parse(file.json),
            (json{{"lines", {{{"line", 1}, {"text", "one"}}, {{"line", 2}, {"text", "two"}}}}, {"truncated", false}}));
  const Answer dir = call("read_dir", json{{"path", state->roots.staging_dir().string()}}.dump());
  ASSERT_TRUE(dir.ok) << dir.json;
  EXPECT_EQ(json::parse(dir.json)[0]["name"], "note.txt");
  // The credential area of the fixed application folder stays closed.
  const Answer secret = call("read_file", json{{"path", (dir_ / "app" / "private" / ".env").string()}}.dump());
  EXPECT_FALSE(secret.ok);
}

// What the page sends travels through the envelope to the command: a lone surrogate in one
// argument is that command's refusal, and the channel goes on answering.
TEST_F(Dispatcher, ALoneSurrogateFromThePageIsRefusedByItsCommand) {
  auto request = shell::parse_command_envelope(R"({"cmd":"set_app_locale","args":{"locale":"\udbff"}})");
  // The envelope must parse although the locale inside it is malformed. If parsing failed here,
  // the page would get no answer tied to its command.
  ASSERT_TRUE(request);
  // The envelope text holds only the command and its arguments, so the window label is filled in
  // separately.
  request->window_label = "main";
  Answers answers;
  ASSERT_TRUE(dispatch_command(*app_, std::move(*request), answers.sink()));
  const Answer refused = answers.wait_first();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json), "invalid args `locale` for command `set_app_locale`: unexpected end of hex escape");
  EXPECT_TRUE(call("set_app_locale", R"({"locale": "de"})").ok);
}

// `relative` and `component` contain NUL bytes, so they must be built with an explicit length; a
// plain literal would be cut at the NUL and the case would test an ordinary path.
struct PathTextCase {
  std::string name;
  std::string command;
  std::string relative;  // below the staging folder
  // The single path segment that the refusal must name, including its NUL.
  std::string component;
};

class PathTextRefusal : public Dispatcher, public ::testing::WithParamInterface<PathTextCase> {};

// The system calls stop at a NUL byte: "five\0.txt" would answer the content of "five" and
// "t\0x" would list "t". Such a text is refused before anything is read, whether or not the part
// before the NUL exists.
TEST_P(PathTextRefusal, RefusesATextHoldingANulByte) {
  const auto* state = app_->try_state<AppState>();
  ASSERT_NE(state, nullptr);
  const auto staging = state->roots.staging_dir();
  vlm::testing::write_file(staging / "five", "the wrong file\n");
  std::filesystem::create_directories(staging / "t" / "inside");
  const Answer answer = call(GetParam().command, json{{"path", staging.string() + "/" + GetParam().relative}}.dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            app_error_to_display_string(AppError::denied("无效或不安全的 Windows 路径: " + GetParam().component)));
}

// The third case shows that the refusal names one segment and not the whole path: "absent\0/x" has
// 9 bytes, and the segment before the slash, NUL included, has 7.
INSTANTIATE_TEST_SUITE_P(Cases, PathTextRefusal,
                         ::testing::Values(PathTextCase{"file_named_before_the_nul", "read_file",
                                                        std::string("five\0.txt", 9), std::string("five\0.txt", 9)},
                                           PathTextCase{"folder_named_before_the_nul", "read_dir", std::string("t\0x", 3),
                                                        std::string("t\0x", 3)},
                                           PathTextCase{"nothing_before_the_nul", "read_file", std::string("absent\0/x", 9),
                                                        std::string("absent\0", 7)}),
                         [](const auto& info) { return info.param.name; });

// The guard turns an exception into an ordinary error result and appends its `what()` text to a
// fixed prefix. Without it, an exception leaving a thread's function would end the whole program.
TEST(RunBlocking, ABodyThatThrowsBecomesTheOtherError) {
  auto result = run_guarded([]() -> Result<std::string> { throw std::runtime_error("disk vanished"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().text(), "blocking task failed: disk vanished");
}

}  // namespace
}  // namespace vlm::app

namespace vlm::app {
namespace {

// Each wired command reaches its own body with its own arguments.
TEST_F(Dispatcher, EveryWiredCommandReachesItsBody) {
  EXPECT_EQ(call("start_onboarding").json, "null");
  // Reads go through a different command than the writes, so each pair proves that the value
  // reached shared state and was not merely echoed.
  EXPECT_EQ(json::parse(call("get_bootstrap_state").json)["resumeOnboarding"], true);
  EXPECT_EQ(call("set_onboarding_completed", R"({"completed": true})").json, "null");
  EXPECT_EQ(json::parse(call("get_bootstrap_state").json)["onboardingCompleted"], true);

  EXPECT_EQ(call("set_composer_preferences", R"({"preferences": {"model": "m-1"}})").json, "null");
  EXPECT_EQ(json::parse(call("get_composer_preferences").json)["model"], "m-1");

  const Answer secret = call("set_secret", R"({"key": "model_api_key", "value": "s3cret"})");
  EXPECT_TRUE(secret.ok) << secret.json;
  EXPECT_EQ(secret.json, "null");
  // An empty key is still a string, so argument reading lets it through and the body has to refuse
  // it.
  EXPECT_FALSE(call("set_secret", R"({"key": "", "value": "s3cret"})").ok);

  const Answer move = call("migrate_storage", R"({"parent": "relative/folder"})");
  EXPECT_FALSE(move.ok);
  EXPECT_NE(json::parse(move.json)["message"].get<std::string>().find("请提供绝对目录路径"), std::string::npos) << move.json;
  EXPECT_EQ(app_->restarts(), 0);

  EXPECT_EQ(call("set_mod_organization_locale", R"({"locale": "ko"})").json, "null");
  EXPECT_EQ(json::parse(call("get_mod_organization_locale").json)["locale"], "ko");
}

}  // namespace
}  // namespace vlm::app

namespace vlm::app {
namespace {

// A recorded move restarts the program after its answer, since the move is carried out at the
// next start; a refused one leaves the program running.
TEST_F(Dispatcher, ARecordedStorageMoveRestartsTheProgram) {
  const auto parent = dir_ / "other disk";
  std::filesystem::create_directories(parent);
  // The refused request has to come first: once a move is recorded, further requests are turned
  // down as already pending, which would hide the reason tested here.
  const Answer refused = call("migrate_storage", json{{"parent", (dir_ / "missing").string()}}.dump());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(app_->restarts(), 0);
  const Answer recorded = call("migrate_storage", json{{"parent", parent.string()}}.dump());
  ASSERT_TRUE(recorded.ok) << recorded.json;
  EXPECT_EQ(recorded.json, "null");
  // The restart follows the answer, so it may not have happened yet when `call` returns; the count
  // is waited for instead of read at once.
  EXPECT_EQ(app_->wait_for_restarts(1), 1);
  // A second request finds the first one pending and restarts nothing more.
  const Answer again = call("migrate_storage", json{{"parent", parent.string()}}.dump());
  ASSERT_FALSE(again.ok);
  EXPECT_NE(again.json.find("已有存储迁移正在等待重启"), std::string::npos) << again.json;
  EXPECT_EQ(app_->restarts(), 1);
}

// The file-transaction commands read their own arguments and carry a plan through its life:
// planned, read back, applied once, rolled back.
TEST_F(Dispatcher, FileTransactionCommandsCarryAPlanThroughItsLife) {
  const auto* state = app_->try_state<AppState>();
  ASSERT_NE(state, nullptr);
  const auto source = state->roots.staging_dir() / "mod.ini";
  // The test does not create the "unpacked" folder, so applying the plan has to make it.
  const auto target = state->roots.downloads_dir() / "unpacked" / "mod.ini";
  vlm::testing::write_file(source, "[mod]");
  const json ops = json::array({json{{"op", "copy"}, {"src", source.string()}, {"dst", target.string()}}});
  const Answer planned = call("plan_file_ops", json{{"operations", ops}, {"summary", "复制"}}.dump());
  ASSERT_TRUE(planned.ok) << planned.json;
  const auto plan = json::parse(planned.json);
  // This one id serves for the whole life: as `planId` for reading and applying, and later as
  // `transactionId` for rolling back.
  const std::string id = plan["id"];
  EXPECT_EQ(plan["summary"], "复制");
  EXPECT_EQ(plan["requires_review"], true);
  EXPECT_EQ(json::parse(call("get_file_plan", json{{"planId", id}}.dump()).json)["id"], id);

  const Answer applied = call("apply_plan", json{{"planId", id}}.dump());
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(vlm::testing::read_file(target), "[mod]");
  // Applying uses up the approval, so a repeat with the same id is refused instead of copying
  // again.
  const Answer twice = call("apply_plan", json{{"planId", id}}.dump());
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(json::parse(twice.json)["args"]["detail"], "计划不存在或不再等待审批") << twice.json;

  const Answer rolled = call("rollback_transaction", json{{"transactionId", id}}.dump());
  ASSERT_TRUE(rolled.ok) << rolled.json;
  EXPECT_EQ(rolled.json, "null");
  // Undoing a copy to a path that did not exist before means removing the file it made.
  EXPECT_FALSE(std::filesystem::exists(target));

  // "Copy" differs from the accepted "copy" in case, and `src` and `dst` are absent. The refusal
  // comes while the argument is read, so no plan is made; only the start of the text is checked,
  // not which of these faults it reports.
  const Answer bad = call("plan_file_ops",
                          json{{"operations", json::array({json{{"op", "Copy"}}})}, {"summary", "s"}}.dump());
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("invalid args `operations` for command `plan_file_ops`"), std::string::npos) << bad.json;
}

// Long bodies run on the blocking pool, not on the command workers: with more long bodies in
// flight than there are workers, a short command still answers at once.
TEST_F(Dispatcher, LongBodiesDoNotHoldTheWorkers) {
  constexpr int kLongBodies = 4;  // the fixture's runtime has one worker
  std::latch release(1);
  Answers long_answers;
  for (int i = 0; i < kLongBodies; ++i) {
    // `i` is captured by value because the loop variable has moved on or gone by the time the task
    // runs. The latch and the answers are captured by reference and must outlive the tasks, so the
    // test waits for all answers before it ends.
    runtime_->spawn([&, i](std::stop_token) {
      CommandCall call(*app_, request("long_" + std::to_string(i), "{}"), long_answers.sink());
      // Hands the body over to the pool and lets the worker return to its queue; calling the body
      // directly would keep the single worker stuck on the latch.
      run_blocking(call, [&release]() -> Result<std::string> {
        release.wait();
        // A body returns finished JSON text, so a string result carries its own quotes.
        return std::string("\"long\"");
      });
    });
  }
  const Answer short_answer = call("get_settings");
  EXPECT_TRUE(short_answer.ok) << short_answer.json;
  // Shows that the long bodies were still unfinished when the short command answered.
  EXPECT_TRUE(long_answers.snapshot().empty());
  // Each blocked body occupies a thread of its own, so four of them need at least four; the pool
  // may hold more.
  EXPECT_GE(runtime_->blocking_pool().thread_count(), static_cast<std::size_t>(kLongBodies));
  release.count_down();
  // Gives up after about 5 seconds (500 waits of 10 ms), so a lost answer fails the check below
  // instead of hanging the test.
  for (int waited = 0; long_answers.snapshot().size() < kLongBodies && waited < 500; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(long_answers.snapshot().size(), static_cast<std::size_t>(kLongBodies));
}

TEST(BlockingPool, RetiresIdleThreadsAndNeverExceedsItsBound) {
  // At most two threads, each retiring after 50 ms without work.
  BlockingPool pool(2, std::chrono::milliseconds(50));
  std::latch release(1);
  std::atomic<int> entered{0};
  std::atomic<int> done{0};
  // One job more than the bound, so one must queue until a running job finishes.
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      ++entered;
      release.wait();
      ++done;
    });
  }
  for (int waited = 0; entered.load() < 2 && waited < 500; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once two jobs have entered, this pause gives a wrongly started third one time to show itself.
  // It also matches the idle limit, yet both threads must stay, since a thread blocked inside a
  // job is not idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entered.load(), 2);  // the third waits for a thread
  EXPECT_EQ(pool.thread_count(), 2u);
  // A latch stays open once its count reaches zero, so the queued third job passes it without
  // blocking.
  release.count_down();
  // Waits for both conditions, since the threads go away only some time after the last job is
  // done; the limit is about 3 seconds (300 waits of 10 ms).
  for (int waited = 0; (done.load() < 3 || pool.thread_count() > 0) && waited < 300; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace vlm::app
