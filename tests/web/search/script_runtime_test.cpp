/*
 * Checks how the script runtime folder is accepted and how child processes are set up from it. A
 * McpRuntime names the folder; preparing it first checks the folder and then the files that the
 * caller needs, and hands back the path. From that path the launcher commands for npx and uvx are
 * built, with their PATH and package mirror. The proxy cases stand apart and only change the
 * environment of a command.
 */
#include "web/search/script_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace vlm::web_search {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them and would fail without a
// word.
void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class ScriptRuntime : public ::testing::Test {
 protected:
  // Only the Playwright file is written. That is enough for prepare_playwright_runtime but not for
  // the web search, a difference the tests below rely on.
  void SetUp() override {
    folder_ = fs::canonical(dir_.path()) / "script-runtime";
    write_file(folder_ / kPlaywrightCliPath, "// cli\n");
  }
  testing::TempDir dir_;
  fs::path folder_;
};

TEST_F(ScriptRuntime, ASecondPreparationReusesTheCheckedFolder) {
  const McpRuntime runtime(folder_);
  auto first = prepare_mcp_runtime(&runtime, prepare_playwright_runtime, {});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, folder_);
  // With the folder moved away a fresh check would fail, so the second success shows that the
  // result is remembered in the McpRuntime object. Use a new object to have a folder checked
  // again.
  fs::rename(folder_, dir_.path() / "moved");
  auto again = ensure_mcp_runtime(runtime);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, folder_);
}

// The search fails on files the fixture never wrote, and Playwright fails once its own file is
// removed. Both must give the same error. The removal comes after the runtime was first used, so
// the file check is made at the time of the call.
TEST_F(ScriptRuntime, AMissingFileIsAnIncompleteRuntimeForEveryCaller) {
  const McpRuntime runtime(folder_);
  auto search = resolve_web_search_runtime(runtime, {});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error(), AppError::other("内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。"));
  fs::remove(folder_ / kPlaywrightCliPath);
  auto playwright = prepare_playwright_runtime(runtime);
  ASSERT_FALSE(playwright);
  EXPECT_EQ(playwright.error(), search.error());
}

// The link's target exists and the folder itself is real, so it is the link in place of the file
// that makes the runtime count as incomplete.
TEST_F(ScriptRuntime, AFileReachedThroughALinkIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere.js";
  write_file(elsewhere, "x");
  fs::remove(folder_ / kPlaywrightCliPath);
  fs::create_symlink(elsewhere, folder_ / kPlaywrightCliPath);
  const McpRuntime runtime(folder_);
  auto prepared = prepare_playwright_runtime(runtime);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), kRuntimeIncompleteText);
}

TEST_F(ScriptRuntime, AMissingOrAbsentRuntimeSaysSo) {
  const McpRuntime missing(dir_.path() / "nothing");
  auto prepared = ensure_mcp_runtime(missing);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), AppError::not_found(std::string(kRuntimeMissingText)));
  // No runtime at all is reported differently from a configured folder that does not exist, though
  // both are not_found errors.
  auto none = prepare_mcp_runtime(nullptr, prepare_playwright_runtime, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::not_found("未配置应用内置的 MCP 启动程序"));
  std::stop_source cancel;
  cancel.request_stop();
  // This runtime is complete, so the stop raised beforehand is the only thing that can make the
  // preparation fail.
  const McpRuntime runtime(folder_);
  EXPECT_EQ(prepare_mcp_runtime(&runtime, prepare_playwright_runtime, cancel.get_token()).error().kind(),
            ErrorKind::Cancelled);
}

// The runtime's bin folder goes before the inherited PATH, so its programs are found first.
TEST_F(ScriptRuntime, LaunchersGetTheRuntimeBinFirstAndTheirMirror) {
  auto npx = prepare_runtime_launcher_command(RuntimeLauncher::Npx, folder_, "/usr/bin:/bin");
  ASSERT_TRUE(npx) << npx.error().display();
  EXPECT_EQ(npx->program, "npx");
  EXPECT_EQ(npx->env,
            (std::vector<std::pair<std::string, std::string>>{{"PATH", (folder_ / "bin").string() + ":/usr/bin:/bin"},
                                                              {"npm_config_registry", std::string(kNpmMirrorRegistryUrl)}}));

  // Without an inherited PATH the value is the bin folder alone, with no trailing colon; an empty
  // PATH entry would mean the current directory.
  auto uvx_on_path = prepare_runtime_launcher_command(RuntimeLauncher::Uvx, folder_, std::nullopt);
  ASSERT_TRUE(uvx_on_path);
  EXPECT_EQ(uvx_on_path->program, "uvx");
  EXPECT_EQ(uvx_on_path->env[0].second, (folder_ / "bin").string());
  EXPECT_EQ(uvx_on_path->env[1].first, "UV_DEFAULT_INDEX");
  EXPECT_TRUE(uvx_on_path->env[1].second.ends_with("/simple"));

  // Once uvx is present in the bin folder, the command names it by full path instead of leaving
  // the lookup to PATH.
  write_file(folder_ / "bin" / "uvx", "#!/bin/sh\n");
  EXPECT_EQ(prepare_runtime_launcher_command(RuntimeLauncher::Uvx, folder_, std::nullopt)->program,
            (folder_ / "bin" / "uvx").string());

  // A colon separates PATH entries, so this folder would be split into "/odd" and "folder". It is
  // refused instead.
  auto refused = prepare_runtime_launcher_command(RuntimeLauncher::Npx, "/odd:folder", "/usr/bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid("内置运行时路径无法加入子进程 PATH"));
}

// The user's own proxy setting, handed on only when the program has none.
struct SystemProxyCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> program_env;
  // The entries expected at the end of the command's environment, in this order; empty when
  // nothing may be added.
  std::vector<std::pair<std::string, std::string>> added;
};

class SystemProxy : public ::testing::TestWithParam<SystemProxyCase> {};

TEST_P(SystemProxy, AddsTheUsersSettingInItsNormalForm) {
  platform::ChildCommand command;
  // The command already has a lower-case https_proxy that is not even an address. It must stay
  // untouched and must not influence the result, as the setting is read from program_env alone.
  command.env = {{"PATH", "/usr/bin"}, {"https_proxy", "kept as copied"}};
  apply_system_proxy(command, GetParam().program_env);
  std::vector<std::pair<std::string, std::string>> expected = {{"PATH", "/usr/bin"}, {"https_proxy", "kept as copied"}};
  expected.insert(expected.end(), GetParam().added.begin(), GetParam().added.end());
  EXPECT_EQ(command.env, expected);
}

// A bare host and port is trimmed and becomes an http address with a closing slash; a host is put
// in lower case, while the user part is kept. An upper-case HTTPS_PROXY or ALL_PROXY in the
// program's environment blocks the addition, and an existing NO_PROXY blocks just the bypass list.
// That list has its semicolons turned into commas and is added only along with a usable proxy, so
// a blank, missing, malformed or socks5 setting adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemProxy,
    ::testing::Values(
        SystemProxyCase{"HostAndPort", {{"https_proxy", " proxy.lan:3128 "}}, {{"HTTPS_PROXY", "http://proxy.lan:3128/"}}},
        SystemProxyCase{"HttpsWithUser",
                        {{"https_proxy", "https://user:pw@Proxy.Lan:8443"}},
                        {{"HTTPS_PROXY", "https://user:pw@proxy.lan:8443/"}}},
        SystemProxyCase{"BypassListBecomesNoProxy",
                        {{"https_proxy", "http://proxy.lan:3128"}, {"no_proxy", "localhost;.lan"}},
                        {{"HTTPS_PROXY", "http://proxy.lan:3128/"}, {"NO_PROXY", "localhost,.lan"}}},
        SystemProxyCase{"ProgramsNoProxyStands",
                        {{"https_proxy", "http://proxy.lan:3128"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}},
                        {{"HTTPS_PROXY", "http://proxy.lan:3128/"}}},
        SystemProxyCase{"ProgramsHttpsProxyStands", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, {}},
        SystemProxyCase{"ProgramsAllProxyStands", {{"ALL_PROXY", "socks5://a:1"}, {"https_proxy", "http://b:2"}}, {}},
        SystemProxyCase{"OtherScheme", {{"https_proxy", "socks5://proxy.lan:1080"}}, {}},
        SystemProxyCase{"Blank", {{"https_proxy", "  "}, {"no_proxy", "a"}}, {}},
        SystemProxyCase{"NotAUrl", {{"https_proxy", "http://[bad"}}, {}},
        SystemProxyCase{"NoSetting", {{"no_proxy", "localhost"}}, {}}),
    [](const ::testing::TestParamInfo<SystemProxyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::web_search
