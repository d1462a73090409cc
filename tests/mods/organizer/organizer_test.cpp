// The mod organiser task against a chat-completions service on 127.0.0.1: what it sends for a due
// job, how each kind of answer or failure is recorded for the job, the event of a stored result,
// the log line of a failed pass, and when the task waits.
#include "mods/organizer/organizer.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "model/system_skills/system_skills.hpp"
#include "mods/organizer/organizer_test_support.hpp"
#include "mods/organizer/request.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/schema/open.hpp"
#include "storage/settings/app_settings.hpp"

namespace vlm::mod_organizer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChatCompletionsFake;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// One log for the whole binary, so that each test can find the lines of its own install.
VLM_CAPTURE_LOG();

constexpr std::string_view kKey = "sk-organiser-7f3a9c";

class Organizer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_.path() / "manager.db");
    ASSERT_TRUE(opened) << opened.error().debug();
    db_ = std::make_unique<db::ManagerDb>(std::move(*opened));
    fs::create_directories(dir_.path() / "app");
    auto store = credentials::credential_store_open(dir_.path() / "app");
    ASSERT_TRUE(store) << store.error().debug();
    secrets_ = *store;
    ASSERT_TRUE(db_->lock()->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES ('g','Skyrim','s','/g','t','t')"));
    use_model(fake_.base_url(), "organiser-model");
  }
  void TearDown() override { stop(); }

  void use_model(const std::string& base_url, const std::string& model) {
    settings::AppSettings chosen = settings::default_app_settings();
    chosen.base_url = base_url;
    chosen.model = model;
    auto saved = settings::update_app_settings(*db_, chosen);
    ASSERT_TRUE(saved) << saved.error().debug();
  }
  void store_key() { ASSERT_TRUE(credentials::SecretService(*db_, secrets_).set_secret_value(kDefaultApiKeyRef, kKey)); }

  // A present install of the game with its pending job, `attempts` failed passes behind it.
  void add_job(const std::string& id, const std::string& name, const json& files = json::array(),
               std::int64_t attempts = 0) {
    auto conn = db_->lock();
    vlm::testing::seed_committed_install(conn, id, name, files.dump());
    ASSERT_TRUE(
        conn->execute("INSERT INTO mod_organization_jobs(install_id,locale,attempts) VALUES (?1,'en',?2)", {id, attempts}));
  }

  void start(std::chrono::milliseconds deadline = 10s, std::chrono::milliseconds idle = 1h) {
    OrganizerServices services{.db = *db_,
                               .secrets = secrets_,
                               .wake = wake_,
                               .emit =
                                   [this](std::string event, std::string payload) {
                                     std::lock_guard lock(events_mutex_);
                                     events_.emplace_back(std::move(event), std::move(payload));
                                   },
                               .model_deadline = deadline,
                               .idle_wait = idle};
    std::promise<void> ended;
    ended_ = ended.get_future();
    task_ = std::jthread([services, ended = std::move(ended)](std::stop_token stop) mutable {
      run_mod_organizer(services, stop);
      ended.set_value();
    });
  }
  void stop() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }

  // "status/attempts" of the install's job, followed by " later" while it is not due; "none"
  // without a job.
  std::string job_state(const std::string& id) {
    return *db_->lock()->query_scalar<std::string>(
        "SELECT coalesce((SELECT status||'/'||attempts||iif(ready_at>unixepoch(),' later','') FROM "
        "mod_organization_jobs WHERE install_id=?1),'none')",
        {id});
  }
  // Waits until the job's "status/attempts" differs from `from`, at most `timeout`; the new value.
  std::string job_state_after(const std::string& id, const std::string& from, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string now = job_state(id);
      if (now != from) return now;
      std::this_thread::sleep_for(20ms);
    }
    return from;
  }
  std::int64_t number(const std::string& sql) { return *db_->lock()->query_scalar<std::int64_t>(sql); }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  vlm::testing::TempDir dir_;
  ChatCompletionsFake fake_;
  std::unique_ptr<db::ManagerDb> db_;
  std::shared_ptr<credentials::SecretBackend> secrets_;
  std::shared_ptr<OrganizerWake> wake_ = std::make_shared<OrganizerWake>();
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::future<void> ended_;
  std::jthread task_;
};

TEST_F(Organizer, AnOrganizedReplyIsStoredTrimmedWithDistinctTagsAndAnnouncedOnce) {
  add_job("lush", "Lush Forests",
          json::array({{{"path", "Data/lush_trees.esp"}}, {{"path", ".env.local"}}, {{"path", ".ssh/id_ed25519"}}}));
  fake_.push(ChatCompletionsFake::text_reply(
      {R"({"displayName":"  Lush Forests  ",)", R"("tags":["Visuals","visuals","Trees"]})"}));
  start();
  EXPECT_EQ(job_state_after("lush", "pending/0"), "done/0");

  EXPECT_EQ(
      *db_->lock()->query_scalar<std::string>("SELECT display_name FROM install_organizations WHERE install_id='lush'"),
      "Lush Forests");
  const auto tags = *db_->lock()->query_all(
      "SELECT t.name||' '||t.color FROM install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id WHERE l.install_id='lush' "
      "ORDER BY t.name",
      {}, [](const db::Row& r) { return r.get<std::string>(0); });
  EXPECT_EQ(tags, (std::vector<std::string>{"Trees #7E22CE", "Visuals #BE185D"}));
  stop();
  EXPECT_EQ(events(),
            (std::vector<std::pair<std::string, std::string>>{{"mod://organized", R"({"gameId":"g","installId":"lush"})"}}));

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "organiser-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], **agent::organize_skill_body(*db_));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  const json material = json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(material["locale"], "en");
  EXPECT_EQ(material["evidence"]["originalTitle"], "Lush Forests");
  EXPECT_EQ(material["evidence"]["relativeFilePaths"], json::array({"Data/lush_trees.esp"}));
  const std::string sent = body["messages"][1]["content"];
  EXPECT_EQ(sent.find(".env"), std::string::npos);
  EXPECT_EQ(sent.find(".ssh"), std::string::npos);
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

struct ReplyCase {
  std::string name;
  ScriptedReply reply;
  std::int64_t attempts_before;
  std::string state_after;  // "status/attempts"
  std::string cause;        // of the one log line of the pass; empty for none
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

ScriptedReply content(const std::string& text, std::string_view finish = "stop") {
  return ChatCompletionsFake::text_reply({text}, finish);
}

class OrganizerReplies : public Organizer, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(OrganizerReplies, AreRecordedForTheJobWithoutStoringAnything) {
  const std::string id = "job-" + GetParam().name;
  add_job(id, "Lush Forests", json::array(), GetParam().attempts_before);
  fake_.push(GetParam().reply);
  start();
  const std::string before = "pending/" + std::to_string(GetParam().attempts_before);
  EXPECT_EQ(job_state_after(id, before), GetParam().state_after);
  stop();
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(number("SELECT count(*) FROM install_organizations WHERE display_name IS NOT NULL"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM install_mod_tags"), 0);
  EXPECT_TRUE(events().empty());
  const auto logged = testing::LogCapture::lines_with("install_id=" + id);
  if (GetParam().cause.empty()) {
    EXPECT_TRUE(logged.empty()) << logged[0];
  } else {
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("Mod 整理暂未完成，将重试"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("cause=" + GetParam().cause), std::string::npos) << logged[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrganizerReplies,
    ::testing::Values(ReplyCase{"NotJson", content("Lush Forests, a visual mod"), 0, "pending/1 later", "invalid result"},
                      ReplyCase{"OverFourKibibytes", content(std::string(4097, 'x')), 0, "pending/1 later",
                                "invalid result"},
                      ReplyCase{"CutShortByLength", content(R"({"displayName":"Lush Forests","tags":["Trees"]})", "length"),
                                0, "pending/1 later", "invalid result"},
                      ReplyCase{"InsufficientEvidence", content(R"({"insufficientEvidence":true})"), 0, "unavailable/0", ""},
                      ReplyCase{"NotJsonAfterNineAttempts", content("not json"), 9, "pending/9 later", "invalid result"},
                      ReplyCase{"UntrustedNameAfterNineAttempts", content(R"({"displayName":"","tags":["Trees"]})"), 9,
                                "pending/9 later", "invalid result"},
                      ReplyCase{"OverFourKibibytesAfterNineAttempts", content(std::string(4097, 'x')), 9, "pending/9 later",
                                "invalid result"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// However often the model's answer is refused, the job is never given up: from the ninth failed
// pass on it is due again every hour.
TEST_F(Organizer, RefusedRepliesKeepTheJobRetryingHourly) {
  add_job("stubborn", "Lush Forests", json::array(), 8);
  const std::vector<ScriptedReply> replies{content("not json"), content(R"({"displayName":"","tags":["Trees"]})"),
                                           content("still not json")};
  std::string before = "pending/8";
  for (const auto& reply : replies) {
    fake_.push(reply);
    ASSERT_TRUE(db_->lock()->execute("UPDATE mod_organization_jobs SET ready_at=0"));
    if (task_.joinable()) {
      wake_->notify();
    } else {
      start();
    }
    EXPECT_EQ(job_state_after("stubborn", before), "pending/9 later");
    EXPECT_EQ(number("SELECT ready_at-unixepoch() BETWEEN 3590 AND 3600 FROM mod_organization_jobs"), 1);
    before = "pending/9";
  }
  stop();
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(testing::LogCapture::lines_with("install_id=stubborn").size(), 3u);
}

// The deadline is what an exchange costs whose model answers at once (measured first, in a task of
// its own; several seconds of it in a sanitized build) and 300 ms more: the silent model then
// misses it by far, and the job is given up within the bound, the pass's own work aside.
TEST_F(Organizer, AModelThatMissesTheDeadlineIsAbandonedAndTheJobRescheduled) {
  add_job("quick", "Lush Forests");
  fake_.push(content(R"({"insufficientEvidence":true})"));
  auto began = std::chrono::steady_clock::now();
  start();
  ASSERT_EQ(job_state_after("quick", "pending/0"), "unavailable/0");
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  stop();

  const auto deadline = answered + 300ms;
  add_job("slow", "Lush Forests");
  ScriptedReply late = content(R"({"insufficientEvidence":true})");
  late.silence = 20s;
  fake_.push(late);
  began = std::chrono::steady_clock::now();
  start(deadline);
  EXPECT_EQ(job_state_after("slow", "pending/0", 20s), "pending/1 later");
  EXPECT_LT(std::chrono::steady_clock::now() - began, answered + deadline + 2s);
  stop();
  const auto logged = testing::LogCapture::lines_with("install_id=slow");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cause=request failed"), std::string::npos) << logged[0];
}

// An exchange that ends abnormally is logged with the organiser's thread and ends the pass like a
// failed request: the job waits for its retry and the task takes the next one.
TEST_F(Organizer, AnExchangeThatEndsAbnormallyReschedulesTheJobAndTheTaskGoesOn) {
  add_job("abnormal", "Lush Forests");
  threads::inject_fault_for_tests("organiser exchange");
  start();
  EXPECT_EQ(job_state_after("abnormal", "pending/0"), "pending/1 later");
  add_job("next", "Lush Forests");
  fake_.push(content(R"({"insufficientEvidence":true})"));
  wake_->notify();
  EXPECT_EQ(job_state_after("next", "pending/0"), "unavailable/0");
  stop();
  const auto abnormal = testing::LogCapture::lines_with("organiser exchange failed: injected fault");
  ASSERT_EQ(abnormal.size(), 1u);
  EXPECT_NE(abnormal[0].find("thread=organiser"), std::string::npos) << abnormal[0];
  EXPECT_EQ(testing::LogCapture::lines_with("install_id=abnormal").size(), 1u);
}

TEST_F(Organizer, EvidenceHoldingTheKeyIsNeverSent) {
  store_key();
  add_job("leaky", "Lush Forests " + std::string(kKey));
  start();
  EXPECT_EQ(job_state_after("leaky", "pending/0"), "pending/1 later");
  stop();
  EXPECT_TRUE(fake_.requests().empty());
  const auto logged = testing::LogCapture::lines_with("install_id=leaky");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cause=denied"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find(kKey), std::string::npos);
}

TEST_F(Organizer, AKeyIsNeverSentOverPlainHttpToAnotherMachine) {
  store_key();
  use_model("http://192.0.2.1/v1", "organiser-model");
  add_job("plain", "Lush Forests");
  start();
  EXPECT_EQ(job_state_after("plain", "pending/0"), "pending/1 later");
  stop();
  EXPECT_TRUE(fake_.requests().empty());
  const auto logged = testing::LogCapture::lines_with("install_id=plain");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cause=invalid result"), std::string::npos) << logged[0];
}

TEST_F(Organizer, WithoutAModelJobsWaitUntouchedUntilTheTaskIsWoken) {
  use_model(fake_.base_url(), "");
  add_job("waiting", "Lush Forests");
  fake_.push(content(R"({"insufficientEvidence":true})"));
  start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(job_state("waiting"), "pending/0");
  EXPECT_TRUE(fake_.requests().empty());

  use_model(fake_.base_url(), "organiser-model");
  wake_->notify();
  EXPECT_EQ(job_state_after("waiting", "pending/0"), "unavailable/0");
}

TEST_F(Organizer, ABackfillGivesOlderInstallsTheirJobsBeforeAnyPass) {
  add_job("old", "Lush Forests");
  ASSERT_TRUE(db_->lock()->execute("DELETE FROM mod_organization_jobs"));
  fake_.push(content(R"({"insufficientEvidence":true})"));
  start();
  std::string now = job_state_after("old", "none");
  if (now == "pending/0") now = job_state_after("old", now);  // the backfilled job, not yet taken
  EXPECT_EQ(now, "unavailable/0");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(Organizer, TwoDueJobsAreTakenBackToBack) {
  add_job("first", "Lush Forests");
  add_job("second", "Lush Forests Extra");
  fake_.push(content(R"({"displayName":"Lush Forests","tags":["Trees"]})"));
  fake_.push(content(R"({"insufficientEvidence":true})"));
  start();
  EXPECT_EQ(job_state_after("second", "pending/0"), "unavailable/0");
  stop();
  EXPECT_EQ(job_state("first"), "done/0");
  EXPECT_EQ(events().size(), 1u);
}

// The program's end cuts the first due job's exchange short while the model holds its reply: the
// task ends by itself before its own stop (raised later, as the runtime's shutdown does), and every
// job is left as it was, none counted as a failed attempt, pushed back or logged.
TEST_F(Organizer, TheProgramsEndLeavesEveryDueJobAsItWas) {
  const vlm::testing::ProgramStopLowered reset;
  for (int i = 0; i < 6; ++i) add_job("due" + std::to_string(i), "Lush Forests", json::array(), i % 3);
  const auto jobs = [this] {
    return *db_->lock()->query_scalar<std::string>(
        "SELECT group_concat(install_id||':'||status||'/'||attempts||'@'||ready_at, ' ') FROM "
        "(SELECT * FROM mod_organization_jobs ORDER BY install_id)");
  };
  const std::string before = jobs();
  ScriptedReply held = content(R"({"insufficientEvidence":true})");
  held.hold_after = 0;
  fake_.push(held);
  start();
  ASSERT_TRUE(fake_.wait_until_held());
  util::request_program_stop();
  EXPECT_EQ(ended_.wait_for(10s), std::future_status::ready);
  stop();
  EXPECT_EQ(jobs(), before);
  EXPECT_EQ(fake_.chat_requests().size(), 1u);
  EXPECT_TRUE(testing::LogCapture::lines_with(std::string(kPassDeferredText)).empty());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(testing::LogCapture::lines_with("install_id=due" + std::to_string(i)).empty());
  EXPECT_TRUE(events().empty());
}

struct CauseCase {
  std::string name;
  ErrorKind kind;
  std::string_view cause;
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }
class CauseLabels : public ::testing::TestWithParam<CauseCase> {};
TEST_P(CauseLabels, NameTheKindOnly) { EXPECT_EQ(organizer_cause_label(GetParam().kind), GetParam().cause); }
INSTANTIATE_TEST_SUITE_P(Kinds, CauseLabels,
                         ::testing::Values(CauseCase{"Db", ErrorKind::Db, "database"},
                                           CauseCase{"Net", ErrorKind::Net, "network"},
                                           CauseCase{"Json", ErrorKind::Json, "invalid result"},
                                           CauseCase{"Invalid", ErrorKind::Invalid, "invalid result"},
                                           CauseCase{"Denied", ErrorKind::Denied, "denied"},
                                           CauseCase{"Other", ErrorKind::Other, "request failed"},
                                           CauseCase{"Cancelled", ErrorKind::Cancelled, "request failed"},
                                           CauseCase{"Io", ErrorKind::Io, "request failed"}),
                         [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

TEST(OrganizerWakeTest, KeepsOnePermitForTheNextWait) {
  OrganizerWake wake;
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.wait(1h, {}));
  EXPECT_FALSE(wake.wait(10ms, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(wake.wait(1h, stop.get_token()));
}

}  // namespace
}  // namespace vlm::mod_organizer
