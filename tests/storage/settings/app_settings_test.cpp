/*
 * Drives the app settings through a real database and through the plain parsing and validation
 * functions. The database tests save or plant rows, load them again and compare the loaded values,
 * the exact JSON reply and the raw row text, so that a change in any of these forms shows up. The
 * remaining tests feed JSON text straight to the readers and to the validator and need no
 * database. Reading completes and checks the form of the input, while the validator judges the
 * values, so its cases must first get through the reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings_db.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/settings_commands.hpp"
#include "storage/settings/settings_store.hpp"

namespace vlm::settings {
namespace {

using testing::SettingsDb;

// Written out by hand because replies are compared as text: a changed key order or an omitted null
// fails the comparison even where the JSON means the same.
std::string default_reply() {
  return R"({"base_url":")" + default_model_base_url() +
         R"(","model":"","models":[],"permission_mode":"request_approval","api_key_ref":null,"onboarding_completed":false})";
}

// Takes only text that parses. Values are not judged here: a permission_mode of "ask" gets through
// and is refused later by validation.
AppSettings settings_from(std::string_view text) { return read_app_settings_text(text).value(); }

// The display string of an AppError is itself JSON, which lets a test check its key, args and
// message apart.
nlohmann::json error_object(const AppError& error) { return nlohmann::json::parse(app_error_to_display_string(error)); }

class AppSettingsDb : public SettingsDb {};

TEST_F(AppSettingsDb, FreshDatabaseGivesTheDefaults) {
  auto loaded = load_app_settings(db());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->model, "");
  EXPECT_TRUE(loaded->models.empty());
  EXPECT_EQ(loaded->permission_mode, "request_approval");
  EXPECT_EQ(loaded->api_key_ref, std::nullopt);
  EXPECT_FALSE(loaded->onboarding_completed);
  EXPECT_TRUE(default_model_base_url().starts_with("https://"));
  EXPECT_TRUE(default_model_base_url().ends_with("/v1"));
  EXPECT_EQ(*loaded, default_app_settings());
  EXPECT_EQ(get_settings(db()).value(), default_reply());
  // Counted after both reads, so it shows that the defaults are filled in while loading and are
  // not written back as rows.
  EXPECT_EQ(row_count(), 0);
}

TEST_F(AppSettingsDb, InvalidPermissionModeAnswersTheErrorObjectAndWritesNothing) {
  auto settings = default_app_settings();
  // A valid change beside the invalid mode: the row count of zero below then proves that the good
  // part of a refused save is not kept either.
  settings.model = "gpt-x";
  settings.permission_mode = "ask";
  auto reply = set_settings(db(), settings);
  ASSERT_FALSE(reply);
  const auto object = error_object(reply.error());
  EXPECT_EQ(object["key"], "error.invalid");
  EXPECT_EQ(object["args"]["detail"], "无效的 permission_mode");
  EXPECT_EQ(object["message"], "无效输入: 无效的 permission_mode");
  EXPECT_EQ(row_count(), 0);
}

// Each entry shows one rule of completion. The blank name of m1 becomes its id; m2 has an effort
// but no levels, so the effort becomes its one level; m3 gives an empty list, which wins over its
// effort; m4 has a level in object form, stored as the plain name "xhigh".
TEST_F(AppSettingsDb, SavedSettingsComeBackWithEntriesCompleted) {
  const auto sent = settings_from(R"({"base_url":"http://127.0.0.1:11434/v1","model":"m2","models":[
      {"id":"m1","display_name":"   ","context_budget":{"tokens":128000}},
      {"id":"m2","display_name":"Model Two","reasoning_effort":"high"},
      {"id":"m3","reasoning_levels":[],"reasoning_effort":"high"},
      {"id":"m4","reasoning_levels":["low",{"xhigh":null}]}],
      "permission_mode":"full_trust","onboarding_completed":true})");
  ASSERT_EQ(set_settings(db(), sent).value(), "null");

  EXPECT_EQ(row("base_url"), R"("http://127.0.0.1:11434/v1")");
  EXPECT_EQ(row("model"), R"("m2")");
  // context_budget and reasoning_effort are accepted on input but do not reach the row, and the
  // members of an entry are stored in alphabetical order.
  EXPECT_EQ(row("models"), R"([{"display_name":"m1","id":"m1","reasoning_levels":[]},)"
                           R"({"display_name":"Model Two","id":"m2","reasoning_levels":["high"]},)"
                           R"({"display_name":"m3","id":"m3","reasoning_levels":[]},)"
                           R"({"display_name":"m4","id":"m4","reasoning_levels":["low","xhigh"]}])");
  EXPECT_EQ(row("permission_mode"), R"("full_trust")");
  // An unset reference is stored as a JSON null, so the row exists even without a key.
  EXPECT_EQ(row("api_key_ref"), "null");
  EXPECT_EQ(row("onboarding_completed"), "true");

  EXPECT_EQ(get_settings(db()).value(),
            R"({"base_url":"http://127.0.0.1:11434/v1","model":"m2","models":)" + *row("models") +
                R"(,"permission_mode":"full_trust","api_key_ref":null,"onboarding_completed":true})");
}

// The second row is not JSON and the third ends in the name of a real setting, so loading has to
// pick its rows by exact key and must not parse the others.
TEST_F(AppSettingsDb, OtherKeysOfTheTableDoNotDisturbLoading) {
  put_row("app_locale", R"("de")");
  put_row("composer_preferences", "{not json");
  put_row("conversation.c1.permission_mode", R"("auto_approve")");
  put_row("model", R"("m")");
  auto loaded = load_app_settings(db());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->model, "m");
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The text goes into the row as it stands and need not be JSON.
struct DamagedRow {
  std::string name;
  std::string key;
  std::string text;
};

// The base already derives from Test, so only the parameter interface is added, not TestWithParam.
class DamagedSettingsRow : public AppSettingsDb, public ::testing::WithParamInterface<DamagedRow> {};

// A damaged row is reported, by name, and a valid save of the settings mends it.
TEST_P(DamagedSettingsRow, IsReportedAndRepairedBySaving) {
  put_row(GetParam().key, GetParam().text);
  auto loaded = load_app_settings(db());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Json);
  EXPECT_NE(loaded.error().text().find("`" + GetParam().key + "`"), std::string::npos) << loaded.error().text();
  EXPECT_FALSE(get_settings(db()));

  // The damaged row is still in place here, so saving must not depend on a successful load.
  ASSERT_TRUE(set_settings(db(), default_app_settings()));
  EXPECT_EQ(get_settings(db()).value(), default_reply());
}

// Two rows, "yes" and the empty text, are not JSON at all; the other three parse but have the
// wrong type or an undeclared field. Both sorts must give the same kind of error.
INSTANTIATE_TEST_SUITE_P(Rows, DamagedSettingsRow,
                         ::testing::Values(DamagedRow{"ModelNull", "model", "null"},
                                           DamagedRow{"OnboardingCompletedNotJson", "onboarding_completed", "yes"},
                                           DamagedRow{"ModelWithUnknownField", "models", R"([{"id":"a","extra":1}])"},
                                           DamagedRow{"PermissionModeNumber", "permission_mode", "7"},
                                           DamagedRow{"BaseUrlEmptyText", "base_url", ""}),
                         [](const ::testing::TestParamInfo<DamagedRow>& info) { return info.param.name; });

TEST_F(AppSettingsDb, ADamagedRowIsAlsoMendedBySavingThatKeyAlone) {
  put_row("onboarding_completed", "yes");
  ASSERT_FALSE(load_app_settings(db()));
  ASSERT_TRUE(set_onboarding_completed(db(), true));
  EXPECT_TRUE(load_app_settings(db()).value().onboarding_completed);
}

// Unlike a damaged row, "ask" is a well-formed JSON string, so it passes parsing and fails with
// the validator's Invalid error instead of a Json one.
TEST_F(AppSettingsDb, AStoredRowThatFailsTheChecksFailsTheLoadWithTheCheck) {
  put_row("permission_mode", R"("ask")");
  auto loaded = load_app_settings(db());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), AppError::invalid("无效的 permission_mode"));
}

TEST_F(AppSettingsDb, ApiKeyReferenceCountsOnlyWhenRegistered) {
  auto settings = default_app_settings();
  settings.api_key_ref = "model.api_key";
  ASSERT_TRUE(update_app_settings(db(), settings));
  EXPECT_EQ(row("api_key_ref"), R"("model.api_key")");
  // The reference was saved, yet loading hides it until a secret is stored under that name.
  EXPECT_EQ(load_app_settings(db()).value().api_key_ref, std::nullopt);
  EXPECT_EQ(row("api_key_ref"), R"("model.api_key")");  // the row itself is left alone

  // The front end stores the key under the reference first; only the name reaches the settings.
  auto store = credentials::open_credential_store(std::filesystem::canonical(tmp_.path()), std::nullopt).value();
  credentials::SecretService secrets(db(), store);
  ASSERT_TRUE(credentials::set_secret(secrets, {"model.api_key", "sk-secret-value"}));
  // No settings were saved in between: storing the secret alone makes the same row count.
  EXPECT_EQ(load_app_settings(db()).value().api_key_ref, "model.api_key");
  auto guard = db().lock();
  EXPECT_EQ(guard->query_scalar<std::int64_t>("SELECT COUNT(*) FROM settings WHERE value LIKE '%sk-secret%'").value(), 0);
}

TEST(ReadAppSettingsText, RefusesUndeclaredKeysAndBadEntries) {
  auto extra = read_app_settings_text(R"({"model":"m","theme":"dark"})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind(), ErrorKind::Json);
  EXPECT_NE(extra.error().text().find("unknown field `theme`"), std::string::npos) << extra.error().text();

  auto no_id = read_app_settings_text(R"({"models":[{"display_name":"x"}]})");
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().text().find("missing field `id`"), std::string::npos) << no_id.error().text();

  auto entry_extra = read_app_settings_text(R"({"models":[{"id":"x","budget":1}]})");
  ASSERT_FALSE(entry_extra);
  EXPECT_NE(entry_extra.error().text().find("unknown field `budget`"), std::string::npos);

  // null is refused for model, yet for api_key_ref it means unset, the same as leaving the key
  // out.
  EXPECT_FALSE(read_app_settings_text(R"({"model":null})"));
  // Level names are case-sensitive, and an unknown one fails the whole text instead of being
  // dropped.
  EXPECT_FALSE(read_app_settings_text(R"({"models":[{"id":"x","reasoning_levels":["HIGH"]}]})"));
  EXPECT_EQ(read_app_settings_text(R"({"api_key_ref":null})").value(), default_app_settings());
  EXPECT_EQ(read_app_settings_text("{}").value(), default_app_settings());
}

TEST(ReadSettingsArgument, ReadsTheSameFormFromTheCommandPayload) {
  auto settings = read_settings_argument(nlohmann::json::parse(R"({"models":[{"id":"m1"}]})"));
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->models.size(), 1u);
  // The missing name and levels are completed while reading, before anything is saved.
  EXPECT_EQ(settings->models[0], (AgentModelSettings{"m1", "m1", {}}));
  EXPECT_FALSE(read_settings_argument(nlohmann::json::parse(R"({"extra":1})")));
}

struct ValidationCase {
  std::string name;
  std::string settings;  // AppSettings JSON
  std::string expected;  // "<ok>" or the Invalid text
};

class ValidateSettingValue : public ::testing::TestWithParam<ValidationCase> {};

// Comparing the whole error, not just success, is what lets cases with two faults pin the order of
// the checks.
TEST_P(ValidateSettingValue, ReturnsTheFirstFailedCheck) {
  auto status = validate_setting_value(settings_from(GetParam().settings));
  if (GetParam().expected == "<ok>") {
    EXPECT_TRUE(status) << status.error().display();
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), AppError::invalid(GetParam().expected));
  }
}

// 256 characters is the longest model name accepted, so these two stand on either side of the
// limit.
const std::string k257(257, 'm');
const std::string k256(256, 'm');

// KeyRef128 adds 8 characters to 120 and so also covers the dot, hyphen and underscore. U+0085
// takes two bytes in UTF-8, so a check for single bytes below 0x20 would miss it. A name with a
// leading blank is refused, not trimmed, whereas an entirely blank one has already been replaced
// by the id during reading. UrlCheckedFirst has two faults and expects the one from base_url.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateSettingValue,
    ::testing::Values(
        ValidationCase{"Defaults", "{}", "<ok>"},
        ValidationCase{"NoUrl", R"({"base_url":"api.example.com"})", "无效的模型 base_url"},
        ValidationCase{"UrlWithCredentials", R"({"base_url":"https://u:p@example.com/v1"})",
                       "base_url 仅支持无认证信息的 HTTP(S) 地址"},
        ValidationCase{"Model256", R"({"model":")" + k256 + R"("})", "<ok>"},
        ValidationCase{"Model257", R"({"model":")" + k257 + R"("})", "无效的模型名称"},
        ValidationCase{"ModelControl", R"({"model":"a\u0007"})", "无效的模型名称"},
        ValidationCase{"ModelC1Control", R"({"model":"a\u0085"})", "无效的模型名称"},
        ValidationCase{"SameIds", R"({"models":[{"id":"a"},{"id":"a"}]})", "模型列表含有重复 ID 或无效配置"},
        ValidationCase{"IdsDifferingInCase", R"({"models":[{"id":"a"},{"id":"A"}]})", "<ok>"},
        ValidationCase{"NameWithLeadingBlank", R"({"models":[{"id":"a","display_name":" Alpha"}]})",
                       "模型列表含有重复 ID 或无效配置"},
        ValidationCase{"IdWithTrailingBlank", R"({"models":[{"id":"a "}]})", "模型列表含有重复 ID 或无效配置"},
        ValidationCase{"RepeatedLevel", R"({"models":[{"id":"a","reasoning_levels":["low","high","low"]}]})",
                       "模型配置含有重复的思考等级"},
        ValidationCase{"LevelInTwoEntries",
                       R"({"models":[{"id":"a","reasoning_levels":["low"]},{"id":"b","reasoning_levels":["low"]}]})",
                       "<ok>"},
        // The whole list is checked for ids before any entry's levels.
        ValidationCase{"IdsBeforeLevels", R"({"models":[{"id":"a","reasoning_levels":["low","low"]},{"id":"a"}]})",
                       "模型列表含有重复 ID 或无效配置"},
        ValidationCase{"AskMode", R"({"permission_mode":"ask"})", "无效的 permission_mode"},
        ValidationCase{"EmptyKeyRef", R"({"api_key_ref":""})", "无效的密钥引用"},
        ValidationCase{"KeyRefWithBlank", R"({"api_key_ref":"model key"})", "无效的密钥引用"},
        ValidationCase{"KeyRef128", R"({"api_key_ref":")" + std::string(120, 'k') + R"(.a-b_c.d"})", "<ok>"},
        ValidationCase{"UrlCheckedFirst", R"({"base_url":"x","permission_mode":"ask"})", "无效的模型 base_url"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::settings
