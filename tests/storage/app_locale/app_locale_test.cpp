/*
 * Tests how the application language is chosen, stored and reported, against a real database in a
 * temporary folder. The tests plant or read rows of the settings table directly and call the
 * commands in between, so they see both the reply and what was stored. Where the effective
 * language matters, the process environment is replaced first, because it decides the answer when
 * no valid choice is stored. The last group covers the move of the choice from its older row.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "storage/app_locale/app_locale.hpp"
#include "storage/app_locale/locale_commands.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::app_locale {
namespace {

// Each of these can name the user's language. One left set would let the language of the machine
// running the tests into the results.
constexpr std::array<const char*, 4> kLanguageVariables{"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the desktop's language for one test and puts the old environment back afterwards.
class DesktopLanguage {
 public:
  explicit DesktopLanguage(const char* language) {
    for (auto name : kLanguageVariables) {
      // getenv points into the environment, which the calls below change, so the text is copied
      // before the variable is removed.
      const char* old = std::getenv(name);
      // An unset variable is kept as nullopt and not as an empty string, so that the destructor
      // can unset it again instead of leaving it set to nothing.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    if (language) setenv("LANGUAGE", language, 1);
    // C.UTF-8 names no language, so with a null argument the desktop has no preference at all.
    setenv("LANG", "C.UTF-8", 1);
  }
  ~DesktopLanguage() {
    // The environment belongs to the whole process; without this the next test would inherit the
    // language set here.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class AppLocaleDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(tmp_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  // Reads the stored text past the commands under test; nullopt means that there is no row. The
  // guard ends with the function, so the lock is free again for the next call.
  std::optional<std::string> row(std::string_view key) {
    auto guard = db_->lock();
    return guard
        ->query_optional("SELECT value FROM settings WHERE key=?1", {key},
                         [](const db::Row& r) { return r.get<std::string>(0); })
        .value();
  }
  // Writes the text as given, which lets a test plant rows that set_app_locale would refuse. A
  // failed ASSERT here leaves only this helper; the test goes on, already marked as failed.
  void put_row(std::string_view key, std::string_view value) {
    auto guard = db_->lock();
    ASSERT_TRUE(guard->execute("INSERT OR REPLACE INTO settings(key,value) VALUES(?1,?2)", {key, value}));
  }

  // Declared before db_, so the database is closed before its folder is removed.
  vlm::testing::TempDir tmp_;
  std::optional<db::ManagerDb> db_;
};

struct LocaleCase {
  const char* name;
  std::optional<std::string> stored_row;  // text of the "app_locale" row
  const char* desktop;                    // LANGUAGE, or none
  AppLocaleState expected;
};

class ResolvedLocale : public AppLocaleDb, public ::testing::WithParamInterface<LocaleCase> {};

// The fallback order: a stored supported choice, else the desktop's first supported language,
// else English.
TEST_P(ResolvedLocale, FollowsChoiceThenDesktopThenEnglish) {
  DesktopLanguage desktop(GetParam().desktop);
  if (GetParam().stored_row) put_row("app_locale", *GetParam().stored_row);
  EXPECT_EQ(read_app_locale_state(*db_).value(), GetParam().expected);
  // The second reader gives only the effective code and must agree with the full state.
  EXPECT_EQ(read_app_locale_locked(*db_), GetParam().expected.effective_locale);
}

// A desktop code is matched by its language when the region has no set of its own: pt_PT gives
// pt-BR and zh_TW gives zh-CN. A stored row is held to the exact code and must be a JSON string:
// "zh-cn" in lower case, ja without quotes and the number 7 are passed over as if there were no
// row, and the desktop decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedLocale,
    ::testing::Values(LocaleCase{"NoRowFollowsDesktop", std::nullopt, "fr_CA:en_US", {std::nullopt, "fr"}},
                      LocaleCase{"TraditionalChinese", std::nullopt, "zh_TW", {std::nullopt, "zh-CN"}},
                      LocaleCase{"EuropeanPortuguese", std::nullopt, "pt_PT", {std::nullopt, "pt-BR"}},
                      LocaleCase{"UnsupportedDesktop", std::nullopt, "nb_NO", {std::nullopt, "en"}},
                      LocaleCase{"NoDesktopLanguage", std::nullopt, nullptr, {std::nullopt, "en"}},
                      LocaleCase{"StoredChoiceWins", R"("ja")", "de_DE", {"ja", "ja"}},
                      LocaleCase{"StoredNull", "null", "ko_KR", {std::nullopt, "ko"}},
                      LocaleCase{"StoredWrongCase", R"("zh-cn")", "it_IT", {std::nullopt, "it"}},
                      LocaleCase{"StoredNotJson", "ja", "ru_RU", {std::nullopt, "ru"}},
                      LocaleCase{"StoredNumber", "7", "es_ES", {std::nullopt, "es"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppLocaleDb, SetAppLocaleRefusesCodesOutsideTheList) {
  // An earlier choice is in place, so the checks below can tell a refusal that writes nothing from
  // one that clears the row.
  put_row("app_locale", R"("ja")");
  auto reply = set_app_locale(*db_, std::string("zh-cn"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(app_error_to_display_string(reply.error()),
            R"({"key":"locale.unsupported","args":{},"message":"无效输入: 不支持此应用语言，请从语言列表中选择"})");
  EXPECT_EQ(row("app_locale"), R"("ja")");
  // A bare language or a wrong case is refused here too, although the desktop's codes are matched
  // more loosely.
  EXPECT_FALSE(set_mod_organization_locale(*db_, std::string("zh")));
  EXPECT_FALSE(set_app_locale(*db_, std::string("pt-br")));
  EXPECT_EQ(row("app_locale"), R"("ja")");
}

TEST_F(AppLocaleDb, SetAppLocaleStoresAndAnswersTheNewState) {
  DesktopLanguage desktop("de_DE");
  EXPECT_EQ(set_app_locale(*db_, std::string("de")).value(), R"({"locale":"de","effective_locale":"de"})");
  EXPECT_EQ(row("app_locale"), R"("de")");
  EXPECT_EQ(get_app_locale(*db_).value(), R"({"locale":"de","effective_locale":"de"})");

  // A choice that differs from the desktop makes the next step visible: clearing it brings the
  // effective code back from pt-BR to de.
  EXPECT_EQ(set_app_locale(*db_, std::string("pt-BR")).value(), R"({"locale":"pt-BR","effective_locale":"pt-BR"})");
  EXPECT_EQ(set_app_locale(*db_, std::nullopt).value(), R"({"locale":null,"effective_locale":"de"})");
  // Clearing the choice keeps the row and stores a JSON null, which reads as no choice.
  EXPECT_EQ(row("app_locale"), "null");
}

TEST_F(AppLocaleDb, ModOrganizerAliasesShareTheChoice) {
  DesktopLanguage desktop(nullptr);
  // This setter answers a bare null and not the new state, though it writes the same app_locale
  // row.
  EXPECT_EQ(set_mod_organization_locale(*db_, std::string("ko")).value(), "null");
  EXPECT_EQ(row("app_locale"), R"("ko")");
  // The ordered parser keeps the keys as they were sent. The default one sorts them, and the order
  // check at the end would then prove nothing.
  const auto reply = nlohmann::ordered_json::parse(get_mod_organization_locale(*db_).value());
  EXPECT_EQ(reply["locale"], "ko");
  EXPECT_EQ(reply["effective_locale"], "ko");
  ASSERT_EQ(reply["languages"].size(), 10u);
  EXPECT_EQ(reply["languages"][0], nlohmann::ordered_json::parse(R"(["zh-CN","简体中文"])"));
  // The text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string early, hence the extra j in the delimiter.
  EXPECT_EQ(reply["languages"][7], nlohmann::ordered_json::parse(R"j(["pt-BR","Português (Brasil)"])j"));
  EXPECT_EQ(reply["languages"][9], nlohmann::ordered_json::parse(R"(["it","Italiano"])"));
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"locale", "effective_locale", "languages"}));
}

struct MigrationCase {
  const char* name;
  std::optional<std::string> old_row;
  std::optional<std::string> app_locale_before;
  std::optional<std::string> app_locale_after;
};

class MigrateModOrganizationLocale : public AppLocaleDb, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(MigrateModOrganizationLocale, MovesTheOlderRowOnce) {
  if (GetParam().old_row) put_row("mod_organization_locale", *GetParam().old_row);
  if (GetParam().app_locale_before) put_row("app_locale", *GetParam().app_locale_before);
  ASSERT_TRUE(migrate_mod_organization_locale(*db_));
  // The older row goes in each case, also when its value is not taken over, so an unusable value
  // is not looked at again.
  EXPECT_EQ(row("mod_organization_locale"), std::nullopt);
  EXPECT_EQ(row("app_locale"), GetParam().app_locale_after);
  ASSERT_TRUE(migrate_mod_organization_locale(*db_));  // a second run finds nothing to do
  EXPECT_EQ(row("app_locale"), GetParam().app_locale_after);
}

// The older value moves only when it is a supported code in JSON form and app_locale has no row
// yet. With "ko" in the old row and "de" already chosen, "de" stays; "xx" and the unquoted ko
// leave no choice behind.
INSTANTIATE_TEST_SUITE_P(Cases, MigrateModOrganizationLocale,
                         ::testing::Values(MigrationCase{"Moved", R"("ko")", std::nullopt, R"("ko")"},
                                           MigrationCase{"ExistingChoiceWins", R"("ko")", R"("de")", R"("de")"},
                                           MigrationCase{"UnsupportedIsDropped", R"("xx")", std::nullopt, std::nullopt},
                                           MigrationCase{"NotJsonIsDropped", "ko", std::nullopt, std::nullopt},
                                           MigrationCase{"NothingToMove", std::nullopt, R"("fr")", R"("fr")"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::app_locale
