// The self-update against a real HTTPS release server on 127.0.0.1 with packages signed by
// Debian's minisign, staged in an anonymous file and handed at exit to a stand-in installer that
// reports its arguments, the package's digest and the modes of the file and its folder.
#include "app/app_updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/async_runtime.hpp"
#include "app/exit_work.hpp"
#include "app/run.hpp"
#include "command_answers.hpp"
#include "core/util/digest.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/minisign_signer.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scoped_log.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/update_server_fake.hpp"
#include "test_app_shell.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestApp;
using vlm::testing::MinisignSigner;
using vlm::testing::UpdateServerFake;

// Bounds both the wait for the installer's first output and the wait for an update status, so an
// installer that never starts shows as a failed expectation instead of a hung test.
constexpr std::chrono::seconds kWait{30};
// 24 bytes of archive header followed by 70000 times 'p', 70024 bytes in all. Every signature here
// except the malformed one is made over exactly these bytes, and the server hands them out unless
// a test serves others.
const std::string kPackage = "!<arch>\ndebian-binary   " + std::string(70000, 'p');

// Everything the stand-in installer wrote into its report pipe, once it closed it; empty when no
// installer wrote within 30 seconds.
std::string read_report(const fs::path& fifo) {
  // O_NONBLOCK lets the open succeed while no installer has the pipe open yet. A blocking open
  // would wait for a writer without any limit, and the timeout below would never be reached.
  platform::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  // Tells "no writer yet" from "writer finished": a read returns 0 in both cases, and only after
  // some bytes have arrived does it mean the end of the report.
  bool writer_seen = false;
  for (;;) {
    pollfd entry{fd.get(), POLLIN, 0};
    // Up to the first bytes the wait is at most 30 * 1000 ms; after them it has no limit, because
    // the installer is known to run and closing its end wakes the poll. A timeout returns the
    // still empty text.
    if (::poll(&entry, 1, writer_seen ? -1 : static_cast<int>(kWait.count() * 1000)) <= 0) return text;
    char buffer[4096];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      writer_seen = true;
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 && writer_seen) {
      return text;
    }
  }
}

// The key that signs the releases of these tests.
MinisignSigner& release_signer() {
  // Built on first use and shared by the whole process, so the public key in a test's
  // configuration and the signatures in its manifests belong to the same key pair.
  static MinisignSigner instance;
  return instance;
}

class AppUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    release_signer();  // its key folder lives in the real temporary folder, beyond this test
    // Made canonical because a later test compares this path with the package's folder as the
    // installer reports it, and path comparison is textual: a symbolic link in one of the two
    // would make them differ.
    tmp_ = fs::canonical(dir_.path()) / "tmp";
    fs::create_directories(tmp_);
    // Points temporary files at a folder that starts empty, so whatever temporary_entries finds
    // there was left by the code under test.
    env_.set("TMPDIR", tmp_.string());
    app_ = std::make_unique<TestApp>(dir_ / "app");
    // The version each offered release is measured against: 1.3.0 is newer, v1.1.9 is older.
    app_->mutable_context().config.version = "1.2.0";
    runtime_ = std::make_shared<AsyncRuntime>(2);
    app_->state().manage(CommandRuntime{runtime_});
    // The stand-in installer: writes its arguments, the package's SHA-256 and the modes of the
    // package and its folder into the report pipe.
    report_ = fs::canonical(dir_.path()) / "report";
    // The pipe has to exist before the installer runs; otherwise the script's redirection would
    // create a regular file of that name.
    ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0);
    installer_ = fs::canonical(dir_.path()) / "installer.sh";
    // The empty loop leaves the last argument, the package path, in `last`. The braces put all
    // commands behind one redirection, so the pipe is opened and closed once and the reader sees
    // the end only after the last line. The output is one line per argument, then the digest
    // without the file name that sha256sum appends, then the two modes in octal.
    vlm::testing::write_file(
        installer_,
        "#!/bin/sh\nfor last; do :; done\n{ printf '%s\\n' \"$@\"; sha256sum \"$last\" | cut -d' ' -f1; "
        "stat -c %a \"$last\"; stat -c %a \"$(dirname \"$last\")\"; } > '" +
            report_.string() + "'\n");
    fs::permissions(installer_, fs::perms::owner_all);
    // Makes the build a "deb" one, matching the "-deb" platform key in the manifests, and names
    // the script with one fixed argument as the install command.
    set_test_updater_build(UpdaterBuild{"deb", {{installer_.string(), "--from-velmora"}}});
    server_.serve_package(kPackage);
  }
  void TearDown() override {
    // Comes before the shutdown, which waits for the check task: a test that stopped early with
    // the package still held would otherwise leave that task waiting on the server.
    server_.release_package();
    runtime_->shutdown();
    // The override is set without naming an application, so it would carry over into later tests
    // if it stayed.
    set_test_updater_build(std::nullopt);
    // exit_with raises the program's stop as the real exit request does.
    util::reset_program_stop();
  }

  // Replaces the whole plugin configuration, leaving the updater section as its only entry. Tests
  // call it before register_updater.
  void configure(const json& updater) { app_->mutable_context().config.plugins_json = json{{"updater", updater}}.dump(); }
  void configure_server() { configure({{"pubkey", signer().public_key_base64()}, {"endpoints", {server_.manifest_url()}}}); }
  // Only the entry for the running platform is usable. The Windows entry is a decoy whose address
  // and signature cannot work, so choosing the wrong platform ends in an error rather than passing
  // unnoticed.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return json{{"version", version},
                {"notes", "notes"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms",
                 {{running_platform() + "-deb", {{"url", url}, {"signature", signature}}},
                  {"windows-x86_64-nsis", {{"url", "https://example.invalid/x.exe"}, {"signature", "x"}}}}}}
        .dump();
  }
  // Signs kPackage whatever the server is set to serve, so a test that serves other bytes gets a
  // signature that does not match them.
  std::string signed_manifest(const std::string& version) {
    return manifest(version, server_.package_url(), signer().sign(kPackage));
  }
  static MinisignSigner& signer() { return release_signer(); }

  // The window asks to exit with `code`, then the run ends, as the shell reports both.
  void exit_with(int code) {
    // The same flag goes to both events. Only the exit request carries the code, so what depends
    // on the code is decided there and has to last until the Exit event.
    bool install_on_exit = true;
    const ExitServices services = exit_services();
    handle_run_event(install_on_exit, *app_, shell::RunEvent{shell::RunEventKind::ExitRequested, code}, services);
    handle_run_event(install_on_exit, *app_, shell::RunEvent{shell::RunEventKind::Exit}, services);
  }

  json status() { return testing::expect_answer(*app_, "get_app_update_status", json::object()); }
  json check() { return testing::expect_answer(*app_, "check_app_update", json::object()); }
  // The state exists only once register_updater has run; before that try_state gives null and this
  // must not be called.
  AppUpdaterState& state() { return *app_->try_state<AppUpdaterState>(); }
  // Returns at the first status outside `passing`. With {"checking"} it may stop at "downloading";
  // a test that wants the final outcome of an offered release has to pass both.
  AppUpdateStatus wait_until_not(std::initializer_list<std::string_view> passing) {
    return wait_for_update_status(
        state(), [&](const AppUpdateStatus& s) { return std::ranges::find(passing, s.status) == passing.end(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  }
  // The entries of the temporary folder (the anonymous staged file never shows).
  std::vector<std::string> temporary_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // Declared first and so destroyed last: the application, the pipe and the script all live inside
  // this folder.
  vlm::testing::TempDir dir_;
  vlm::testing::ScopedEnv env_;
  fs::path tmp_;
  fs::path report_;
  fs::path installer_;
  UpdateServerFake server_;
  std::unique_ptr<TestApp> app_;
  std::shared_ptr<AsyncRuntime> runtime_;
};

struct UnsupportedCase {
  std::string name;
  std::function<json(const std::string& pubkey, const std::string& endpoint)> updater;  // null: no section
  // Empty stands for a build that was not installed from a package.
  std::string installer_kind;
  std::string message;
};
void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

// AppUpdater already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class UnsupportedBuild : public AppUpdater, public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedBuild, ReportsItsFixedTextAndNeverChecks) {
  const auto& c = GetParam();
  if (c.updater) {
    configure(c.updater(signer().public_key_base64(), server_.manifest_url()));
  } else {
    app_->mutable_context().config.plugins_json = "{}";
  }
  // Replaces the "deb" build from SetUp, and has to do so before register_updater looks at it.
  set_test_updater_build(UpdaterBuild{c.installer_kind, {{installer_.string()}}});
  register_updater(*app_);
  const json expected = {{"status", "unsupported"}, {"message", c.message}};
  EXPECT_EQ(status(), expected);
  EXPECT_EQ(check(), expected);
  // Asked a second time because the state is final: a check neither leaves it nor, as the request
  // count shows, reaches the server.
  EXPECT_EQ(check(), expected);
  EXPECT_EQ(server_.manifest_requests(), 0);
}

json with_key(const std::string& pubkey, const std::string& endpoint) {
  return {{"pubkey", pubkey}, {"endpoints", {endpoint}}};
}

// Three causes give three texts. A missing section, a blank key or an empty endpoint list counts
// as not configured; an installer kind other than "deb" is refused even with a complete
// configuration; a key that is present but cannot be read has its own text. The blank key includes
// U+3000, the ideographic space, so trimming ASCII whitespace alone would not recognise it.
INSTANTIATE_TEST_SUITE_P(
    Builds, UnsupportedBuild,
    ::testing::Values(
        UnsupportedCase{"NoUpdaterSection", nullptr, "deb", "此版本未配置签名更新。"},
        UnsupportedCase{"BlankPublicKey",
                        [](const std::string&, const std::string& endpoint) { return with_key(" \t\u3000", endpoint); },
                        "deb", "此版本未配置签名更新。"},
        UnsupportedCase{"EmptyEndpointList",
                        [](const std::string& key, const std::string&) {
                          // The empty list is spelled json::array() because empty braces would
                          // give null here.
                          return json{{"pubkey", key}, {"endpoints", json::array()}};
                        },
                        "deb", "此版本未配置签名更新。"},
        UnsupportedCase{"UnpackagedBuild", with_key, "", "此安装方式不支持自动更新。"},
        UnsupportedCase{"RpmBuild", with_key, "rpm", "此安装方式不支持自动更新。"},
        UnsupportedCase{"AppImageBuild", with_key, "appimage", "此安装方式不支持自动更新。"},
        UnsupportedCase{"WindowsKindOnLinux", with_key, "nsis", "此安装方式不支持自动更新。"},
        UnsupportedCase{"UnreadablePublicKey",
                        [](const std::string&, const std::string& endpoint) { return with_key("bm90IGEga2V5", endpoint); },
                        "deb", "此版本的更新配置不可用。"}),
    [](const auto& info) { return info.param.name; });

// The updater section that the build settings (release manifest address, signing key) give the
// program: with both the start-up check reaches the release server, without either the build says
// it has no signed updates and asks nothing.
struct BuildSettingsCase {
  std::string name;
  bool names_manifest;
  bool names_key;
};
void PrintTo(const BuildSettingsCase& c, std::ostream* os) { *os << c.name; }

class BuildSettings : public AppUpdater, public ::testing::WithParamInterface<BuildSettingsCase> {};

TEST_P(BuildSettings, DecideWhetherThePackagedBuildChecks) {
  const auto& c = GetParam();
  // Without a manifest the server answers 204, so a build that does check ends in "upToDate"
  // without any download.
  server_.serve_manifest(std::nullopt);
  // A setting the build lacks is passed as an empty string, not left out.
  app_->mutable_context().config.plugins_json = updater_plugins_json(c.names_manifest ? server_.manifest_url() : "",
                                                                     c.names_key ? signer().public_key_base64() : "");
  register_updater(*app_);
  if (c.names_manifest && c.names_key) {
    EXPECT_EQ(wait_until_not({"checking"}).status, "upToDate");
    EXPECT_EQ(server_.manifest_requests(), 1);
  } else {
    EXPECT_EQ(status(), json({{"status", "unsupported"}, {"message", "此版本未配置签名更新。"}}));
    EXPECT_EQ(server_.manifest_requests(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, BuildSettings,
                         ::testing::Values(BuildSettingsCase{"ManifestAndKey", true, true},
                                           BuildSettingsCase{"NoManifestAddress", false, true},
                                           BuildSettingsCase{"NoSigningKey", true, false},
                                           BuildSettingsCase{"Neither", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AppUpdater, ANewerReleaseIsCheckedDownloadedThenReadyAndNeverCheckedTwice) {
  server_.serve_manifest(std::nullopt);  // 204: nothing new at start-up
  configure_server();
  register_updater(*app_);
  EXPECT_EQ(wait_until_not({"checking"}).status, "upToDate");

  server_.serve_manifest(signed_manifest("v1.3.0"));
  // Held before the check starts; otherwise the small package could arrive before the test has
  // read the "downloading" status.
  server_.hold_package();
  EXPECT_EQ(check(), json({{"status", "checking"}}));
  ASSERT_TRUE(server_.wait_for_package_requests(1));
  const json downloading = {{"status", "downloading"}, {"version", "1.3.0"}};
  EXPECT_EQ(status(), downloading);
  EXPECT_EQ(check(), downloading);
  server_.release_package();

  EXPECT_EQ(wait_until_not({"downloading"}).status, "ready");
  const json ready = {{"status", "ready"}, {"version", "1.3.0"}};
  EXPECT_EQ(status(), ready);
  EXPECT_EQ(check(), ready);
  // One request from start-up and one from the first check. The checks made during "downloading"
  // and "ready" only returned the current status.
  EXPECT_EQ(server_.manifest_requests(), 2);
  EXPECT_EQ(server_.package_requests(), 1);
  // Staged in an anonymous file: nothing shows in the temporary folder.
  EXPECT_TRUE(temporary_entries().empty());
}

struct BadPackageCase {
  std::string name;
  // A function rather than a string, so that signing happens when the test runs and not when the
  // cases are listed.
  std::function<std::string()> signature;
  std::string served;
};
void PrintTo(const BadPackageCase& c, std::ostream* os) { *os << c.name; }

class BadPackage : public AppUpdater, public ::testing::WithParamInterface<BadPackageCase> {};

// The manifest offers a newer version, so the download does start and the failure can only come
// from the signature or the bytes. All cases give the same message, and nothing is left to take at
// exit.
TEST_P(BadPackage, EndsInTheDownloadErrorWithNothingStaged) {
  server_.serve_manifest(manifest("1.3.0", server_.package_url(), GetParam().signature()));
  server_.serve_package(GetParam().served);
  configure_server();
  register_updater(*app_);
  wait_until_not({"checking", "downloading"});
  EXPECT_EQ(status(), json({{"status", "error"}, {"message", "无法下载或验证应用更新，请稍后重试。"}}));
  EXPECT_FALSE(take_staged_update(*app_, true).has_value());
  EXPECT_TRUE(temporary_entries().empty());
}

// Changes one bit and keeps the length, so a size comparison could not notice it. For kPackage the
// middle is 70024 / 2 = 35012, inside the run of 'p', and 0x70 ^ 0x20 = 0x50 turns that byte into
// 'P'. `at` must lie inside the string.
std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Packages, BadPackage,
                         ::testing::Values(BadPackageCase{"OneFlippedByte", [] { return release_signer().sign(kPackage); },
                                                          flipped(kPackage, kPackage.size() / 2)},
                                           BadPackageCase{"AnotherKeysSignature",
                                                          [] {
                                                            // A well-formed signature over the right bytes, made
                                                            // with a different key: only the comparison with the
                                                            // configured public key can reject it.
                                                            MinisignSigner other;
                                                            return other.sign(kPackage);
                                                          },
                                                          kPackage},
                                           BadPackageCase{"SignatureNotBase64", [] { return std::string("%%%"); },
                                                          kPackage}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AppUpdater, AnEqualOrOlderReleaseOrNoContentIsUpToDate) {
  configure_server();
  for (const std::optional<std::string> version :
       {std::optional<std::string>("1.2.0"), std::optional<std::string>("v1.1.9"),
        std::optional<std::string>("1.2.0+other.build"), std::optional<std::string>()}) {
    server_.serve_manifest(version ? std::optional(signed_manifest(*version)) : std::nullopt);
    // The first round has no updater state yet and uses the start-up check; the later rounds ask
    // again, which also shows that "upToDate" does not block further checks.
    if (app_->try_state<AppUpdaterState>() == nullptr) {
      register_updater(*app_);
    } else {
      // The status is already "checking" when this answer comes back, so the wait below cannot
      // mistake the previous round's "upToDate" for this round's result.
      EXPECT_EQ(check(), json({{"status", "checking"}}));
    }
    EXPECT_EQ(wait_until_not({"checking"}).status, "upToDate") << version.value_or("204");
  }
  EXPECT_EQ(server_.package_requests(), 0);
}

TEST_F(AppUpdater, AnUnreachableServerEndsInTheCheckError) {
  // Nothing is expected to listen on port 1, so the manifest request itself fails and gives the
  // check text, not the download text.
  configure({{"pubkey", signer().public_key_base64()}, {"endpoints", {"https://127.0.0.1:1/latest.json"}}});
  register_updater(*app_);
  wait_until_not({"checking"});
  EXPECT_EQ(status(), json({{"status", "error"}, {"message", "无法检查应用更新，请稍后重试。"}}));
}

TEST_F(AppUpdater, APlainHttpEndpointIsRefused) {
  configure(
      {{"pubkey", signer().public_key_base64()}, {"endpoints", {"http://127.0.0.1:" + std::to_string(1) + "/latest.json"}}});
  register_updater(*app_);
  EXPECT_EQ(wait_until_not({"checking"}).status, "error");
}

TEST_F(AppUpdater, ExitWithCodeZeroHandsTheVerifiedPackageToTheInstaller) {
  server_.serve_manifest(signed_manifest("1.3.0"));
  configure_server();
  register_updater(*app_);
  ASSERT_EQ(wait_until_not({"checking", "downloading"}).status, "ready");

  exit_with(0);

  const std::string report = read_report(report_);
  std::vector<std::string> lines;
  // Each line ends at its newline, and the loop stops once the text is used up, so a trailing
  // newline adds no empty entry: "a\nb\n" gives two lines.
  for (std::size_t at = 0; at < report.size();) {
    const auto end = report.find('\n', at);
    lines.push_back(report.substr(at, end - at));
    at = end == std::string::npos ? report.size() : end + 1;
  }
  // Two arguments, the digest and two modes make five.
  ASSERT_EQ(lines.size(), 5u) << report;
  EXPECT_EQ(lines[0], "--from-velmora");
  const fs::path package = lines[1];
  // The package lies in a folder of its own directly under the temporary folder, hence two steps
  // up. The modes below show that both are open to the owner alone.
  EXPECT_EQ(package.parent_path().parent_path(), tmp_);
  EXPECT_EQ(lines[2], util::sha256_hex_of_reader_range(kPackage));
  EXPECT_EQ(lines[3], "600");
  EXPECT_EQ(lines[4], "700");
  // Taken: the commands read idle from here on.
  EXPECT_EQ(status(), json({{"status", "idle"}}));
}

TEST_F(AppUpdater, ExitWithAnotherCodeInstallsNothingAndLeavesNoFile) {
  server_.serve_manifest(signed_manifest("1.3.0"));
  configure_server();
  register_updater(*app_);
  ASSERT_EQ(wait_until_not({"checking", "downloading"}).status, "ready");

  exit_with(3);

  EXPECT_TRUE(temporary_entries().empty());
  EXPECT_EQ(status(), json({{"status", "idle"}}));
  // Once the exit has taken the update, a further check starts nothing and reports idle as well.
  EXPECT_EQ(check(), json({{"status", "idle"}}));
}

TEST_F(AppUpdater, ADownloadStillRunningAtExitStagesNothing) {
  server_.serve_manifest(signed_manifest("1.3.0"));
  server_.hold_package();
  configure_server();
  register_updater(*app_);
  ASSERT_TRUE(server_.wait_for_package_requests(1));
  // Taking while the download is held yields nothing but still closes the updater. The package is
  // released only afterwards, so the download finishes late and must neither stage a file nor
  // replace the idle status.
  EXPECT_FALSE(take_staged_update(*app_, true).has_value());
  server_.release_package();
  runtime_->shutdown();  // waits for the check task to end
  EXPECT_EQ(status(), json({{"status", "idle"}}));
  EXPECT_TRUE(temporary_entries().empty());
}

// The program's end cuts the download short: it failed at nothing, so no warning is logged and
// the status stays where the download had it until the exit takes it.
TEST_F(AppUpdater, ADownloadTheProgramsEndCutsShortIsNoFailure) {
  const vlm::testing::ScopedLog log(dir_ / "logs");
  server_.serve_manifest(signed_manifest("1.3.0"));
  server_.hold_package();
  configure_server();
  register_updater(*app_);
  ASSERT_TRUE(server_.wait_for_package_requests(1));
  util::request_program_stop();
  // The package is still held here, so the task can end only because the stop interrupts the
  // download. The stop is reset after this wait; reset earlier, the download could miss it.
  runtime_->shutdown();  // waits for the check task to end
  util::reset_program_stop();
  EXPECT_EQ(status(), json({{"status", "downloading"}, {"version", "1.3.0"}}));
  EXPECT_TRUE(log.lines_with("application update").empty());
  EXPECT_TRUE(temporary_entries().empty());
}

struct VersionCase {
  std::string running;
  std::string release;
  bool newer;
};

// Numbers compare as numbers (1.10.0 is above 1.2.0, beta.11 above beta.2), a pre-release ranks
// below its release, and a numeric identifier ranks below a textual one. When either side is not a
// complete semantic version, such as "1.2", "01.3.0" or "1.3.0-", the answer is false and no
// update is offered.
TEST(IsNewerRelease, FollowsSemanticVersionPrecedenceWithoutBuildMetadata) {
  const VersionCase cases[] = {
      {"1.2.0", "1.2.1", true},
      {"1.2.0", "1.3.0", true},
      {"1.2.0", "2.0.0", true},
      {"1.2.0", "1.10.0", true},
      {"1.2.0", "1.2.0", false},
      {"1.2.0", "1.1.9", false},
      {"1.2.0+a", "1.2.0+b", false},
      {"1.2.0+b", "1.2.0+a", false},
      {"1.2.0", "1.2.0+build.7", false},
      {"1.2.0-beta.1", "1.2.0", true},
      {"1.2.0", "1.2.0-rc.1", false},
      {"1.2.0-alpha", "1.2.0-alpha.1", true},
      {"1.2.0-alpha.1", "1.2.0-alpha.beta", true},
      {"1.2.0-beta.2", "1.2.0-beta.11", true},
      {"1.2.0-beta.11", "1.2.0-rc.1", true},
      {"1.2.0-rc.1", "1.2.0-beta.11", false},
      {"1.2.0", "1.2", false},
      {"1.2.0", "01.3.0", false},
      {"1.2.0", "1.3.0-", false},
      {"1.2.0", "latest", false},
      {"not a version", "1.3.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_release(c.running, c.release), c.newer) << c.running << " -> " << c.release;
  }
}

}  // namespace
}  // namespace vlm::app
