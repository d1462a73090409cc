// The program's self-update: at start-up and on the user's request a check of the signed release
// manifest; a newer release is downloaded, verified and kept in an anonymous temporary file, and
// installed only when the program exits normally. The status is one record under one lock that
// the two commands, the background check and the exit work share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/platform/unique_fd.hpp"
#include "shell/app.hpp"
#include "shell/updater.hpp"

namespace vlm::app {

inline constexpr std::string_view kUpdateNotConfiguredText = "此版本未配置签名更新。";
inline constexpr std::string_view kUpdateInstallKindText = "此安装方式不支持自动更新。";
inline constexpr std::string_view kUpdateConfigUnusableText = "此版本的更新配置不可用。";
inline constexpr std::string_view kUpdateCheckFailedText = "无法检查应用更新，请稍后重试。";
inline constexpr std::string_view kUpdateDownloadFailedText = "无法下载或验证应用更新，请稍后重试。";
inline constexpr std::string_view kUpdateStagingFailedText = "无法暂存应用更新，请检查磁盘空间后重试。";

// A verified package waiting for the exit: the release, the registration that verified it and the
// open handle of an anonymous temporary file holding its bytes (gone when the handle closes).
struct StagedUpdate {
  shell::updater::UpdateDescriptor update;
  std::shared_ptr<const shell::updater::Registration> registration;
  platform::UniqueFd file;
};

// The status as the commands answer it: {"status": ...} with "version" for downloading and ready,
// "message" for error and unsupported.
struct AppUpdateStatus {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> message;
  bool operator==(const AppUpdateStatus&) const = default;
};
std::string app_update_status_json(const AppUpdateStatus& status);

// The managed state: the internal status under its lock.
class AppUpdaterState {
 public:
  struct Idle {};
  struct Checking {};
  struct Downloading {
    std::string version;
  };
  struct Ready {
    std::unique_ptr<StagedUpdate> staged;
  };
  struct UpToDate {};
  struct Error {
    std::string_view message;
  };
  struct Unsupported {
    std::string_view message;
  };
  struct Taken {};
  using Status = std::variant<Idle, Checking, Downloading, Ready, UpToDate, Error, Unsupported, Taken>;

  struct Inner {
    std::mutex mutex;
    std::condition_variable changed;  // raised on every change of `status`
    Status status;
    std::shared_ptr<const shell::updater::Registration> registration;
  };

  AppUpdaterState(Status status, std::shared_ptr<const shell::updater::Registration> registration);
  Inner& inner() const { return *inner_; }
  std::shared_ptr<Inner> shared_inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// The build's installer settings: the kind the packaging step recorded (deb, rpm, appimage, msi,
// nsis or empty when unpackaged) and the command that installs a deb package.
struct UpdaterBuild {
  std::string installer_kind;
  shell::updater::InstallerCommand deb_installer;
};
UpdaterBuild updater_build();
#ifdef VLM_TEST_BUILD
// Test builds only: the installer kind and command in place of the build's.
void set_test_updater_build(std::optional<UpdaterBuild> build);
#endif

// "linux-x86_64" from the running system (`uname`), lower case.
std::string running_platform();

// Semantic-version precedence: true only when `release` is strictly newer than `running`. Build
// metadata never counts; a text that is not a version is never newer.
bool is_newer_release(std::string_view running, std::string_view release);

// The last step of the set-up: decides whether updates are supported, registers AppUpdaterState
// and starts one check. Never fails.
void register_updater(shell::App& app);

// A copy of the current status (taken reads as idle).
AppUpdateStatus read_update_status(const AppUpdaterState& state);
// Waits until the status satisfies `until` (or `limit` passes) and answers the status then.
AppUpdateStatus wait_for_update_status(const AppUpdaterState& state,
                                       const std::function<bool(const AppUpdateStatus&)>& until,
                                       std::chrono::milliseconds limit);
// From idle, up to date or error: "checking" and the background check starts; otherwise the
// status unchanged.
AppUpdateStatus start_update_check(const AppUpdaterState& state, shell::App& app);

// The exit work: takes the status out (the commands read idle from here on); hands out the staged
// update only when `install_on_exit` and one is ready, else drops it (its file goes).
std::optional<StagedUpdate> take_staged_update(shell::App& app, bool install_on_exit);
// Reads the staged bytes, closes the file and, under the file-transaction lock, verifies them again
// and starts the installer. Failures are logged, never passed on.
void install_staged_update(StagedUpdate staged);

}  // namespace vlm::app
