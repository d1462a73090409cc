// The download commands end to end: the dispatcher, a resolution recorded as `resolve_mod`
// records it, real HTTPS from a loopback file server with a test CA, the files on disk, the rows
// of manager.db, the progress events and what the server saw.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/dispatch.hpp"
#include "app/runtime_services.hpp"
#include "app/setup.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "fakes/temp_dir.hpp"
#include "test_app_shell.hpp"
#include "web/download/engine.hpp"
#include "web/download_tasks/download_commands.hpp"
#include "web/sources/download_dns.hpp"
#include "fakes/checked_value.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::Answers;
using testing::TestApp;
using vlm::testing::ServedFile;

// Builds a body of n bytes that starts with the four-byte signature of a ZIP entry. Each later
// byte depends on its position: index 4 is 'e' and index 22 is 'w', then index 23 starts again at
// 'a'. A resume that joined the parts a few bytes off would therefore show up as a different body.
// For n below 4 the result is still four bytes long.
std::string payload(std::size_t n) {
  std::string s = "PK\x03\x04";
  while (s.size() < n) s.push_back(static_cast<char>('a' + s.size() % 23));
  return s;
}

// Reads in binary mode so the bytes can be compared exactly. A file that can't be opened gives an
// empty string, so a missing file shows up as a failed comparison in the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Stands in for the Mods library, which files a receipt's archive under its game: it moves the
// file to "Mods/<game>/<file name>" and rewrites the receipt row, or fails while told to.
class StandInLibrary final : public download_tasks::DownloadLibrary {
 public:
  StandInLibrary(db::ManagerDb db, fs::path data_root) : db_(std::move(db)), data_root_(std::move(data_root)) {}

  // Counts the call, then either refuses or moves the archive and rewrites its row. The Result
  // carries the refusal, a receipt that can't be written and a failed database call; the
  // filesystem calls used here throw instead.
  Result<download_tasks::LibraryEntry> ingest_download_receipt(const download_tasks::ReceiptRow& row,
                                                               const download_tasks::NativeDownloadIntent& intent) override {
    ++calls;
    // The refusal comes before the file or the row is touched, so the receipt stays as the
    // download saved it and a later retry can hand over the same archive.
    if (failures_left > 0) {
      --failures_left;
      return fail(AppError::conflict("library busy"));
    }
    const std::string relative = "Mods/" + intent.game_name + "/" + row.receipt.artifact.filename;
    const fs::path target = data_root_ / relative;
    // The rename doesn't create folders, so the game's folder has to exist first. It is fine if
    // the folder is already there.
    fs::create_directories(target.parent_path());
    fs::rename(row.receipt.artifact.path, target);
    // The path is stored twice, in its own column and inside the receipt's JSON. Both are
    // rewritten from this copy so that they keep naming the same file.
    download_tasks::DownloadReceipt moved = row.receipt;
    moved.artifact.path = target;
    auto text = download_tasks::write_download_receipt(moved);
    if (!text) return fail(std::move(text.error()));
    auto guard = db_.lock();
    // Matching the old path as well as the id limits the update to a row that still points at the
    // place the file was moved from.
    auto updated = guard->execute("UPDATE download_artifacts SET path=?1,artifact_json=?2 WHERE id=?3 AND path=?4",
                                  {target.string(), *text, row.receipt.artifact.id, row.receipt.artifact.path.string()});
    if (!updated) return fail(std::move(updated.error()));
    return download_tasks::LibraryEntry{row.receipt.artifact.id, intent.game_id,    intent.game_name, relative,
                                        intent.project_page,     intent.author_hint};
  }

  // Atomic because the test's thread sets and reads these counters while a command may be calling
  // the library from a worker of the runtime.
  std::atomic<int> failures_left{0};
  std::atomic<int> calls{0};

 private:
  db::ManagerDb db_;
  fs::path data_root_;
};

// Wires the real start-up to a loopback HTTPS server. A test usually serves a file, starts the
// server, records a resolution for it and sends download_mod with that id. The address and port
// are looked up late, so the server may be started, and address_ changed, after SetUp.
class DownloadCommands : public ::testing::Test {
 protected:
  // The name given to the HTTPS set-up is the host that resolved() puts in its URLs, so the two
  // must change together. files_ is built on the server inside https_.
  DownloadCommands() : https_({"files.example"}), files_(https_.server()) {}

  // The order matters: AppState can be fetched only after setup_app has succeeded, and the library
  // needs its database and data root. A failed assertion returns from SetUp at once and leaves
  // runtime_ null.
  void SetUp() override {
    app_ = std::make_unique<TestApp>(dir_ / "app");
    ASSERT_TRUE(setup_app(*app_));
    // Several workers leave room for a second download or a cancel command beside a download that
    // is still running.
    runtime_ = std::make_shared<AsyncRuntime>(3);
    app_->state().manage(CommandRuntime{runtime_});
    const AppState& state = *app_->try_state<AppState>();
    library_ = std::make_shared<StandInLibrary>(state.db, state.roots.data_root);
    app_->state().manage(download_tasks::DownloadLibraryState{library_});
    // Shortens the engine's waits so the tests that go through several attempts finish quickly: a
    // retry delay of 20 ms adds only a few hundredths of a second to three attempts.
    app_->state().manage(download_tasks::TestRootAdjustment{[](download::DownloadRoot& root) {
      root.retry_delay = std::chrono::milliseconds(20);
      root.stall = http::StallLimit{1024, std::chrono::milliseconds(600)};
    }});
    // Answers every host name with the test's own address and port, so "files.example" needs no
    // real DNS entry. The lambda holds the fixture's pointer and reads address_ and the port at
    // each lookup, which is why DownloadFailures can still change the address after SetUp.
    sources::set_test_resolver([this](const std::string&) -> std::optional<sources::TestResolvedHost> {
      sources::TestResolvedHost out;
      // The parse result is used unchecked, so address_ must hold a valid IP literal.
      out.addresses.push_back(*url::parse_ip_literal(address_));
      out.connect_port = static_cast<std::uint16_t>(https_.port());
      return out;
    });
    sources::set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
  }
  void TearDown() override {
    // A start that failed in SetUp made no runtime.
    if (runtime_) runtime_->shutdown();
    // Comes after the runtime's shutdown because the resolver points into this fixture and a
    // download still running could call it. The hooks are also global, so one left in place would
    // outlive the fixture it refers to.
    sources::reset_test_network_seams();
  }

  // Valid only once setup_app has succeeded, as the pointer is not checked.
  const AppState& state() { return *app_->try_state<AppState>(); }

  // Describes a file whose size and SHA-256 are taken from the given body, so it verifies when the
  // server sends that same body. Tests that want a mismatch overwrite the hash afterwards. The
  // file name stays "sodium.zip" whatever the path is.
  sources::ResolvedFile resolved(const std::string& path, const std::string& body) {
    sources::ResolvedFile file;
    file.size = body.size();
    file.source_id = "modrinth";
    file.project_id = "AANobbMI";
    file.version_id = "v1a2b3c4";
    file.name = "Sodium";
    file.version = "0.5.8";
    file.url = "https://files.example" + path;
    file.filename = "sodium.zip";
    file.hashes.sha256 = util::sha256_hex_of_reader_range(body);
    // The query is there on purpose: the tests check that the receipt keeps the project page
    // without it.
    file.homepage_url = "https://modrinth.com/mod/sodium?ref=search";
    return file;
  }
  // Returns the id that download_mod accepts. A successful download uses the resolution up, so a
  // test that downloads again records a new one.
  std::string record(sources::ResolvedFile file) {
    auto id = app_->try_state<RuntimeServices>()->resolutions->record(std::nullopt, std::move(file));
    return vlm::testing::checked_value(std::move(id), "the resolution's record");
  }

  // Sends the command without waiting, so a test can act while it runs. The answers live on the
  // heap and keep their address when the pointer is returned; the caller should hold on to it
  // until the answer has come.
  std::unique_ptr<Answers> start(const std::string& command, const json& args) {
    auto answers = std::make_unique<Answers>();
    shell::CommandRequest r;
    r.command = command;
    r.args_json = args.dump();
    r.window_label = "main";
    EXPECT_TRUE(dispatch_command(*app_, std::move(r), answers->sink())) << command;
    return answers;
  }
  // Blocks until the first answer. The temporary from start() lives until the end of the full
  // expression, so it outlasts the wait.
  Answer call(const std::string& command, const json& args) { return start(command, args)->wait_first(); }

  static json download_args(const std::string& task, const std::string& resolution, const std::string& game = "Skyrim") {
    return json{{"taskId", task}, {"resolutionId", resolution}, {"classification", {{"gameName", game}}}};
  }

  // The progress reports sent for a task, in order.
  std::vector<json> progress_of(const std::string& task) {
    std::vector<json> out;
    for (const auto& [name, payload] : app_->events()) {
      // Other events are skipped before parsing, so their payloads don't have to be JSON.
      if (name != "download://progress") continue;
      json p = json::parse(payload);
      if (p["taskId"] == task) out.push_back(p["progress"]);
    }
    return out;
  }

  // Waits until the task reports that bytes arrive.
  void wait_for_bytes(const std::string& task) {
    // Polls for up to 500 rounds of 10 ms, about five seconds. On a timeout FAIL marks the test as
    // failed but leaves only this helper, so the calling test carries on.
    for (int i = 0; i < 500; ++i) {
      for (const auto& p : progress_of(task)) {
        // A "downloading" report with a count of zero doesn't qualify, since no byte has arrived
        // by then.
        if (p["phase"] == "downloading" && p["downloaded"].get<std::uint64_t>() > 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no bytes arrived for " << task;
  }

  static bool error_mentions(const Answer& answer, std::string_view text) {
    return !answer.ok && json::parse(answer.json).dump().find(text) != std::string::npos;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the app and
  // the servers that use it. https_ must stay ahead of files_, which is built from it.
  vlm::testing::TempDir dir_;
  vlm::testing::HttpsSetup https_;
  vlm::testing::FileServerFake files_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<StandInLibrary> library_;
  std::string address_ = "127.0.0.1";
};

TEST_F(DownloadCommands, ADownloadIsVerifiedRecordedHandedOverAndReported) {
  const std::string body = payload(200000);
  files_.serve("/sodium.zip", ServedFile{.body = body, .etag = "\"s1\""});
  https_.server().start();
  const std::string id = record(resolved("/sodium.zip", body));

  const Answer answer = call("download_mod", download_args("task-1", id));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json finished = json::parse(answer.json);
  // This is the place the library moved the file to, so the check shows that the answer carries
  // the path after the hand-over and not the one in the downloads folder.
  const fs::path library_file = state().roots.data_root / "Mods" / "Skyrim" / "sodium.zip";
  EXPECT_EQ(finished["path"], library_file.string());
  EXPECT_EQ(read_file(library_file), body);
  EXPECT_EQ(finished["sha256"], util::sha256_hex_of_reader_range(body));
  EXPECT_EQ(finished["size"], body.size());
  EXPECT_EQ(finished["integrity_verified"], true);
  // A matching hash doesn't lift the review: the file is reported as verified and still may not be
  // installed automatically.
  EXPECT_EQ(finished["requires_review"], true);
  EXPECT_EQ(finished["auto_install_allowed"], false);
  EXPECT_EQ(finished["warnings"].back(), "下载完成后必须审查归档路径、内容和安装计划");
  EXPECT_EQ(finished["artifactId"], finished["id"]);
  EXPECT_EQ(finished["gameId"], nullptr);
  EXPECT_EQ(finished["gameName"], "Skyrim");
  EXPECT_EQ(finished["authorHint"], nullptr);
  // Counting the keys pins the shape of the answer, so a field that is added or dropped fails here
  // even if no other check names it.
  std::vector<std::string> keys;
  for (auto it = finished.begin(); it != finished.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 15u);

  // The progress went out under the task id: connecting, downloading, verifying, completed.
  const auto progress = progress_of("task-1");
  // Guards the indexing below. The number of "downloading" reports can vary with how the bytes
  // arrive, so only the first two and the last two reports are pinned.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front()["phase"], "connecting");
  EXPECT_EQ(progress[1]["phase"], "downloading");
  EXPECT_EQ(progress[progress.size() - 2]["phase"], "verifying");
  EXPECT_EQ(progress.back()["phase"], "completed");
  EXPECT_EQ(progress.back()["downloaded"], body.size());
  // Compares the raw text because parsing would lose the order of the keys. The loop doesn't
  // filter by name, so an event of another kind would fail here too.
  for (const auto& [name, payload] : app_->events()) {
    // The payload's keys in byte order.
    EXPECT_TRUE(payload.starts_with(R"({"progress":{"id":)")) << payload;
    EXPECT_TRUE(payload.ends_with(R"(},"taskId":"task-1"})")) << payload;
  }

  // The receipt row: the source's columns, the project page without its query.
  auto guard = state().db.lock();
  auto rows = guard->query_scalar<std::int64_t>("SELECT count(*) FROM download_artifacts");
  EXPECT_EQ(*rows, 1);
  // In SQL a NULL operand makes the whole concatenation NULL, so this one string also shows that
  // none of the six columns is null.
  auto row = guard->query_one(
      "SELECT source_id||'|'||project_id||'|'||version_id||'|'||name||'|'||version||'|'||artifact_json "
      "FROM download_artifacts WHERE id=?1",
      {finished["id"].get<std::string>()}, [](const db::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(row) << row.error().debug();
  EXPECT_TRUE(row->starts_with("modrinth|AANobbMI|v1a2b3c4|Sodium|0.5.8|{")) << *row;
  // None of the joined source columns contains a brace, so the first one marks the start of the
  // receipt's JSON.
  const json receipt = json::parse(row->substr(row->find('{')));
  EXPECT_EQ(receipt["project_page"], "https://modrinth.com/mod/sodium");
  // The intent holds what the classification asked for, here only a game name. Its project page is
  // therefore null although the receipt has one of its own from the source.
  EXPECT_EQ(receipt["native_library_intent"],
            (json{{"game_name", "Skyrim"}, {"game_id", nullptr}, {"project_page", nullptr}, {"author_hint", nullptr}}));
}

TEST_F(DownloadCommands, AResolutionServesOneDownloadOnly) {
  const std::string body = payload(5000);
  files_.serve("/sodium.zip", ServedFile{.body = body});
  https_.server().start();
  const std::string id = record(resolved("/sodium.zip", body));
  ASSERT_TRUE(call("download_mod", download_args("task-1", id)).ok);
  const Answer again = call("download_mod", download_args("task-2", id));
  EXPECT_TRUE(error_mentions(again, "下载解析 ID 不可用，请从来源重新解析版本")) << again.json;
  EXPECT_EQ(json::parse(again.json)["key"], "error.denied");
  // One request in total means the second command was refused before it reached the server.
  EXPECT_EQ(files_.seen("/sodium.zip").size(), 1u);
  // The task ids are free again.
  EXPECT_FALSE(state().download_tasks->is_running("task-1"));
  EXPECT_FALSE(state().download_tasks->is_running("task-2"));
}

// The server breaks off the first response after 120000 of 300000 bytes and answers the next
// request normally, so exactly two requests are expected.
TEST_F(DownloadCommands, ABodyCutMidWayIsResumedWithRangeAndIfRange) {
  const std::string body = payload(300000);
  files_.serve("/sodium.zip", ServedFile{.body = body, .etag = "\"s1\"", .cut_after = 120000, .cut_requests = 1});
  https_.server().start();
  const Answer answer = call("download_mod", download_args("task-1", record(resolved("/sodium.zip", body))));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(read_file(json::parse(answer.json)["path"].get<std::string>()), body);
  const auto seen = files_.seen("/sodium.zip");
  ASSERT_EQ(seen.size(), 2u);
  const std::string range = seen[1].headers.at("range");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  // "bytes=" is six characters long and the number parse stops at the dash, so "bytes=120000-"
  // would give 120000. Only an offset above zero is required, since the part that was kept may be
  // shorter than the part that was sent.
  EXPECT_GT(std::stoull(range.substr(6)), 0u);
  // If-Range carries the ETag of the first response, so a server whose file has changed sends the
  // whole new body instead of a rest that doesn't fit the fragment.
  EXPECT_EQ(seen[1].headers.at("if-range"), "\"s1\"");
  bool retrying = false;
  for (const auto& p : progress_of("task-1")) retrying |= p["phase"] == "retrying";
  EXPECT_TRUE(retrying);
}

// How a running download is cancelled: by its task's cancel, or by the program's end (the next
// start then resumes it).
enum class CancelBy { Task, ProgramEnd };

// Runs the same test once for each way of cancelling. The stop request is state of the whole
// process, so it is cleared before and after each case to keep it from reaching other tests.
class DownloadCancel : public DownloadCommands, public ::testing::WithParamInterface<CancelBy> {
 protected:
  void SetUp() override {
    util::reset_program_stop();
    DownloadCommands::SetUp();
  }
  void TearDown() override {
    // The base class shuts the runtime down first, so the stop request is withdrawn only after
    // that.
    DownloadCommands::TearDown();
    util::reset_program_stop();
  }
};

TEST_P(DownloadCancel, ACancelledDownloadEndsCancelledAndTheNextOneResumesItsFragment) {
  const std::string body = payload(400000);
  // The pause of three seconds after 60000 of 400000 bytes leaves a window in which the download
  // is surely unfinished and can be cancelled.
  files_.serve(
      "/sodium.zip",
      ServedFile{.body = body, .etag = "\"s1\"", .stall_after = 60000, .stall_for = std::chrono::milliseconds(3000)});
  https_.server().start();
  auto running = start("download_mod", download_args("task-1", record(resolved("/sodium.zip", body))));
  // Waiting for bytes makes sure that the task is registered and that there is something to resume
  // later.
  wait_for_bytes("task-1");
  // Another download under the same id is refused while this one runs.
  const Answer twice = call("download_mod", download_args("task-1", record(resolved("/sodium.zip", body))));
  EXPECT_TRUE(error_mentions(twice, "下载任务已运行")) << twice.json;
  if (GetParam() == CancelBy::Task) {
    const Answer cancelled = call("cancel_download", json{{"taskId", "task-1"}});
    ASSERT_TRUE(cancelled.ok) << cancelled.json;
    EXPECT_EQ(cancelled.json, "null");
  } else {
    util::request_program_stop();
  }
  // Waits for the answer of the download itself, not that of the cancel command. The stop request
  // has to stand until then, and must be gone before the next download starts.
  const Answer ended = running->wait_first();
  util::reset_program_stop();
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(json::parse(ended.json)["key"], "error.cancelled") << ended.json;
  EXPECT_EQ(progress_of("task-1").back()["phase"], "cancelled");
  // Once the download has ended its id is no longer known, so a second cancel reports "not found".
  const Answer unknown = call("cancel_download", json{{"taskId", "task-1"}});
  EXPECT_TRUE(error_mentions(unknown, "下载任务")) << unknown.json;
  EXPECT_EQ(json::parse(unknown.json)["key"], "error.not_found");

  // The next download of the same file asks only for the rest.
  files_.serve("/sodium.zip", ServedFile{.body = body, .etag = "\"s1\""});
  const Answer resumed = call("download_mod", download_args("task-1", record(resolved("/sodium.zip", body))));
  ASSERT_TRUE(resumed.ok) << resumed.json;
  EXPECT_EQ(read_file(json::parse(resumed.json)["path"].get<std::string>()), body);
  const auto seen = files_.seen("/sodium.zip");
  // Looks at the last request because the list also holds the one made by the cancelled download.
  EXPECT_TRUE(seen.back().headers.contains("range")) << "the last request fetched the whole file again";
}

INSTANTIATE_TEST_SUITE_P(Cancels, DownloadCancel, ::testing::Values(CancelBy::Task, CancelBy::ProgramEnd),
                         [](const auto& info) { return info.param == CancelBy::Task ? "ByItsTask" : "AtTheProgramsEnd"; });

// One way for a download to fail. The server's behaviour, the hash, the resolved address and the
// number of redirects make up the cause; kind is compared with the error's key, and text must
// occur in its message.
struct FailureCase {
  std::string name;
  ServedFile served;
  bool wrong_hash = false;
  std::string address = "127.0.0.1";
  int redirects = 0;
  std::string kind;
  std::string text;
};
// GoogleTest calls this to print the parameter; the case's name is easier to read than a dump of
// the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailures : public DownloadCommands, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailures, EndTheCommandWithTheEnginesErrorAndLeaveNoReceipt) {
  const FailureCase& c = GetParam();
  const std::string body = c.served.body;
  files_.serve("/sodium.zip", c.served);
  std::string path = "/sodium.zip";
  // Builds the chain backwards from the file. With six redirects the download starts at /hop5,
  // goes on through /hop4 down to /hop0 and would reach /sodium.zip only after the sixth. With
  // zero the path stays as it is.
  for (int i = 0; i < c.redirects; ++i) {
    const std::string from = "/hop" + std::to_string(i);
    files_.redirect(from, i == 0 ? path : "https://files.example/hop" + std::to_string(i - 1));
    path = from;
  }
  address_ = c.address;
  https_.server().start();
  auto file = resolved(path, body);
  // Has the length of a SHA-256 in hex, so it passes for a hash and fails only when compared with
  // the bytes.
  if (c.wrong_hash) file.hashes.sha256 = std::string(64, '0');
  const Answer answer = call("download_mod", download_args("task-1", record(file)));
  EXPECT_TRUE(error_mentions(answer, c.text)) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["key"], c.kind) << answer.json;
  auto count = state().db.lock()->query_scalar<std::int64_t>("SELECT count(*) FROM download_artifacts");
  EXPECT_EQ(*count, 0);
  // A download that fails must end before the hand-over, so the library is never asked.
  EXPECT_EQ(library_->calls.load(), 0);
  EXPECT_FALSE(state().download_tasks->is_running("task-1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailures,
    ::testing::Values(FailureCase{"WrongBytes", ServedFile{.body = payload(5000)}, true, "127.0.0.1", 0, "error.invalid",
                                  "下载 hash 校验失败；可疑文件已隔离，不允许自动安装"},
                      FailureCase{"UnavailableThrice", ServedFile{.body = payload(10), .leading_statuses = {503, 503, 503}},
                                  false, "127.0.0.1", 0, "error.raw", "下载返回 HTTP 503"},
                      FailureCase{"SixRedirects", ServedFile{.body = payload(10)}, false, "127.0.0.1", 6, "error.invalid",
                                  "下载重定向次数过多"},
                      FailureCase{"PrivateHost", ServedFile{.body = payload(10)}, false, "10.0.0.1", 0, "error.denied",
                                  "下载主机解析到非公网地址"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(DownloadCommands, WrongBytesStayQuarantinedBesideTheirMarker) {
  const std::string body = payload(5000);
  files_.serve("/sodium.zip", ServedFile{.body = body});
  https_.server().start();
  auto file = resolved("/sodium.zip", body);
  file.hashes.sha256 = std::string(64, '0');
  ASSERT_FALSE(call("download_mod", download_args("task-1", record(file))).ok);
  std::string marker;
  // Searches the whole downloads folder, so the test doesn't depend on where the quarantine lies.
  // Without a marker the string stays empty and the comparison fails.
  for (const auto& e : fs::recursive_directory_iterator(state().roots.downloads_dir())) {
    if (e.path().extension() == ".rejected") marker = read_file(e.path());
  }
  EXPECT_EQ(marker, "来源 hash 校验失败");
}

TEST_F(DownloadCommands, UnavailableThriceReportsTheThirdAttemptAsFailed) {
  files_.serve("/sodium.zip", ServedFile{.body = "x", .leading_statuses = {503, 503, 503}});
  https_.server().start();
  ASSERT_FALSE(call("download_mod", download_args("task-1", record(resolved("/sodium.zip", "x")))).ok);
  const auto progress = progress_of("task-1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["phase"], "failed");
  EXPECT_EQ(progress.back()["attempt"], 3);
  // Three requests match the reported attempt number: every attempt reached the server and no
  // fourth one followed.
  EXPECT_EQ(files_.seen("/sodium.zip").size(), 3u);
}

TEST_F(DownloadCommands, AFailedHandOverIsRetriedFromTheReceiptWithoutTraffic) {
  const std::string body = payload(8000);
  files_.serve("/sodium.zip", ServedFile{.body = body});
  https_.server().start();
  // Only the first hand-over is refused, so the retry at the end of the test succeeds with the
  // same library.
  library_->failures_left = 1;
  const Answer failed = call("download_mod", download_args("task-1", record(resolved("/sodium.zip", body))));
  ASSERT_FALSE(failed.ok);
  const std::string text = json::parse(failed.json).dump();
  const auto at = text.find("artifactId=");
  ASSERT_NE(at, std::string::npos) << text;
  // "artifactId=" is 11 characters long and a UUID with its hyphens is 36, so this cuts out
  // exactly the id.
  const std::string artifact_id = text.substr(at + 11, 36);
  EXPECT_NE(text.find("请重试该回执（桌面 Agent: retry_mod_library_download），不要重新下载。"), std::string::npos);
  EXPECT_NE(text.find("library busy"), std::string::npos);

  // The listing shows the saved receipt.
  const Answer listed = call("list_downloads", json::object());
  ASSERT_TRUE(listed.ok) << listed.json;
  const json items = json::parse(listed.json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["artifact"]["id"], artifact_id);
  EXPECT_EQ(items[0]["sourceId"], "modrinth");
  EXPECT_EQ(items[0]["projectPage"], "https://modrinth.com/mod/sodium");

  // The four refused retries that follow must leave the receipt usable, since the last retry still
  // succeeds with it.
  const json other_game = {
      {"taskId", "retry"}, {"artifactId", artifact_id}, {"classification", {{"gameName", "Fallout 4"}}}};
  EXPECT_TRUE(error_mentions(call("download_mod", other_game), "重试必须使用原下载归类的游戏"));
  const json with_author = {{"taskId", "retry"},
                            {"artifactId", artifact_id},
                            {"classification", {{"gameName", "Skyrim"}, {"author", "jellysquid"}}}};
  EXPECT_TRUE(error_mentions(call("download_mod", with_author), "重试不能更改原下载的作者或项目页"));
  // This id and the next differ only in letter case: the upper-case one is refused for its form,
  // while the lower-case one passes that check and is then not found.
  const json upper = {{"taskId", "retry"},
                      {"artifactId", "ABCDEF00-0000-4000-8000-000000000000"},
                      {"classification", {{"gameName", "Skyrim"}}}};
  EXPECT_TRUE(error_mentions(call("download_mod", upper), "下载回执 ID 无效"));
  const json unknown = {{"taskId", "retry"},
                        {"artifactId", "abcdef00-0000-4000-8000-000000000000"},
                        {"classification", {{"gameName", "Skyrim"}}}};
  EXPECT_TRUE(error_mentions(call("download_mod", unknown), "已保存的下载回执"));

  // The blanks around the name show that it is trimmed before it is compared with the game saved
  // in the receipt.
  const Answer retried = call(
      "download_mod",
      json{{"taskId", "retry"}, {"artifactId", artifact_id}, {"classification", {{"gameName", " Skyrim "}}}});
  ASSERT_TRUE(retried.ok) << retried.json;
  EXPECT_EQ(json::parse(retried.json)["artifactId"], artifact_id);
  EXPECT_EQ(read_file(state().roots.data_root / "Mods" / "Skyrim" / "sodium.zip"), body);
  EXPECT_EQ(files_.seen("/sodium.zip").size(), 1u);
  // A retry hands over the saved file and transfers nothing, so no progress is reported under its
  // task id.
  EXPECT_TRUE(progress_of("retry").empty());
}

struct ArgumentCase {
  std::string name;
  json args;  // "<resolution>" is replaced by a recorded resolution id
  std::string text;
  bool resolution_kept;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class DownloadArguments : public DownloadCommands, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(DownloadArguments, AreRefusedBeforeAnyTraffic) {
  const ArgumentCase& c = GetParam();
  files_.serve("/sodium.zip", ServedFile{.body = "x"});
  https_.server().start();
  const std::string id = record(resolved("/sodium.zip", "x"));
  json args = c.args;
  // A case without a resolution id yields the empty default here and keeps its arguments
  // unchanged.
  if (args.value("resolutionId", "") == "<resolution>") args["resolutionId"] = id;
  const Answer answer = call("download_mod", args);
  EXPECT_TRUE(error_mentions(answer, c.text)) << answer.json;
  EXPECT_TRUE(files_.seen().empty());
  auto& store = *app_->try_state<RuntimeServices>()->resolutions;
  // A refused argument must not spend the resolution, so that the user can correct it and send the
  // same id again.
  EXPECT_EQ(store.peek(id, std::nullopt).has_value(), c.resolution_kept);
}

const json kSkyrim = {{"gameName", "Skyrim"}};

// Some cases break two rules at once and so pin the order of the checks: BothIds has a malformed
// receipt id, and NeitherIdEvenWithABadTaskId a task id with a space, yet both must report the
// choice of ids first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadArguments,
    ::testing::Values(
        ArgumentCase{"BothIds",
                     {{"taskId", "t"}, {"resolutionId", "<resolution>"}, {"artifactId", "x"}, {"classification", kSkyrim}},
                     "请提供下载解析 ID 或已保存的下载回执 ID，不能同时提供",
                     true},
        ArgumentCase{"NeitherIdEvenWithABadTaskId",
                     {{"taskId", "a b"}, {"classification", kSkyrim}},
                     "请提供下载解析 ID 或已保存的下载回执 ID，不能同时提供",
                     true},
        ArgumentCase{
            "UpperCaseResolution",
            {{"taskId", "t"}, {"resolutionId", "ABCDEF00-0000-4000-8000-000000000000"}, {"classification", kSkyrim}},
            "下载只接受 resolve_mod 返回的 resolution_id",
            true},
        ArgumentCase{"EmptyTaskId",
                     {{"taskId", ""}, {"resolutionId", "<resolution>"}, {"classification", kSkyrim}},
                     "下载任务ID无效",
                     true},
        ArgumentCase{"TaskIdWithADot",
                     {{"taskId", "a.b"}, {"resolutionId", "<resolution>"}, {"classification", kSkyrim}},
                     "下载任务ID无效",
                     true},
        ArgumentCase{"TaskIdOf129Bytes",
                     {{"taskId", std::string(129, 'a')}, {"resolutionId", "<resolution>"}, {"classification", kSkyrim}},
                     "下载任务ID无效",
                     true},
        ArgumentCase{"NoClassification",
                     {{"taskId", "t"}, {"resolutionId", "<resolution>"}},
                     "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）",
                     true},
        ArgumentCase{"GameIdAndName",
                     {{"taskId", "t"},
                      {"resolutionId", "<resolution>"},
                      {"classification", {{"gameId", "g1"}, {"gameName", "Skyrim"}}}},
                     "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）",
                     true},
        ArgumentCase{"BlankGameName",
                     {{"taskId", "t"}, {"resolutionId", "<resolution>"}, {"classification", {{"gameName", " \t"}}}},
                     "登记游戏 ID 或游戏名称格式无效",
                     true},
        ArgumentCase{"UnknownGameId",
                     {{"taskId", "t"}, {"resolutionId", "<resolution>"}, {"classification", {{"gameId", "game_1"}}}},
                     "游戏: game_1",
                     true},
        ArgumentCase{"AuthorLink",
                     {{"taskId", "t"},
                      {"resolutionId", "<resolution>"},
                      {"classification", {{"gameName", "Skyrim"}, {"author", "https://x.example"}}}},
                     "作者提示必须是公开作者名，不能是链接",
                     true}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST_F(DownloadCommands, ARegisteredGameIdGivesTheGamesName) {
  {
    // The inner block releases the database lock before the command is sent; the command needs the
    // database itself and would otherwise wait for this test.
    auto guard = state().db.lock();
    ASSERT_TRUE(
        guard->execute("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES "
                       "('game_1','The Elder Scrolls V','tes5','/games/tes5','t','t')"));
  }
  const std::string body = payload(3000);
  files_.serve("/sodium.zip", ServedFile{.body = body});
  https_.server().start();
  const json args = {{"taskId", "t"},
                     {"resolutionId", record(resolved("/sodium.zip", body))},
                     {"classification", {{"gameId", "game_1"}, {"author", " jellysquid "}}}};
  const Answer answer = call("download_mod", args);
  ASSERT_TRUE(answer.ok) << answer.json;
  const json finished = json::parse(answer.json);
  EXPECT_EQ(finished["gameId"], "game_1");
  // The request gave only the id, so this name can only come from the row inserted above.
  EXPECT_EQ(finished["gameName"], "The Elder Scrolls V");
  // The blanks around the author in the request are gone from the answer.
  EXPECT_EQ(finished["authorHint"], "jellysquid");
}

}  // namespace
}  // namespace vlm::app
