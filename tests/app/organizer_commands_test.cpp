// The mod organiser of a real start-up and the commands that wake it: saving the settings lets
// jobs left waiting for a model go at once, and the organise skill's switch pauses and resumes it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/async_runtime.hpp"
#include "app/organizer_task.hpp"
#include "app/setup.hpp"
#include "command_answers.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "mods/organizer/organizer_test_support.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::testing::ChatCompletionsFake;
using namespace std::chrono_literals;

class OrganizerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<testing::TestApp>(dir_ / "app");
    // The runtime exists before start-up, as in the program, so start-up spawns the organiser;
    // its idle wait is long enough that only a wake-up can start a pass within a test.
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
    app_->state().manage(OrganizerTimingForTests{.model_deadline = 10s, .idle_wait = 1h});
    ASSERT_TRUE(setup_app(*app_));
    state_ = app_->try_state<AppState>();
    ASSERT_NE(state_, nullptr);
    ASSERT_NE(app_->try_state<OrganizerStop>(), nullptr);
    ASSERT_TRUE(state_->db.lock()->execute(
        "INSERT INTO games(id,name,slug,root_path,created_at,updated_at) VALUES ('g','Skyrim','s','/g','t','t')"));
  }
  void TearDown() override { runtime_->shutdown(); }

  json ok(const std::string& command, const json& args) { return testing::expect_answer(*app_, command, args); }
  void save_model(const std::string& model) {
    ok("set_settings", json{{"settings", {{"base_url", fake_.base_url()}, {"model", model}}}});
  }
  // A present install with a pending job, added behind the organiser's back.
  void add_job(const std::string& id) {
    auto conn = state_->db.lock();
    vlm::testing::seed_committed_install(conn, id, "Lush Forests", "[]");
    ASSERT_TRUE(conn->execute("INSERT INTO mod_organization_jobs(install_id,locale) VALUES (?1,'en')", {id}));
  }
  std::string job_state(const std::string& id) {
    return state_->db.lock()
        ->query_scalar<std::string>("SELECT status||'/'||attempts FROM mod_organization_jobs WHERE install_id=?1", {id})
        .value();
  }
  // The job's state once it has left `from`, or `from` when it is still there after a minute: an
  // organiser's pass takes well under a second, and several on a loaded machine under a sanitizer.
  std::string job_state_after(const std::string& id, const std::string& from) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string now = job_state(id);
      if (now != from) return now;
      std::this_thread::sleep_for(20ms);
    }
    return from;
  }

  vlm::testing::TempDir dir_;
  ChatCompletionsFake fake_;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
  const AppState* state_ = nullptr;
};

TEST_F(OrganizerCommands, SavingTheSettingsLetsAJobWaitingForAModelGoAtOnce) {
  add_job("waiting");
  state_->organizer_wake->notify();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(job_state("waiting"), "pending/0");
  EXPECT_TRUE(fake_.requests().empty());

  fake_.push(ChatCompletionsFake::text_reply({R"({"insufficientEvidence":true})"}));
  save_model("organiser-model");
  EXPECT_EQ(job_state_after("waiting", "pending/0"), "unavailable/0");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(OrganizerCommands, TheOrganiseSkillSwitchPausesAndResumesTheOrganiser) {
  const json off = ok("set_skill_enabled", json{{"name", "system-mod-organize"}, {"enabled", false}});
  EXPECT_EQ(off["name"], "system-mod-organize");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["kind"], "system");
  EXPECT_EQ(state_->db.lock()
                ->query_scalar<std::int64_t>("SELECT enabled FROM system_skill_preferences WHERE name='system-mod-organize'")
                .value(),
            0);

  add_job("paused");
  fake_.push(ChatCompletionsFake::text_reply({R"({"insufficientEvidence":true})"}));
  save_model("organiser-model");  // wakes the organiser, which finds the skill off
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(job_state("paused"), "pending/0");
  EXPECT_TRUE(fake_.requests().empty());

  const json on = ok("set_skill_enabled", json{{"name", "system-mod-organize"}, {"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(job_state_after("paused", "pending/0"), "unavailable/0");
}

struct SwitchRefusal {
  std::string name;
  std::string skill;
  std::string refusal;
};

class SkillSwitchRefusals : public OrganizerCommands, public ::testing::WithParamInterface<SwitchRefusal> {};

// A stored skill that nothing can vouch for keeps its row as it was.
TEST_P(SkillSwitchRefusals, ChangeNothing) {
  ASSERT_TRUE(
      state_->db.lock()->execute("INSERT INTO skills(name,description,location,source,enabled,created_at) VALUES "
                                 "('loose-notes','d','/nowhere/SKILL.md','somewhere',0,'t')"));
  EXPECT_EQ(testing::expect_refusal(*app_, "set_skill_enabled", json{{"name", GetParam().skill}, {"enabled", true}}),
            GetParam().refusal);
  EXPECT_EQ(state_->db.lock()->query_scalar<std::int64_t>("SELECT enabled FROM skills WHERE name='loose-notes'").value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkillSwitchRefusals,
                         ::testing::Values(SwitchRefusal{"UnknownSource", "loose-notes",
                                                         "不能切换来源未知的 Skill 或启用未验证文档"},
                                           SwitchRefusal{"NoSuchSkill", "no-such-skill", "no-such-skill"}),
                         [](const ::testing::TestParamInfo<SwitchRefusal>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::app
