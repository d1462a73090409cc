// Start-up as a user meets it: a first start in an empty home folder, the settings and language
// commands called from the page over the real command channel, and a start that fails.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/desktop_session.hpp"
#include "fakes/file_modes.hpp"
#include "fakes/temp_dir.hpp"

namespace vlm::e2e {
namespace {

namespace fs = std::filesystem;
using vlm::testing::UsualUmask;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kSchemaVersion = 24;

// The answer is {"ok": value} when the page's promise resolves and {"error": reason} when it
// rejects, so a refused command comes back as JSON to compare. An exception means that the
// WebDriver request itself failed. The default `args` is an empty object, which sends a command
// with no arguments at all.
json invoke(DesktopSession& session, const std::string& command, const json& args = json::object()) {
  return session.invoke(command, args);
}

// Takes the value of the first "NAME=value" entry: "XDG_DATA_HOME=/t/data" gives "/t/data". The
// '=' belongs to the prefix, so a longer name that starts with `name` does not match. An absent
// variable gives an empty path, and anything appended to that is a relative path.
fs::path environment_path(const std::vector<std::string>& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : env)
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

// The day as the daily log's file name spells it. It is taken in UTC because the local date
// differs from the UTC one for some hours of the day in other time zones.
std::string utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// Stays -1 when the file is missing, is not a database or cannot be queried. The read-only open
// matters: it does not create a missing file, which would then answer version 0.
int user_version(const fs::path& db) {
  sqlite3* handle = nullptr;
  int version = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      version = sqlite3_column_int(stmt, 0);
    // Finalizing comes before the close, which refuses while a statement is open. A statement that
    // was never prepared is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
  }
  // Called after a failed open too, since SQLite usually hands out a handle even then.
  sqlite3_close(handle);
  return version;
}

// The permission bits of the entry at `path` itself (a link is not followed) in octal, as in
// "0700"; "none" when nothing is there.
std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char text[8];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a folder's
  // st_mode of 040700 prints as "0700". The longest result, "7777", fits the buffer with its
  // terminator.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

TEST(Startup, AFirstStartInAnEmptyHomeCreatesEverythingAndReportsAFirstRun) {
  // The program inherits the test process's umask when it is forked, so this has to stand before
  // the session.
  UsualUmask umask;
  // The constructor returns once the page has loaded and its command channel is there, so the
  // first command needs no wait of its own.
  DesktopSession session;
  const fs::path app_folder = environment_path(session.environment(), "XDG_DATA_HOME") / "com.marrowick.vlm";
  const fs::path cache = environment_path(session.environment(), "XDG_CACHE_HOME");

  const json bootstrap = invoke(session, "get_bootstrap_state");
  // The whole object is compared, so an added or missing field fails as well as a wrong one, and
  // nullptr demands a field that is present and null. The data root is expected with its links
  // resolved; fs::canonical throws when the folder was not made. The outer parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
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
  // A manager.db that is missing or unreadable gives -1, so this checks that the file is there
  // too.
  EXPECT_EQ(user_version(app_folder / "manager.db"), kSchemaVersion);
  EXPECT_TRUE(fs::is_regular_file(app_folder / "logs" / ("manager.log." + utc_today())));

  // The private folder and the web view's folders are the user's alone, the secrets' files too.
  EXPECT_EQ(mode_of(app_folder / "private"), "0700");
  EXPECT_EQ(mode_of(app_folder / "private" / "webview"), "0700");
  EXPECT_EQ(mode_of(cache / "com.marrowick.vlm" / "webview"), "0700");
  EXPECT_EQ(mode_of(app_folder / "private" / ".env"), "0600");
  EXPECT_EQ(mode_of(app_folder / "private" / "credentials.json"), "0600");
}

TEST(Startup, SettingsAndLanguageCommandsAnswerThePage) {
  DesktopSession session;

  const json settings = invoke(session, "get_settings");
  // Fatal on purpose: reading an absent key of a const json object, as the next step would, is
  // undefined.
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  json changed = settings["ok"];
  changed["model"] = "page-model";
  // The settings are sent back as they were read, but without `models`; the save must be accepted
  // without that key.
  changed.erase("models");
  EXPECT_EQ(invoke(session, "set_settings", {{"settings", changed}}), (json{{"ok", nullptr}}));
  // Here operator[] works on a temporary that is not const: if the answer holds no "ok", it
  // inserts null, and the comparison fails.
  EXPECT_EQ(invoke(session, "get_settings")["ok"]["model"], "page-model");

  // A refused value answers the error object; the stored settings stay.
  json bad = changed;
  bad["base_url"] = "ftp://example.invalid/v1";
  const json refused = invoke(session, "set_settings", {{"settings", bad}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(refused["error"].is_object());
  // The error object of the refused locale further down shows the same count: key, args and
  // message.
  EXPECT_EQ(refused["error"].size(), 3u);
  EXPECT_EQ(invoke(session, "get_settings")["ok"]["model"], "page-model");

  // An argument that is missing or of the wrong type answers a plain string, whereas a refused
  // value answers an object. Both kinds of bad argument are tried in this test, here and with the
  // locale 5.
  EXPECT_EQ(
      invoke(session, "set_settings"),
      (json{{"error",
             "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"}}));

  EXPECT_EQ(invoke(session, "set_app_locale", {{"locale", "ja"}}),
            (json{{"ok", {{"locale", "ja"}, {"effective_locale", "ja"}}}}));
  EXPECT_EQ(invoke(session, "get_app_locale"), (json{{"ok", {{"locale", "ja"}, {"effective_locale", "ja"}}}}));
  // The message is Chinese although the locale was set to "ja" just before.
  EXPECT_EQ(invoke(session, "set_app_locale", {{"locale", "xx"}}),
            (json{{"error",
                   {{"key", "locale.unsupported"},
                    {"args", json::object()},
                    {"message", "无效输入: 不支持此应用语言，请从语言列表中选择"}}}}));
  EXPECT_EQ(invoke(session, "get_app_locale")["ok"]["locale"], "ja");
  EXPECT_EQ(
      invoke(session, "set_app_locale", {{"locale", 5}}),
      (json{{"error", "invalid args `locale` for command `set_app_locale`: invalid type: integer `5`, expected a string"}}));
  // Command names are case-sensitive: one capital letter makes the name unknown.
  EXPECT_EQ(invoke(session, "Get_settings"), (json{{"error", "Command Get_settings not found"}}));
}

TEST(Startup, AStartNarrowsThePrivateFoldersThatOthersCouldReach) {
  UsualUmask umask;
  // Declared before the session and so destroyed after it, when the program has ended and no
  // longer uses these folders.
  vlm::testing::TempDir home;
  const fs::path data = home / "data";
  const fs::path cache = home / "cache";
  const fs::path app_folder = data / "com.marrowick.vlm";
  // As an earlier build or another program left them; what lies inside keeps its own mode.
  const std::pair<fs::path, fs::perms> folders[] = {
      {app_folder / "private", fs::perms(0755)},
      {app_folder / "private" / "webview", fs::perms(0755)},
      {cache / "com.marrowick.vlm" / "webview", fs::perms(0775)},
  };
  for (const auto& [folder, mode] : folders) {
    fs::create_directories(folder);
    // Set explicitly because a umask takes bits from the mode of a new folder: under 022, a wanted
    // 0775 would become 0755. The entry for `private` comes before the one inside it, and creating
    // the inner folder leaves the outer mode alone.
    fs::permissions(folder, mode);
  }
  vlm::testing::write_file(app_folder / "private" / "webview" / "kept", "page data");
  fs::permissions(app_folder / "private" / "webview" / "kept", fs::perms(0644));

  DesktopSession session(
      SessionOptions{.environment = {"XDG_DATA_HOME=" + data.string(), "XDG_CACHE_HOME=" + cache.string()}});
  // Private folders that exist already do not make this a later start.
  EXPECT_EQ(invoke(session, "get_bootstrap_state")["ok"]["isFirstRun"], true);
  for (const auto& [folder, mode] : folders) EXPECT_EQ(mode_of(folder), "0700") << folder;
  // The narrowing stops at the folders themselves; the mode and content of a file inside them are
  // untouched.
  EXPECT_EQ(mode_of(app_folder / "private" / "webview" / "kept"), "0644");
  EXPECT_EQ(vlm::testing::read_file(app_folder / "private" / "webview" / "kept"), "page data");
}

TEST(Startup, AFirstStartMakesTheApplicationFolderItsParentsAndItsCacheFolderTheUsersAlone) {
  UsualUmask umask;
  vlm::testing::TempDir home;
  // The user's data folder is not there yet, nor the folder above it.
  const fs::path data = home / "new" / "share";
  const fs::path cache = home / "cache";
  // Only the user's cache folder is made beforehand. The application's folder within it is left
  // for the program to make, so the test can tell a created folder from one it found.
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms(0755));

  DesktopSession session(
      SessionOptions{.environment = {"XDG_DATA_HOME=" + data.string(), "XDG_CACHE_HOME=" + cache.string()}});
  const json bootstrap = invoke(session, "get_bootstrap_state");
  EXPECT_EQ(bootstrap["ok"]["isFirstRun"], true);
  // The fixed application folder is the data root of a first start.
  EXPECT_EQ(bootstrap["ok"]["dataRoot"], fs::canonical(data / "com.marrowick.vlm").string());
  // Covers each level the program had to create, the missing parents included. A folder made with
  // the ordinary mode 0777 under a umask of 022 would show "0755" here.
  for (const fs::path& folder : {home / "new", data, data / "com.marrowick.vlm", cache / "com.marrowick.vlm"})
    EXPECT_EQ(mode_of(folder), "0700") << folder;
  // The user's own cache folder stays as it was.
  EXPECT_EQ(mode_of(cache), "0755");
}

// The counterpart of the two tests above: an application folder found at 0755 keeps its mode,
// whereas `private` and the web view's folders are 0700 in every case.
TEST(Startup, AStartLeavesTheModeOfAnApplicationFolderAndCacheFolderThatAreThere) {
  UsualUmask umask;
  vlm::testing::TempDir home;
  const fs::path data = home / "data";
  const fs::path cache = home / "cache";
  const fs::path app_folder = data / "com.marrowick.vlm";
  for (const fs::path& folder : {app_folder, cache / "com.marrowick.vlm"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  vlm::testing::write_file(app_folder / "notes.txt", "the user's");
  fs::permissions(app_folder / "notes.txt", fs::perms(0644));

  DesktopSession session(
      SessionOptions{.environment = {"XDG_DATA_HOME=" + data.string(), "XDG_CACHE_HOME=" + cache.string()}});
  // An application folder that holds only a file of the user's still counts as a first run.
  EXPECT_EQ(invoke(session, "get_bootstrap_state")["ok"]["isFirstRun"], true);
  EXPECT_EQ(mode_of(app_folder), "0755");
  EXPECT_EQ(mode_of(cache / "com.marrowick.vlm"), "0755");
  EXPECT_EQ(mode_of(app_folder / "notes.txt"), "0644");
  // What the program made in them is the user's alone.
  EXPECT_EQ(mode_of(app_folder / "private"), "0700");
  EXPECT_EQ(mode_of(cache / "com.marrowick.vlm" / "webview"), "0700");
}

// A fresh folder on the machine's memory file system, removed with what it holds.
class MemoryFolder {
 public:
  MemoryFolder() {
    // A writable array, because mkdtemp replaces the X's in place. If it fails, path_ stays empty,
    // which the test has to check before using the folder.
    char name[] = "/dev/shm/vlm-e2e-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~MemoryFolder() {
    std::error_code ec;
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the process from a destructor. The check for empty skips a folder that was never made.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Not copyable: the first of two owners to go would remove the folder under the other.
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Compares device numbers, following links. A failed stat also answers false, so false proves
// different file systems only when both paths exist.
bool same_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Every line of the program's daily log files in `logs` that holds `needle`.
std::vector<std::string> log_lines_with(const fs::path& logs, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  // A folder that is not there yet sets `ec` and gives an empty range, so callers may poll before
  // the program has made its logs folder.
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    if (!entry.path().filename().string().starts_with("manager.log.")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Waits until the log holds `count` lines with `needle` (its writer is a thread of its own).
std::vector<std::string> wait_for_log_lines(const fs::path& logs, const std::string& needle, std::size_t count) {
  // On a timeout the lines found so far are returned, and a last read may find more than `count`,
  // so callers check the size themselves.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto lines = log_lines_with(logs, needle);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    lines = log_lines_with(logs, needle);
  }
  return lines;
}

TEST(Startup, AnEarlierBuildsWebDataThatCouldNotMoveIsInTheLogOnEveryStart) {
  vlm::testing::TempDir home;
  MemoryFolder elsewhere;
  ASSERT_FALSE(elsewhere.path().empty());
  // A rename fails with EXDEV only between file systems. When the temporary folder lies on the
  // memory file system too, the move would succeed and there would be nothing to test.
  if (same_file_system(home.path(), elsewhere.path())) GTEST_SKIP() << "no second file system for the move to cross";
  // The fixed application folder lies on another disk behind a link, so the earlier build's
  // folder in the user's data folder cannot be renamed into it.
  const fs::path data = home / "data";
  const fs::path legacy = data / "velmora";
  vlm::testing::write_file(legacy / "localstorage" / "choices", "dark");
  fs::create_directory_symlink(elsewhere.path(), data / "com.marrowick.vlm");
  const fs::path logs = elsewhere.path() / "logs";
  const std::string stays = "the web view's data of an earlier version stays where it was";

  DesktopSession session(SessionOptions{.environment = {"XDG_DATA_HOME=" + data.string()}});
  EXPECT_TRUE(invoke(session, "get_bootstrap_state").contains("ok"));
  const auto first = wait_for_log_lines(logs, stays, 1);
  // Fatal, because the checks after it index into the lines.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("WARN velmora_lib::shell: " + stays + " reason="), std::string::npos) << first[0];
  // The system's reason, in the words of the program's locale.
  EXPECT_NE(first[0].find(legacy.string() + " -> " + (elsewhere.path() / "private" / "webview").string() + ": " +
                          error_text(EXDEV, session.environment())),
            std::string::npos)
      << first[0];

  // The next start: still behind, now beside the folder this start has used.
  session.restart();
  EXPECT_TRUE(invoke(session, "get_bootstrap_state").contains("ok"));
  // Both starts write to the same logs folder, so the first start's line is still there and two
  // lines mean one for each start.
  const auto both = wait_for_log_lines(logs, stays, 2);
  ASSERT_EQ(both.size(), 2u);
  // The reason differs from the first start's: `private/webview` exists by now, so the refusal
  // comes from the existing target rather than from the rename.
  EXPECT_NE(both[1].find(legacy.string() + " -> " + (elsewhere.path() / "private" / "webview").string() +
                         ": the target exists, the earlier data is not merged into it"),
            std::string::npos)
      << both[1];
  EXPECT_EQ(vlm::testing::read_file(legacy / "localstorage" / "choices"), "dark");
}

struct BrokenStart {
  std::string name;
  // Called before the program starts, with a path that does not exist yet and whose parent is
  // missing too, so each case creates all that it needs.
  std::function<void(const fs::path& app_folder)> prepare;
  std::string error;  // the error's display text
};

TEST(Startup, AFailingStepEndsTheProgramWithItsErrorOnStandardError) {
  XvfbDisplay display(isolated_environment());
  std::vector<BrokenStart> cases = {
      {"corrupt storage-location.db",
       [](const fs::path& p) {
         fs::create_directories(p / "private");
         // Bytes without SQLite's header are refused as no database. An empty file would not do,
         // as SQLite takes it for a new database.
         std::ofstream(p / "private" / "storage-location.db") << std::string(4096, 'x');
       },
       "数据库错误: file is not a database"},
      {"data folder is a file",
       [](const fs::path& p) {
         // Only the parent is made, which leaves the application folder's own name free for a
         // file.
         fs::create_directories(p.parent_path());
         std::ofstream(p) << "not a folder";
       },
       "IO 错误: "},
      // The private folder and the web view's folders are plain folders of the user's alone.
      {"private is a link",
       [](const fs::path& p) {
         // The link leads to a real folder, so the redirection is the only thing wrong.
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::create_directories(p);
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p / "private");
       },
       "凭据目录必须是未重定向的普通目录"},
      {"private is a file",
       [](const fs::path& p) {
         fs::create_directories(p);
         std::ofstream(p / "private") << "not a folder";
       },
       "凭据目录必须是未重定向的普通目录"},
      {"the web view's data folder is a link",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::create_directories(p / "private");
         // `private` itself gets the mode the program wants, so the refusal can only come from the
         // link inside it.
         fs::permissions(p / "private", fs::perms(0700));
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p / "private" / "webview");
       },
       "凭据目录必须是未重定向的普通目录"},
  };
  // Only the superuser can give a folder to another account.
  if (::geteuid() == 0) {
    cases.push_back({"private belongs to another user",
                     [](const fs::path& p) {
                       fs::create_directories(p / "private");
                       fs::permissions(p / "private", fs::perms(0700));
                       // In a lambda, ASSERT leaves only the lambda: a failed chown is recorded,
                       // but the case still goes on to start the program.
                       ASSERT_EQ(::chown((p / "private").c_str(), 65534, 65534), 0);
                     },
                     "凭据目录必须是未重定向的普通目录"});
  } else {
    std::cout << "not the superuser: a private folder of another user is not tried\n";
  }
  for (const auto& c : cases) {
    // A fresh home for each case. At the end of a round the program goes first, then its bus, then
    // this folder, in the reverse order of their declaration.
    vlm::testing::TempDir home;
    const fs::path app_folder = home / "data" / "com.marrowick.vlm";
    c.prepare(app_folder);
    std::vector<std::string> env = isolated_environment();
    for (const std::string& entry : window_environment()) set_variable(env, entry);
    for (const std::string& entry : {"DISPLAY=" + display.display(), "HOME=" + home.path().string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + home.path().string()})
      set_variable(env, entry);
    const fs::path stderr_file = home / "stderr.txt";
    // A session bus of its own, stopped with the case: without one, the desktop libraries start a
    // shared one that outlives the test. Its socket lies in the tests' temporary folder.
    const SessionBus bus(env);
    // Added only now because the address is known once the bus has started; the program must find
    // it in its environment.
    set_variable(env, "DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    // ChildProcess can redirect standard output but not standard error, so a shell does it: "$0"
    // is the program and "$1" the file. With exec the program takes over the shell's process, so
    // the status waited for is its own.
    ChildProcess program({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", VLM_VELMORA_PATH, stderr_file.string()}, env);
    EXPECT_NE(program.wait_for_exit(30s), 0) << c.name;
    const std::string err = vlm::testing::read_file(stderr_file);
    const std::string expected_start = "Failed to setup app: " + c.error;
    // Only the beginning is compared, which lets a case such as "IO 错误: " leave the system's
    // wording after it open. Output shorter than the expected text is compared whole and fails.
    EXPECT_EQ(err.substr(0, expected_start.size()), expected_start) << c.name << ": " << err;
    EXPECT_TRUE(err.ends_with('\n')) << c.name;
  }
}

}  // namespace
}  // namespace vlm::e2e
