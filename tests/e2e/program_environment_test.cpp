// What a program the tests start, and the test process itself, find in their environment: what the
// tests chose, and nothing of the shell they were started from. A developer's shell holds its
// desktop's GDK backend, a company's proxy, a theme, a text scale, a locale, switches of the web
// engine, and the variables a launcher handed its terminal; with any of them a window under test
// is drawn, reached or worded otherwise than on CI, and its test's verdict is another.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_session.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

extern char** environ;

namespace vlm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunWait = 10s;

// The names every program the tests start may hold beside those its start sets: what a program
// needs of the test process to run, and a sanitized run's settings.
const std::set<std::string> kTakenFromTheTestProcess{"PATH",         "TMPDIR",        "G_SLICE",      "G_DEBUG",
                                                     "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// By name, every value it has in `entries` ("NAME=value").
std::multimap<std::string, std::string> by_name(const std::vector<std::string>& entries) {
  std::multimap<std::string, std::string> found;
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    found.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  return found;
}

struct ShellCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> shell;  // what the shell holds
};

void PrintTo(const ShellCase& c, std::ostream* out) { *out << c.name; }

class ProgramEnvironment : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ProgramEnvironment, HoldsWhatItsStartAndItsTestSetAndNothingOfTheShells) {
  vlm::testing::ScopedEnv shell;
  for (const auto& [name, value] : GetParam().shell) shell.set(name, value);
  vlm::testing::TempDir folder;
  std::vector<std::string> env = program_environment(":97", "unix:path=/run/no-bus", folder.path());
  // As a test that is about the language sets it.
  set_variable(env, "LANGUAGE=zh_CN");

  const ProgramRun run = run_to_end({"/usr/bin/env", "-0"}, env, kRunWait);
  ASSERT_EQ(run.status, 0);
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < run.output.size();) {
    const auto end = run.output.find('\0', at);
    entries.push_back(run.output.substr(at, end - at));
    at = end == std::string::npos ? run.output.size() : end + 1;
  }
  const std::map<std::string, std::string> expected{
      {"DISPLAY", ":97"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/no-bus"},
      {"HOME", (folder / "home").string()},
      {"XDG_DATA_HOME", (folder / "data").string()},
      {"XDG_CONFIG_HOME", (folder / "config").string()},
      {"XDG_CACHE_HOME", (folder / "cache").string()},
      {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
      {"LANG", "C.UTF-8"},
      {"LANGUAGE", "zh_CN"},
  };
  const auto found = by_name(entries);
  for (const auto& [name, value] : expected) {
    const auto [first, last] = found.equal_range(name);
    std::vector<std::string> values;
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    EXPECT_EQ(values, std::vector<std::string>{value}) << name;
  }
  for (const auto& [name, value] : found) {
    EXPECT_TRUE(expected.contains(name) || kTakenFromTheTestProcess.contains(name))
        << "the program holds the shell's " << name << "=" << value;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ProgramEnvironment,
    ::testing::Values(
        ShellCase{"OfAWaylandSession",
                  {{"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}},
        ShellCase{
            "WithTheWebEnginesSwitches",
            {{"NO_AT_BRIDGE", "0"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        ShellCase{"BehindAProxy",
                  {{"http_proxy", "http://127.0.0.1:9"},
                   {"https_proxy", "http://127.0.0.1:9"},
                   {"HTTP_PROXY", "http://127.0.0.1:9"},
                   {"no_proxy", ".corp.example"}}},
        ShellCase{"WithADarkThemeAndLargerText",
                  {{"GTK_THEME", "Adwaita:dark"}, {"GDK_DPI_SCALE", "1.5"}, {"GDK_SCALE", "2"}}},
        ShellCase{"InAnotherLocale",
                  {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANGUAGE", "fr"}}},
        ShellCase{"OfATerminalALauncherStarted",
                  {{"DESKTOP_STARTUP_ID", "xterm-launch_TIME1"},
                   {"DESKTOP_AUTOSTART_ID", "10b7c1f3a2d4e5f60917000000004242"},
                   {"XDG_ACTIVATION_TOKEN", "terminal-activation-4242"}}},
        ShellCase{"WithItsUsersOwn", {{"VLM_TEST_CALLERS_OWN", "kept"}, {"GTK_MODULES", "gail:atk-bridge"}}}),
    [](const auto& info) { return info.param.name; });

// The test process took the tests' environment before its first test: a window in it, and the web
// processes that window starts, meet no more of the shell than a program the tests start does.
TEST(TestProcessEnvironment, HoldsOnlyWhatItsTestsChose) {
  const std::set<std::string> chosen{"LANG",           "HOME",           "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                     "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
  std::map<std::string, std::string> held;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    held.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  for (const auto& [name, value] : held) {
    EXPECT_TRUE(chosen.contains(name) || kTakenFromTheTestProcess.contains(name))
        << "the test process holds the shell's " << name << "=" << value;
  }
  EXPECT_EQ(held["LANG"], "C.UTF-8");
}

}  // namespace
}  // namespace vlm::e2e
