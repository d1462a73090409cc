// Start-up as a user meets it: a first start in an empty home folder, the settings and language
// commands called from the page over the real command channel, and a start that fails.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kSchemaVersion = 24;

json invoke(DesktopSession& session, const std::string& command, const json& args = json::object()) {
  return session.invoke(command, args);
}

fs::path environment_path(const std::vector<std::string>& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : env)
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

std::string utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

int user_version(const fs::path& db) {
  sqlite3* handle = nullptr;
  int version = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return version;
}

TEST(Startup, AFirstStartInAnEmptyHomeCreatesEverythingAndReportsAFirstRun) {
  DesktopSession session;
  const fs::path app_folder = environment_path(session.environment(), "XDG_DATA_HOME") / "com.marrowick.vlm";

  const json bootstrap = invoke(session, "get_bootstrap_state");
  EXPECT_EQ(bootstrap, (json{{"ok",
                              {{"dataRoot", fs::canonical(app_folder).string()},
                               {"storageMigrationError", nullptr},
                               {"recoveredTransactions", json::array()},
                               {"recoveryError", nullptr},
                               {"onboardingCompleted", false},
                               {"isFirstRun", true},
                               {"resumeOnboarding", false}}}}));

  EXPECT_TRUE(fs::is_regular_file(app_folder / "private" / "storage-location.db"));
  EXPECT_TRUE(fs::is_regular_file(app_folder / "private" / ".env"));
  EXPECT_TRUE(fs::is_regular_file(app_folder / "private" / "credentials.json"));
  for (const char* folder : {"downloads", "Mods", "downloads/incoming", "downloads/Playwright", "staging", "backups",
                             "trash", "plugins", "skills", "logs"})
    EXPECT_TRUE(fs::is_directory(app_folder / folder)) << folder;
  EXPECT_EQ(user_version(app_folder / "manager.db"), kSchemaVersion);
  EXPECT_TRUE(fs::is_regular_file(app_folder / "logs" / ("manager.log." + utc_today())));
}

TEST(Startup, SettingsAndLanguageCommandsAnswerThePage) {
  DesktopSession session;

  const json settings = invoke(session, "get_settings");
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  json changed = settings["ok"];
  changed["model"] = "page-model";
  changed.erase("models");
  EXPECT_EQ(invoke(session, "set_settings", {{"settings", changed}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(session, "get_settings")["ok"]["model"], "page-model");

  // A refused value answers the error object; the stored settings stay.
  json bad = changed;
  bad["base_url"] = "ftp://example.invalid/v1";
  const json refused = invoke(session, "set_settings", {{"settings", bad}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(refused["error"].is_object());
  EXPECT_EQ(refused["error"].size(), 3u);
  EXPECT_EQ(invoke(session, "get_settings")["ok"]["model"], "page-model");

  EXPECT_EQ(invoke(session, "set_settings"),
            (json{{"error",
                   "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"}}));

  EXPECT_EQ(invoke(session, "set_app_locale", {{"locale", "ja"}}),
            (json{{"ok", {{"locale", "ja"}, {"effective_locale", "ja"}}}}));
  EXPECT_EQ(invoke(session, "get_app_locale"), (json{{"ok", {{"locale", "ja"}, {"effective_locale", "ja"}}}}));
  EXPECT_EQ(invoke(session, "set_app_locale", {{"locale", "xx"}}),
            (json{{"error",
                   {{"key", "locale.unsupported"},
                    {"args", json::object()},
                    {"message", "无效输入: 不支持此应用语言，请从语言列表中选择"}}}}));
  EXPECT_EQ(invoke(session, "get_app_locale")["ok"]["locale"], "ja");
  EXPECT_EQ(invoke(session, "set_app_locale", {{"locale", 5}}),
            (json{{"error", "invalid args `locale` for command `set_app_locale`: invalid type: integer `5`, expected a string"}}));
  EXPECT_EQ(invoke(session, "Get_settings"), (json{{"error", "Command Get_settings not found"}}));
}

struct BrokenStart {
  std::string name;
  std::function<void(const fs::path& app_folder)> prepare;
  std::string error;  // the error's display text
};

TEST(Startup, AFailingStepEndsTheProgramWithItsErrorOnStandardError) {
  XvfbDisplay display(isolated_environment());
  const BrokenStart cases[] = {
      {"corrupt storage-location.db",
       [](const fs::path& p) {
         fs::create_directories(p / "private");
         std::ofstream(p / "private" / "storage-location.db") << std::string(4096, 'x');
       },
       "数据库错误: file is not a database"},
      {"data folder is a file",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         std::ofstream(p) << "not a folder";
       },
       "IO 错误: "},
  };
  for (const auto& c : cases) {
    vlm::testing::TempDir home;
    const fs::path app_folder = home / "data" / "com.marrowick.vlm";
    c.prepare(app_folder);
    std::vector<std::string> env = isolated_environment();
    std::ranges::copy(window_environment(), std::back_inserter(env));
    for (const std::string& entry : {"DISPLAY=" + display.display(), "HOME=" + home.path().string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_RUNTIME_DIR=" + home.path().string()})
      env.push_back(entry);
    const fs::path stderr_file = home / "stderr.txt";
    // A session bus of its own that ends with the program: without one, the desktop libraries
    // start a shared one that outlives the test.
    ChildProcess program({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", "exec \"$0\" 2>\"$1\"",
                          VLM_VELMORA_PATH, stderr_file.string()},
                         env);
    EXPECT_NE(program.wait_for_exit(30s), 0) << c.name;
    const std::string err = vlm::testing::read_file(stderr_file);
    const std::string expected_start = "Failed to setup app: " + c.error;
    EXPECT_EQ(err.substr(0, expected_start.size()), expected_start) << c.name << ": " << err;
    EXPECT_TRUE(err.ends_with('\n')) << c.name;
  }
}

}  // namespace
}  // namespace vlm::e2e
