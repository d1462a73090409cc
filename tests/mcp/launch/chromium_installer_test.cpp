#include "mcp/launch/chromium_installer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/platform/unique_fd.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "web/search/script_runtime.hpp"

namespace vlm::mcp {
namespace {

namespace fs = std::filesystem;

struct BrowserCase {
  std::string name;
  std::vector<std::string> args;
  bool installs;
};

class BrowserChoice : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(BrowserChoice, DecidesWhetherTheInstallerRuns) {
  EXPECT_EQ(needs_runtime_chromium(GetParam().args), GetParam().installs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserChoice,
    ::testing::Values(BrowserCase{"SeparateValue", {"--browser", "chromium"}, true},
                      BrowserCase{"JoinedValue", {"--headless", "--browser=chromium"}, true},
                      BrowserCase{"WithCdpEndpoint", {"--browser=chromium", "--cdp-endpoint=http://127.0.0.1:9222"}, false},
                      BrowserCase{
                          "WithExecutablePath", {"--executable-path", "/usr/bin/chromium", "--browser", "chromium"}, false},
                      BrowserCase{"OtherBrowser", {"--browser=msedge"}, false},
                      BrowserCase{"LastBrowserWins", {"--browser=msedge", "--browser", "chromium"}, true},
                      BrowserCase{"CaseMatters", {"--browser=Chromium"}, false},
                      BrowserCase{"BrowserWithoutValue", {"--browser"}, false},
                      BrowserCase{"NoBrowser", {"--headless"}, false}),
    [](const ::testing::TestParamInfo<BrowserCase>& info) { return info.param.name; });

// The archive the local server hands out as the browser download: an empty ZIP file.
const std::string kArchive("PK\x05\x06" + std::string(18, '\0'));

class ChromiumInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::canonical(dir_.path()) / "script-runtime";
    cli_ = runtime_ / web_search::kPlaywrightCliPath;
    fs::create_directories(cli_.parent_path());
    fs::copy_file(fs::path(VLM_FIXTURES_DIR) / "mcp" / "stand-in-installer.cjs", cli_);
  }
  // A handler that waits is released before the server stops, and what it waits on is the
  // fixture's, so that it outlives the server's threads.
  void TearDown() override {
    release_handlers();
    server_.stop();
  }
  void release_handlers() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }

  // The eight proxy variables (the stand-in downloads through HTTP_PROXY) and one that is ours.
  std::vector<std::pair<std::string, std::string>> program_env() const {
    return {{"HTTP_PROXY", server_.base_url()},  {"HTTPS_PROXY", "http://user:secret@proxy.invalid:3128"},
            {"NO_PROXY", "localhost,127.0.0.1"}, {"ALL_PROXY", "socks5://proxy.invalid:1080"},
            {"http_proxy", server_.base_url()},  {"https_proxy", "http://user:secret@proxy.invalid:3128"},
            {"no_proxy", "localhost"},           {"all_proxy", "socks5://proxy.invalid:1080"},
            {"OPENAI_API_KEY", "ours"}};
  }

  nlohmann::json record() const {
    std::ifstream in(cli_.parent_path() / "install.record.json");
    return nlohmann::json::parse(in);
  }

  testing::TempDir dir_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
  testing::HttpFake server_;
  fs::path runtime_;
  fs::path cli_;
};

TEST_F(ChromiumInstaller, DownloadsThroughTheProgramsProxyAndSucceeds) {
  std::mutex asked_mutex;
  std::string asked_for;
  server_.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(asked_mutex);
      asked_for = request.target;
    }
    response.set_content(kArchive, "application/zip");
  });
  server_.start();
  auto installed = run_chromium_installer(runtime_, program_env(), {});
  ASSERT_TRUE(installed) << installed.error().display();
  {
    std::lock_guard lock(asked_mutex);
    EXPECT_TRUE(asked_for.ends_with("/chromium-linux.zip")) << asked_for;
  }
  std::ifstream archive(cli_.parent_path() / "browsers" / "chromium.zip", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(archive), {}), kArchive);

  const auto seen = record();
  EXPECT_EQ(seen["argv"], (nlohmann::json{"install", "--no-shell", "--no-remove", "--no-progress", "chromium"}));
  EXPECT_EQ(seen["env"]["PLAYWRIGHT_DOWNLOAD_CONNECTION_TIMEOUT"], "120000");
  for (const auto& [name, value] : program_env()) {
    if (name == "OPENAI_API_KEY") continue;
    EXPECT_EQ(seen["env"].value(name, ""), value) << name;
  }
  EXPECT_FALSE(seen["env"].contains("OPENAI_API_KEY"));
}

// Without a proxy of the program's own, the installer gets the user's setting as HTTPS_PROXY.
TEST_F(ChromiumInstaller, GetsTheUsersProxySettingWhenTheProgramHasNone) {
  server_.server().Get(
      ".*", [](const httplib::Request&, httplib::Response& response) { response.set_content(kArchive, "application/zip"); });
  server_.start();
  auto installed = run_chromium_installer(
      runtime_, {{"HTTP_PROXY", server_.base_url()}, {"https_proxy", "proxy.lan:3128"}, {"no_proxy", "localhost;.lan"}}, {});
  ASSERT_TRUE(installed) << installed.error().display();
  const auto env = record()["env"];
  EXPECT_EQ(env["https_proxy"], "proxy.lan:3128");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://proxy.lan:3128/");
  EXPECT_EQ(env["no_proxy"], "localhost;.lan");
  EXPECT_EQ(env["NO_PROXY"], "localhost,.lan");
}

TEST_F(ChromiumInstaller, AFailedInstallReportsItsExitCodeAfterItIsReaped) {
  server_.server().Get(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
  server_.start();
  auto installed = run_chromium_installer(runtime_, program_env(), {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            AppError::other("Playwright 自动安装 Chromium 失败（exit code: 3）。请检查网络、磁盘空间和浏览器缓存的写入权限，"
                            "然后重新启动该工具。"));
}

TEST_F(ChromiumInstaller, CancellingEndsTheInstallerAndItsDownload) {
  std::promise<void> request_seen;
  server_.server().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    request_seen.set_value();
    released_.wait();
    response.status = 503;
  });
  server_.start();
  std::stop_source cancel;
  std::promise<Status> outcome;
  std::thread runner([&] { outcome.set_value(run_chromium_installer(runtime_, program_env(), cancel.get_token())); });
  request_seen.get_future().wait();
  cancel.request_stop();
  runner.join();
  release_handlers();
  auto installed = outcome.get_future().get();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), ErrorKind::Cancelled);
  // Reaped before the call returned: the process is no longer there at all.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(record()["pid"].get<int>())));
}

TEST_F(ChromiumInstaller, AnInstallerStillRunningAtTheLimitTimesOut) {
  server_.server().Get(".*", [this](const httplib::Request&, httplib::Response& response) {
    released_.wait();
    response.status = 503;
  });
  server_.start();
  auto installed = run_chromium_installer(runtime_, program_env(), {}, std::chrono::milliseconds(300));
  release_handlers();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), AppError::other("Playwright 自动安装 Chromium 超时，请检查网络后重新启动该工具。"));
}

}  // namespace
}  // namespace vlm::mcp
