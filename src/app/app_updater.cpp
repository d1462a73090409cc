/*
 * Checks for a newer release in the background, keeps the downloaded installer in an unnamed
 * temporary file and runs it when the program exits. register_updater decides whether updates are
 * possible and starts the first check; start_update_check moves the status to Checking and hands
 * check_and_stage_update to a background task. That task and the exit share one mutex-guarded
 * status block, and the task stores a result only while the status is still the one it set itself.
 * At exit take_staged_update claims the status for good, and install_staged_update then works on
 * what it returned. Version comparison follows Semantic Versioning and is passed to the updater
 * component as a callback.
 */
#include "app/app_updater.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "app/async_runtime.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/program_stop.hpp"
#include "storage/location/file_transaction_lock.hpp"

#ifndef VLM_INSTALLER_KIND
#define VLM_INSTALLER_KIND ""
#endif
#ifndef VLM_DEB_INSTALLER_COMMAND
#define VLM_DEB_INSTALLER_COMMAND ""
#endif

namespace vlm::app {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::updater";

using Inner = AppUpdaterState::Inner;

void warn(std::string_view message, const AppError& error) {
  logging::log(logging::Level::Warn, kLogTarget, message, {{"error", error.display()}});
}

// Each alternative returns from its own branch; Idle and Taken have none and both end as "idle",
// so the exit's claim is not visible to readers. Version and message are copied out, so the result
// stays valid after the lock is released. Ready must hold a non-null staged update, as it is
// dereferenced here.
AppUpdateStatus public_status(const AppUpdaterState::Status& status) {
  return std::visit(
      [](const auto& s) -> AppUpdateStatus {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AppUpdaterState::Checking>) return {"checking", {}, {}};
        if constexpr (std::is_same_v<S, AppUpdaterState::Downloading>) return {"downloading", s.version, {}};
        if constexpr (std::is_same_v<S, AppUpdaterState::Ready>) return {"ready", s.staged->update.version, {}};
        if constexpr (std::is_same_v<S, AppUpdaterState::UpToDate>) return {"upToDate", {}, {}};
        if constexpr (std::is_same_v<S, AppUpdaterState::Error>) return {"error", {}, std::string(s.message)};
        if constexpr (std::is_same_v<S, AppUpdaterState::Unsupported>) return {"unsupported", {}, std::string(s.message)};
        return {"idle", {}, {}};
      },
      status);
}

// Called with the lock held.
void set_status(Inner& inner, AppUpdaterState::Status status) {
  inner.status = std::move(status);
  inner.changed.notify_all();
}

template <typename S>
bool holds(const Inner& inner) {
  return std::holds_alternative<S>(inner.status);
}

// An anonymous file in the temporary folder, readable by us alone; the system removes it when the
// last handle closes, a crash included.
Result<platform::UniqueFd> stage_bytes(std::string_view bytes) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // O_TMPFILE creates the file without a name, and O_EXCL beside it forbids giving it one later.
  // O_CLOEXEC keeps the handle out of programs started meanwhile. A file system without O_TMPFILE
  // support makes the open fail, which the caller reports as a staging error.
  platform::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_from_errno(errno, "create staged update file"));
  // One write may take only part of the data. Of 100000 bytes, a first write of 65536 leaves 34464
  // for the next round, starting at offset 65536.
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "write staged update file"));
    }
    written += static_cast<std::size_t>(n);
  }
  // Writing leaves the offset at the end, and read_all reads from the current offset; without the
  // rewind the install would get zero bytes.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(AppError::io_from_errno(errno, "rewind staged update file"));
  return fd;
}

// Reads from the handle's current offset to the end and does not rewind, so a second call on the
// same handle would return an empty string.
Result<std::string> read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, "read staged update file"));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs on a background thread. The lock is taken only around status changes, never during the
// check, the download or the file write, so status readers and the exit do not wait for the
// network. After each of these steps the status is looked at again, because the exit may have
// replaced it in the meantime.
void check_and_stage_update(std::shared_ptr<Inner> inner, std::stop_token stop) {
  const auto registration = inner->registration;
  auto checked = shell::updater::check(*registration, shell::updater::kCheckTimeout, stop);
  std::optional<shell::updater::UpdateDescriptor> update;
  {
    std::lock_guard lock(inner->mutex);
    // The exit may have taken the status meanwhile: then the result goes nowhere.
    if (!holds<AppUpdaterState::Checking>(*inner)) return;
    // A check the runtime's or the program's end cut short failed at nothing: no warning and no
    // error status, as a kill there would leave none.
    if (!checked && util::job_stopping(stop)) return;
    if (!checked) {
      warn("application update check failed", checked.error());
      set_status(*inner, AppUpdaterState::Error{kUpdateCheckFailedText});
      return;
    }
    if (!*checked) {
      set_status(*inner, AppUpdaterState::UpToDate{});
      return;
    }
    update = std::move(**checked);
    set_status(*inner, AppUpdaterState::Downloading{update->version});
  }
  // The descriptor carries its own time limit, and the download gets a different one from the
  // check.
  update->timeout = shell::updater::kDownloadTimeout;
  auto bytes = shell::updater::download(*registration, *update, stop);
  if (!bytes) {
    // A download cut short by the stop leaves the status at Downloading and logs nothing, in line
    // with the check above.
    if (util::job_stopping(stop)) return;
    warn("application update download or signature verification failed", bytes.error());
    std::lock_guard lock(inner->mutex);
    if (holds<AppUpdaterState::Downloading>(*inner)) set_status(*inner, AppUpdaterState::Error{kUpdateDownloadFailedText});
    return;
  }
  {
    std::lock_guard lock(inner->mutex);
    // Saves writing the file when the exit has already claimed the status. The exit can still do
    // so during the write, hence the further test before Ready is set.
    if (!holds<AppUpdaterState::Downloading>(*inner)) return;
  }
  auto file = stage_bytes(*bytes);
  // The installer is now on disk or has failed to get there; either way the copy in memory is
  // given up here rather than kept until the function returns.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!file) {
    warn("could not write application update to temporary storage", file.error());
    std::lock_guard lock(inner->mutex);
    if (holds<AppUpdaterState::Downloading>(*inner)) set_status(*inner, AppUpdaterState::Error{kUpdateStagingFailedText});
    return;
  }
  // The staged update holds the registration too, so the exit can install with it after the status
  // block has let go. Since it is declared before the lock, an unwanted one is destroyed after the
  // mutex is released.
  auto staged = std::make_unique<StagedUpdate>(StagedUpdate{std::move(*update), registration, std::move(*file)});
  std::lock_guard lock(inner->mutex);
  // Dropped here (and its file with it) when the exit took the status first.
  if (holds<AppUpdaterState::Downloading>(*inner)) set_status(*inner, AppUpdaterState::Ready{std::move(staged)});
}

std::mutex g_build_mutex;
#ifdef VLM_TEST_BUILD
std::optional<UpdaterBuild> g_test_build;
#endif

// Splits the configured installer command at its "|" separators.
shell::updater::InstallerCommand split_command(std::string_view text) {
  shell::updater::InstallerCommand command;
  while (!text.empty()) {
    const auto end = text.find('|');
    if (auto piece = text.substr(0, end); !piece.empty()) command.argv.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return command;
}

// The kind word of the platform's operating system and the installer kind, or none.
std::optional<std::string> kind_word(std::string_view platform, std::string_view kind) {
  // Only the part before the first "-" counts, so "linux-x86_64" gives "linux". A kind that does
  // not belong to that system gives none, which register_updater turns into Unsupported.
  const std::string_view os = platform.substr(0, platform.find('-'));
  if (os == "linux" && kind == "deb") return "deb";
  if (os == "windows" && (kind == "msi" || kind == "nsis")) return std::string(kind);
  return std::nullopt;
}

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return util::is_ascii_alnum(c) || c == '-'; });
}

// Leading zeros are refused as Semantic Versioning demands, so "0" passes and "01" does not. The
// limit of 19 digits keeps the conversion in range: the largest such number, just under 10^19,
// fits into 64 unsigned bits, while 20 digits might not.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!numeric(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19) return std::nullopt;
  return std::stoull(std::string(text));
}

std::optional<SemVer> parse_semver(std::string_view text) {
  // The build part has to be cut off before the search for "-", since it may contain hyphens
  // itself: "1.2.3+a-b" has no pre-release part.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    // Build metadata is checked for form only; it never takes part in precedence.
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    for (std::size_t at = 0;;) {
      const auto dot = build.find('.', at);
      // On the last piece dot is npos and the length becomes huge; substr cuts it to what is left.
      // An empty piece, as in "1.0.0+" or "1.0.0+a..b", fails the identifier test and rejects the
      // whole version.
      if (!identifier(build.substr(at, dot - at))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  SemVer version;
  const auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    for (std::size_t at = 0;;) {
      const auto dot = pre.find('.', at);
      const std::string_view part = pre.substr(at, dot - at);
      if (!identifier(part) || (numeric(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      version.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

// Positive when a ranks above b, negative when below, zero when equal. The first differing
// identifier decides.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release without pre-release identifiers ranks above any pre-release of the same numbers.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = numeric(a[i]), bn = numeric(b[i]);
    if (an && bn) {
      const auto x = std::stoull(a[i]), y = std::stoull(b[i]);
      if (x != y) return x < y ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters, so "1.0.0-1" comes before
      // "1.0.0-alpha".
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  // With all shared identifiers equal the longer list wins: "rc.1" ranks above "rc".
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string app_update_status_json(const AppUpdateStatus& status) {
  // The ordered type keeps the keys in insertion order. Absent values are left out rather than
  // written as null, for example {"status":"downloading","version":"1.2.0"}.
  nlohmann::ordered_json out;
  out["status"] = status.status;
  if (status.version) out["version"] = *status.version;
  if (status.message) out["message"] = *status.message;
  return out.dump();
}

AppUpdaterState::AppUpdaterState(Status status, std::shared_ptr<const shell::updater::Registration> registration)
    : inner_(std::make_shared<Inner>()) {
  inner_->status = std::move(status);
  inner_->registration = std::move(registration);
}

UpdaterBuild updater_build() {
#ifdef VLM_TEST_BUILD
  std::lock_guard lock(g_build_mutex);
  if (g_test_build) return *g_test_build;
#endif
  return UpdaterBuild{VLM_INSTALLER_KIND, split_command(VLM_DEB_INSTALLER_COMMAND)};
}

#ifdef VLM_TEST_BUILD
void set_test_updater_build(std::optional<UpdaterBuild> build) {
  std::lock_guard lock(g_build_mutex);
  g_test_build = std::move(build);
}
#endif

std::string running_platform() {
  struct utsname names {};
  // When the system gives no names, the fallback still has the "system-machine" form that
  // kind_word and register_updater split at the dash.
  if (::uname(&names) != 0) return "linux-unknown";
  return util::ascii_lowercase(names.sysname) + "-" + names.machine;
}

// Equal versions are not newer, and a version that cannot be parsed on either side counts as no
// update. Running "1.0.1", the offer "1.0.1-rc.1" has equal numbers but a pre-release part, so it
// is refused; "1.10.0" beats "1.9.5" because the numbers are compared as integers.
bool is_newer_release(std::string_view running, std::string_view release) {
  const auto current = parse_semver(running);
  const auto offered = parse_semver(release);
  if (!current || !offered) return false;
  const auto core_a = std::tie(offered->major, offered->minor, offered->patch);
  const auto core_b = std::tie(current->major, current->minor, current->patch);
  if (core_a != core_b) return core_a > core_b;
  return compare_pre(offered->pre, current->pre) > 0;
}

void register_updater(shell::App& app) {
  AppUpdaterState::Status status = AppUpdaterState::Idle{};
  std::shared_ptr<const shell::updater::Registration> registration;
  const auto settings = shell::updater::read_updater_settings(app.context().config.plugins_json);
  const UpdaterBuild build = updater_build();
  const std::string platform = running_platform();
  const auto kind = kind_word(platform, build.installer_kind);
  if (!settings) {
    status = AppUpdaterState::Unsupported{kUpdateNotConfiguredText};
  } else if (!kind) {
    status = AppUpdaterState::Unsupported{kUpdateInstallKindText};
  } else {
    const auto dash = platform.find('-');
    // On a 64-bit PC with a deb build the arguments are "linux-x86_64-deb", "deb" and "x86_64".
    auto registered = shell::updater::register_component(
        *settings, platform + "-" + *kind, *kind, dash == std::string::npos ? std::string() : platform.substr(dash + 1),
        app.context().config.version, is_newer_release);
    if (!registered) {
      warn("application updater initialization failed", registered.error());
      status = AppUpdaterState::Unsupported{kUpdateConfigUnusableText};
    } else {
      registration = std::make_shared<const shell::updater::Registration>(std::move(*registered));
    }
  }
  // The state is managed in the unsupported cases too, so that readers find a status with its
  // reason. It has to be in place before the check starts, which works on the managed instance;
  // for an unsupported build that call just returns the status.
  if (!app.state().manage(AppUpdaterState(std::move(status), std::move(registration)))) return;
  (void)start_update_check(*app.try_state<AppUpdaterState>(), app);
}

AppUpdateStatus read_update_status(const AppUpdaterState& state) {
  std::lock_guard lock(state.inner().mutex);
  return public_status(state.inner().status);
}

AppUpdateStatus wait_for_update_status(const AppUpdaterState& state,
                                       const std::function<bool(const AppUpdateStatus&)>& until,
                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(state.inner().mutex);
  // The predicate runs with the lock held, so it should work from its argument alone. Running out
  // of time is not reported: the caller has to look at the returned status.
  state.inner().changed.wait_for(lock, limit, [&] { return until(public_status(state.inner().status)); });
  return public_status(state.inner().status);
}

AppUpdateStatus start_update_check(const AppUpdaterState& state, shell::App& app) {
  auto& inner = state.inner();
  {
    std::lock_guard lock(inner.mutex);
    // A finished or failed check may be repeated. A running one, a staged update, an unsupported
    // build and the exit's claim all refuse, so a new check cannot replace an installer that is
    // ready.
    const bool may_start = holds<AppUpdaterState::Idle>(inner) || holds<AppUpdaterState::UpToDate>(inner) ||
                           holds<AppUpdaterState::Error>(inner);
    if (!may_start || !inner.registration) return public_status(inner.status);
    // Set under the same lock as the test above, so of two simultaneous callers only one starts a
    // task.
    set_status(inner, AppUpdaterState::Checking{});
  }
  // The task holds the status block, never the application.
  auto task = [inner = state.shared_inner()](std::stop_token stop) { check_and_stage_update(inner, stop); };
  // Without a command runtime a detached thread does the work. Its empty stop token can never be
  // signalled, and the shared status block stays alive as long as the task does.
  if (auto* commands = app.try_state<CommandRuntime>(); commands != nullptr && commands->runtime) {
    commands->runtime->spawn(std::move(task));
  } else {
    threads::start_thread("update check", [task = std::move(task)] { task(std::stop_token{}); }).detach();
  }
  // Not read back from the status block, which the task may already have moved on; the caller
  // learns that its own check has begun.
  return AppUpdateStatus{"checking", {}, {}};
}

std::optional<StagedUpdate> take_staged_update(shell::App& app, bool install_on_exit) {
  auto* state = app.try_state<AppUpdaterState>();
  if (state == nullptr) return std::nullopt;
  AppUpdaterState::Status previous;
  {
    std::lock_guard lock(state->inner().mutex);
    // Taken ends the life of the status: a running task finds it changed and drops its result, and
    // start_update_check refuses from then on.
    previous = std::exchange(state->inner().status, AppUpdaterState::Taken{});
    state->inner().changed.notify_all();
  }
  auto* ready = std::get_if<AppUpdaterState::Ready>(&previous);
  // When no installation is wanted, a staged update is destroyed with the old status on return,
  // and its file disappears with it.
  if (!install_on_exit || ready == nullptr) return std::nullopt;
  return std::move(*ready->staged);
}

// Takes the staged update by value and uses it up. Its file is closed as soon as it has been read,
// so after a failed installation nothing staged remains to try again.
void install_staged_update(StagedUpdate staged) {
  auto bytes = read_all(staged.file.get());
  staged.file.reset();
  if (!bytes) {
    warn("could not read staged application update on exit", bytes.error());
    return;
  }
  logging::log(logging::Level::Info, kLogTarget, "installing staged application update on exit",
               {{"version", staged.update.version}});
  // No file transaction is applied, rolled back, recovered or reviewed while the installer starts.
  auto lock = storage_location::lock_global_state();
  // The global lock taken above is a local of this function and is let go only after the installer
  // call has returned. A failure is logged and goes no further, so it does not hold up the exit.
  if (auto ok = shell::updater::install(*staged.registration, staged.update, *bytes, updater_build().deb_installer); !ok) {
    warn("application update installation on exit failed", ok.error());
  }
}

}  // namespace vlm::app
