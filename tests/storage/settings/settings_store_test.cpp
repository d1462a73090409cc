/*
 * Runs the settings functions against the database that SettingsDb supplies and checks both what
 * they return and the raw JSON text they leave in the rows. Tests seed a row or call a writer,
 * then compare the value, the exact error or the row count. Seeding with put_row bypasses the
 * writers, so the readers can be shown text that a writer would refuse. Most functions take the
 * database itself, while reading the onboarding flags needs a connection from a lock the caller
 * already holds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings_db.hpp"
#include "storage/settings/composer_preferences.hpp"
#include "storage/settings/local_mcp_startup.hpp"
#include "storage/settings/onboarding.hpp"
#include "storage/settings/settings_commands.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::settings {
namespace {

using nlohmann::json;
using testing::SettingsDb;

class SingleKeyOperations : public SettingsDb {};

TEST_F(SingleKeyOperations, GetSettingReadsOnlySupportedKeys) {
  // A supported key without a row is a success holding nullopt, not an error.
  EXPECT_EQ(get_setting(db(), "model").value(), std::nullopt);
  put_row("model", R"("m1")");
  EXPECT_EQ(get_setting(db(), "model").value(), json("m1"));
  put_row("conversation.c1.permission_mode", R"("auto_approve")");
  EXPECT_EQ(get_setting(db(), "conversation.c1.permission_mode").value(), json("auto_approve"));

  // The row exists, so this refusal comes from the key itself and not from a missing value.
  put_row("app_locale", R"("de")");
  auto refused = get_setting(db(), "app_locale");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("不支持的设置键"));

  // Unparsable text under a supported key is reported as a Json error and not treated as unset,
  // unlike the composer preferences, which read such text as empty.
  put_row("base_url", "{broken");
  auto broken = get_setting(db(), "base_url");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

TEST_F(SingleKeyOperations, SetSettingWritesOnlyItsOwnRow) {
  ASSERT_TRUE(set_setting(db(), "onboarding_completed", json(true)));
  EXPECT_EQ(row("onboarding_completed"), "true");
  EXPECT_EQ(row_count(), 1);

  // The models list is normalised on the way in: an entry with only an id and the effort "low" is
  // stored with the id copied to display_name and the effort turned into the one-element
  // reasoning_levels.
  ASSERT_TRUE(set_setting(db(), "models", json::parse(R"([{"id":"m1","reasoning_effort":"low"}])")));
  EXPECT_EQ(row("models"), R"([{"display_name":"m1","id":"m1","reasoning_levels":["low"]}])");
  EXPECT_EQ(row_count(), 2);
}

TEST_F(SingleKeyOperations, SetSettingRefusesValuesThatFailOnTheirOwn) {
  // The JSON string "true" is not a boolean, so the type mismatch surfaces as a Json error instead
  // of being coerced.
  auto wrong_type = set_setting(db(), "onboarding_completed", json("true"));
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind(), ErrorKind::Json);

  EXPECT_EQ(set_setting(db(), "permission_mode", json("ask")).error(), AppError::invalid("无效的 permission_mode"));
  EXPECT_EQ(set_setting(db(), "api_key_ref", json("a b")).error(), AppError::invalid("无效的密钥引用"));
  EXPECT_EQ(set_setting(db(), "theme", json("dark")).error(), AppError::invalid("不支持的设置键"));
  // One count after four refusals proves that none of them wrote before failing.
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SingleKeyOperations, ConversationPermissionNeedsAModeTextAndAnExistingConversation) {
  const std::string key = "conversation.c1.permission_mode";
  // The mode is valid here, so the missing conversation is the sole reason for the refusal.
  EXPECT_EQ(set_setting(db(), key, json("auto_approve")).error(), AppError::not_found("会话"));
  // The conversation is still missing, yet the error names the value: type and spelling are
  // checked before the conversation is looked up.
  EXPECT_EQ(set_setting(db(), key, json(1)).error(), AppError::invalid("permission_mode 必须为字符串"));
  EXPECT_EQ(set_setting(db(), key, json("Auto_approve")).error(), AppError::invalid("无效的 permission_mode"));
  EXPECT_EQ(row_count(), 0);

  // The same key and value as in the first refusal now succeed; only the conversation has been
  // added.
  add_conversation("c1");
  ASSERT_TRUE(set_setting(db(), key, json("auto_approve")));
  EXPECT_EQ(row(key), R"("auto_approve")");
}

class ComposerPreferencesDb : public SettingsDb {};

TEST_F(ComposerPreferencesDb, NothingSavedReadsAsThreeNulls) {
  EXPECT_EQ(get_composer_preferences(db()).value(), R"({"model":null,"reasoning_effort":null,"permission_mode":null})");
}

TEST_F(ComposerPreferencesDb, SavesAllThreeKeysInOrder) {
  // Saving empty preferences still writes a row with explicit nulls, so the fields keep their
  // place and order in the text.
  ASSERT_EQ(set_composer_preferences(db(), ComposerPreferences{}).value(), "null");
  EXPECT_EQ(row("composer_preferences"), R"({"model":null,"reasoning_effort":null,"permission_mode":null})");
  EXPECT_EQ(read_composer_preferences(db()).value(), ComposerPreferences{});

  ASSERT_TRUE(save_composer_preferences(db(), ComposerPreferences{std::nullopt, std::nullopt, "auto_approve"}));
  EXPECT_EQ(row("composer_preferences"), R"({"model":null,"reasoning_effort":null,"permission_mode":"auto_approve"})");

  // The effort enum is stored as lower-case text, Xhigh as "xhigh", and must come back as an equal
  // struct.
  const ComposerPreferences full{"gpt-x", ReasoningEffort::Xhigh, "full_trust"};
  ASSERT_TRUE(save_composer_preferences(db(), full));
  EXPECT_EQ(read_composer_preferences(db()).value(), full);
  EXPECT_EQ(get_composer_preferences(db()).value(),
            R"({"model":"gpt-x","reasoning_effort":"xhigh","permission_mode":"full_trust"})");
}

TEST_F(ComposerPreferencesDb, RefusesBadModelsAndModesWithoutWriting) {
  // 257 characters is one more than is_valid_identifier_text accepts.
  EXPECT_EQ(save_composer_preferences(db(), {std::string(257, 'm'), std::nullopt, std::nullopt}).error(),
            AppError::invalid("无效的模型名称"));
  EXPECT_EQ(save_composer_preferences(db(), {" m", std::nullopt, std::nullopt}).error(),
            AppError::invalid("无效的模型名称"));
  // Empty text differs from an absent model: nullopt is saved as null, while "" is refused.
  EXPECT_EQ(save_composer_preferences(db(), {"", std::nullopt, std::nullopt}).error(), AppError::invalid("无效的模型名称"));
  EXPECT_EQ(save_composer_preferences(db(), {"m", std::nullopt, "ask"}).error(),
            AppError::invalid("无效的 permission_mode"));
  EXPECT_EQ(row_count(), 0);
}

// Raw row text paired with what reading it must give; an expected value of {} means that all three
// fields are absent.
struct StoredPreferences {
  std::string name;
  std::string text;
  ComposerPreferences expected;
};

class ComposerPreferencesStored : public SettingsDb, public ::testing::WithParamInterface<StoredPreferences> {};

TEST_P(ComposerPreferencesStored, ReadBackLeniently) {
  put_row("composer_preferences", GetParam().text);
  EXPECT_EQ(read_composer_preferences(db()).value(), GetParam().expected);
}

// Damage is handled at two levels. Text that does not fit the structure (not JSON, an unknown
// field, an unknown effort, a fourth array element) loses everything, while a well-formed but
// invalid model or mode loses only that field. Arrays are read by position, so ["m","low"] gives
// model and effort, and an effort may also be an object whose key names it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ComposerPreferencesStored,
    ::testing::Values(
        StoredPreferences{"NotJson", "not json", {}},
        StoredPreferences{"UnknownFieldDropsEverything", R"({"model":"m","extra":1})", {}},
        StoredPreferences{"UpperCaseEffortDropsEverything", R"({"reasoning_effort":"HIGH"})", {}},
        StoredPreferences{"UnknownModeDropsOnlyTheMode",
                          R"({"model":"m","reasoning_effort":"low","permission_mode":"ask"})",
                          {"m", ReasoningEffort::Low, std::nullopt}},
        StoredPreferences{"PaddedModelDropsOnlyTheModel",
                          R"({"model":" m","permission_mode":"full_trust"})",
                          {std::nullopt, std::nullopt, "full_trust"}},
        StoredPreferences{
            "EffortAsObject", R"({"reasoning_effort":{"max":null}})", {std::nullopt, ReasoningEffort::Max, std::nullopt}},
        StoredPreferences{"ArrayOfModelAndEffort", R"(["m","low"])", {"m", ReasoningEffort::Low, std::nullopt}},
        StoredPreferences{"ArrayTooLong", R"(["m","low","auto_approve","x"])", {}},
        StoredPreferences{"EmptyObject", "{}", {}}),
    [](const ::testing::TestParamInfo<StoredPreferences>& info) { return info.param.name; });

TEST(ReadPreferencesArgument, RefusesUndeclaredKeys) {
  EXPECT_TRUE(read_preferences_argument(json::parse(R"({"model":"m"})")));
  // An argument is read strictly: the extra key that silently empties a stored row is an error
  // here.
  auto refused = read_preferences_argument(json::parse(R"({"model":"m","theme":1})"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("unknown field `theme`"), std::string::npos);
}

class Onboarding : public SettingsDb {
 protected:
  // The lock is held until return, so callers must not hold it themselves. A failed read records a
  // test failure and yields default flags, letting the test go on.
  OnboardingFlags flags() {
    auto guard = db().lock();
    auto read = read_onboarding_flags(guard.conn());
    EXPECT_TRUE(read) << read.error().display();
    return read.value_or(OnboardingFlags{});
  }
  void add_game() {
    auto guard = db().lock();
    ASSERT_TRUE(
        guard->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
                       "VALUES('g1','Game','game','/games/g1','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z')"));
  }
};

TEST_F(Onboarding, FreshDatabaseIsAFirstRun) { EXPECT_EQ(flags(), (OnboardingFlags{false, true, false})); }

// Starting twice must leave one row. In the flags, the middle one drops once a game exists, while
// the last keeps reporting the started guide.
TEST_F(Onboarding, StartedGuideWithAGameResumes) {
  ASSERT_EQ(start_onboarding(db()).value(), "null");
  ASSERT_TRUE(start_onboarding(db()));
  EXPECT_EQ(row("onboarding_in_progress"), "true");
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(flags(), (OnboardingFlags{false, true, true}));
  add_game();
  EXPECT_EQ(flags(), (OnboardingFlags{false, false, true}));
}

TEST_F(Onboarding, CompletedOverridesEverythingAndCanBeUndone) {
  ASSERT_TRUE(start_onboarding(db()));
  ASSERT_EQ(set_onboarding_completed(db(), true).value(), "null");
  EXPECT_EQ(flags(), (OnboardingFlags{true, false, false}));
  // Completion hides the in-progress row without deleting it, which is why undoing completion
  // brings the started state back.
  EXPECT_EQ(row("onboarding_in_progress"), "true");
  ASSERT_TRUE(set_onboarding_completed(db(), false));
  EXPECT_EQ(row("onboarding_completed"), "false");
  EXPECT_EQ(flags(), (OnboardingFlags{false, true, true}));
}

TEST_F(Onboarding, ACompletedRowThatIsNotABooleanFailsTheQuery) {
  // This is valid JSON of the wrong type, so the failure comes from conversion to a boolean, not
  // from parsing.
  put_row("onboarding_completed", R"("yes")");
  auto guard = db().lock();
  auto read = read_onboarding_flags(guard.conn());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Json);
}

class LocalMcpStartup : public SettingsDb {};

TEST_F(LocalMcpStartup, SetReadAndClear) {
  EXPECT_EQ(read_local_mcp_startup_preference(db()).value(), std::nullopt);
  ASSERT_TRUE(set_local_mcp_startup_preference(db()));
  // Setting the preference again must succeed, and clearing it must make it read like one that was
  // never set.
  ASSERT_TRUE(set_local_mcp_startup_preference(db()));
  EXPECT_EQ(read_local_mcp_startup_preference(db()).value(), "true");
  EXPECT_EQ(row("mcp.local_server.startup_requested"), "true");
  ASSERT_TRUE(clear_local_mcp_startup_preference(db()));
  EXPECT_EQ(read_local_mcp_startup_preference(db()).value(), std::nullopt);
}

}  // namespace
}  // namespace vlm::settings
