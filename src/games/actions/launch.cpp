#include "games/actions/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/platform/child_process.hpp"
#include "core/util/ascii_text.hpp"
#include "games/actions/game_root_check.hpp"
#include "games/registry/game_root.hpp"
#include "storage/location/file_transaction_lock.hpp"


namespace vlm::game_actions {

namespace {

constexpr std::string_view kNotAbsoluteText = "启动程序必须使用绝对路径";
constexpr std::string_view kLauncherMissingText = "启动程序不存在，请在“编辑”中重新选择";
constexpr std::string_view kLauncherUnreadablePrefix = "无法读取启动程序: ";
constexpr std::string_view kLauncherChangedText = "启动程序路径在校验期间已变化";
constexpr std::string_view kNotRegularText = "启动程序须为常规文件";
constexpr std::string_view kNotRunnableText = "启动程序须为 .exe 文件或可执行的 Linux 程序";
constexpr std::string_view kStoredLauncherInvalidText = "已保存的启动程序路径无效，请在“编辑”中重新选择";
constexpr std::string_view kNoLaunchMethodText = "尚未设置启动方式，请在“编辑”中选择游戏可执行文件";
constexpr std::string_view kSteamIdDigitsText = "Steam App ID 必须为纯数字";
constexpr std::string_view kSteamRefusedPrefix = "无法通过 Steam 启动游戏: ";
constexpr std::string_view kNoFolderText = "无法确定启动程序所在目录";

bool is_exe(std::string_view path) {
  const auto name = games::final_component(path);
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && util::equal_ignoring_ascii_case(name.substr(dot + 1), "exe");
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

AppError launch_failed(std::string detail) {
  return AppError::presented(localize_native_message("game.launch_failed", {{"detail", std::move(detail)}}));
}

Result<LaunchTarget> steam_target(const games::GameRecord& game) {
  if (!game.steam_app_id) return fail(AppError::other(std::string(kNoLaunchMethodText)));
  if (!all_digits(*game.steam_app_id)) return fail(AppError::invalid(std::string(kSteamIdDigitsText)));
  return LaunchTarget{LaunchTarget::Kind::Steam, {}, std::string(kSteamUrlPrefix) + *game.steam_app_id};
}

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

Result<std::string> validate_launcher_path(const storage_location::ManagedRoots& roots, std::string_view game_root,
                                           std::string_view launcher) {
  if (!launcher.starts_with('/')) return fail(AppError::invalid(std::string(kNotAbsoluteText)));
  auto root = check_registered_game_root(roots, game_root);
  if (!root) return fail(std::move(root.error()));
  auto resolved = games::canonicalize(launcher);
  if (!resolved) {
    if (games::is_not_found(resolved.error())) return fail(AppError::not_found(std::string(kLauncherMissingText)));
    return fail(AppError::other(std::string(kLauncherUnreadablePrefix) + resolved.error().text()));
  }
  if (!games::path_within(*root, *resolved)) {
    return fail(AppError::path_escape(std::string(kLauncherOutsideRootText)));
  }
  auto beneath = storage_location::check_registered_root_intact(roots, *resolved, {*root}, false);
  if (!beneath || beneath->string() != *resolved) return fail(AppError::denied(std::string(kLauncherChangedText)));
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    return fail(AppError::other(std::string(kLauncherUnreadablePrefix) + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(AppError::invalid(std::string(kNotRegularText)));
  if (!is_exe(*resolved) && ::access(resolved->c_str(), X_OK) != 0) {
    return fail(AppError::invalid(std::string(kNotRunnableText)));
  }
  return resolved;
}

Result<LaunchTarget> resolve_launch_target(const storage_location::ManagedRoots& roots, const games::GameRecord& game) {
  const nlohmann::json metadata = nlohmann::json::parse(game.metadata.text);
  const auto stored = metadata.is_object() ? metadata.find("launchPath") : metadata.end();
  if (stored != metadata.end() && !stored->is_null()) {
    if (!stored->is_string()) return fail(AppError::invalid(std::string(kStoredLauncherInvalidText)));
    const std::string launcher = stored->get<std::string>();
    if (!blank(launcher)) {
      auto program = validate_launcher_path(roots, game.root_path, launcher);
      if (!program) return fail(std::move(program.error()));
      if (!is_exe(*program)) return LaunchTarget{LaunchTarget::Kind::Program, std::move(*program), {}};
      // A Windows program runs here only through Steam's compatibility layer.
      if (!game.steam_app_id) return fail(launch_failed(std::string(kWindowsProgramText)));
      return steam_target(game);
    }
  }
  return steam_target(game);
}

Status perform_game_launch(const LaunchTarget& target, const UriOpener& open) {
  if (target.kind == LaunchTarget::Kind::Steam) {
    if (auto opened = open(target.url); !opened) {
      return fail(AppError::other(std::string(kSteamRefusedPrefix) + opened.error().text()));
    }
    return {};
  }
  const auto folder = games::parent_path(target.program_path);
  if (folder.empty()) return fail(AppError::invalid(std::string(kNoFolderText)));
  auto started = platform::spawn_detached(target.program_path, std::string(folder), platform::current_environment());
  if (!started) return fail(launch_failed(started.error().text()));
  return {};
}

Status launch_registered_game(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                              std::string_view game_id, const UriOpener& open) {
  const auto global = storage_location::lock_global_state();
  auto game = games::load_registered_game_locked(db, game_id);
  if (!game) return fail(std::move(game.error()));
  auto target = resolve_launch_target(roots, *game);
  if (!target) return fail(std::move(target.error()));
  return perform_game_launch(*target, open);
}

}  // namespace vlm::game_actions

std::expected<vlm::game_actions::LaunchTarget, std::string> vlm::json::Converted<vlm::game_actions::LaunchTarget>::from(
    Repr form) {
  using vlm::game_actions::LaunchTarget;
  if (auto* program = std::get_if<vlm::game_actions::ProgramLaunchForm>(&form)) {
    return LaunchTarget{LaunchTarget::Kind::Program, std::move(program->program_path), {}};
  }
  return LaunchTarget{LaunchTarget::Kind::Steam, {}, std::move(std::get<vlm::game_actions::SteamLaunchForm>(form).url)};
}

vlm::game_actions::LaunchTargetForm vlm::json::Converted<vlm::game_actions::LaunchTarget>::to(
    const vlm::game_actions::LaunchTarget& target) {
  if (target.kind == vlm::game_actions::LaunchTarget::Kind::Program) {
    return vlm::game_actions::ProgramLaunchForm{target.program_path};
  }
  return vlm::game_actions::SteamLaunchForm{target.url};
}
