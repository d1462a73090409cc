/*
 * Turns a registered game's record into one launch target and starts it. The launch holds the
 * global lock while it loads the record, resolves the target and performs it. Resolving tries the
 * stored "launchPath" first, and once one is set any refusal of it ends the launch; only without
 * one do the Steam App ID and then the other launchers count. The target's kind tells the later
 * steps which of its fields are filled, both when starting it and in the JSON conversions at the
 * end.
 */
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
#include "games/prefixes/prefix_location.hpp"
#include "games/prefixes/proton_tools.hpp"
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
constexpr std::string_view kCompatDataVariable = "STEAM_COMPAT_DATA_PATH";
constexpr std::string_view kCompatClientVariable = "STEAM_COMPAT_CLIENT_INSTALL_PATH";

// Judges by the text after the last dot of the final component alone: "Game.EXE" passes, while
// "setup.exe.bak" and a bare "exe" do not.
bool is_exe(std::string_view path) {
  const auto name = games::final_component(path);
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && util::equal_ignoring_ascii_case(name.substr(dot + 1), "exe");
}

// The empty test is needed because all_of is true for an empty range, which would let an empty App
// ID through.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

AppError launch_failed(std::string detail) {
  return AppError::presented(localize_native_message("game.launch_failed", {{"detail", std::move(detail)}}));
}

// The refusals of a picked program nothing here can run; each names the program and why.
AppError program_refused(std::string_view key, std::string_view program,
                         std::initializer_list<std::pair<std::string, std::string>> more = {}) {
  std::vector<std::pair<std::string, std::string>> args{{"program", std::string(games::final_component(program))}};
  args.insert(args.end(), more.begin(), more.end());
  return AppError::presented(localize_native_message(key, args));
}

// A picked Windows program of a Steam game: under the Proton Steam maps to the app, else the
// newest one installed, with the game's compatdata folder and the Steam root.
Result<LaunchTarget> proton_target(const games::GameRecord& game, std::string program, std::string_view library) {
  // The App ID is dereferenced below without a test, so the caller must have made sure it is
  // present.
  auto steam = game_prefixes::find_steam_install();
  if (!steam) return fail(program_refused("game.proton_not_found", program, {{"tool", "Proton"}}));
  // Two layers: an error means the mapping could not be read and ends the launch, while an empty
  // optional means that no tool is mapped to this app.
  auto mapped = game_prefixes::compat_tool_name(*steam, *game.steam_app_id);
  if (!mapped) return fail(std::move(mapped.error()));
  // A mapped tool that yields no Proton is refused by its own name; the newest Proton is used only
  // when nothing is mapped, so a user's choice is never swapped for another version.
  std::optional<std::string> proton = *mapped ? game_prefixes::proton_of_tool(*steam, **mapped)
                                              : game_prefixes::newest_proton(*steam);
  if (!proton) return fail(program_refused("game.proton_not_found", program, {{"tool", mapped->value_or("Proton")}}));
  // `program` is moved only here, after the last refusal that has to name it.
  LaunchTarget target{LaunchTarget::Kind::Proton, std::move(program), {}};
  target.proton_path = std::move(*proton);
  target.compat_data_path = game_prefixes::steam_compat_data_path(library, *game.steam_app_id);
  target.steam_root = steam->root;
  return target;
}

// Launchers name their games by letters, digits, "_", "-" and "."; such a name passes into a URL
// or an argument as it is, and a record holding anything else is not taken.
bool plain_app_name(std::string_view name) {
  // A leading "-" is refused because the name becomes an argument of its own after "launch", where
  // it could be read as an option.
  return !name.empty() && name.front() != '-' && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

// The game started by the launcher that installed it, by the app name the scan recorded or the
// launcher's install record holds.
std::optional<Result<LaunchTarget>> launcher_target(const games::GameRecord& game) {
  // The outer optional and the inner result mean different things: nullopt says no usable launcher
  // record exists and lets the caller go on, while a held failure says the launcher is known but
  // cannot be started, which ends the search.
  auto launcher = game_prefixes::find_launcher_game(game);
  if (!launcher || !plain_app_name(launcher->app_name)) return std::nullopt;
  LaunchTarget target{LaunchTarget::Kind::Launcher, {}, {}};
  target.app_name = launcher->app_name;
  if (launcher->heroic) {
    target.url = std::string(kHeroicUrlPrefix) + launcher->app_name;
    return target;
  }
  auto program = platform::find_program_on_path(kLegendaryProgram);
  if (!program) {
    return Result<LaunchTarget>(
        fail(AppError::presented(localize_native_message("game.launcher_not_found", {{"launcher", "Legendary"}}))));
  }
  target.program_path = std::move(*program);
  target.args = {"launch", launcher->app_name};
  return target;
}

Result<LaunchTarget> steam_target(const games::GameRecord& game) {
  if (!game.steam_app_id) return fail(AppError::other(std::string(kNoLaunchMethodText)));
  if (!all_digits(*game.steam_app_id)) return fail(AppError::invalid(std::string(kSteamIdDigitsText)));
  return LaunchTarget{LaunchTarget::Kind::Steam, {}, std::string(kSteamUrlPrefix) + *game.steam_app_id};
}

// The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
// carriage return. Empty text is blank too, so a stored "" counts as no launcher set.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

Result<std::string> validate_launcher_path(const storage_location::ManagedRoots& roots, std::string_view game_root,
                                           std::string_view launcher) {
  if (!launcher.starts_with('/')) return fail(AppError::invalid(std::string(kNotAbsoluteText)));
  auto root = check_registered_game_root(roots, game_root);
  if (!root) return fail(std::move(root.error()));
  // Links are resolved before the containment test, so a link inside the root that leads outside
  // is judged by where it ends, and the later steps all work on the resolved path.
  auto resolved = games::canonicalize(launcher);
  if (!resolved) {
    if (games::is_not_found(resolved.error())) return fail(AppError::not_found(std::string(kLauncherMissingText)));
    return fail(AppError::other(std::string(kLauncherUnreadablePrefix) + resolved.error().text()));
  }
  if (!games::path_within(*root, *resolved)) {
    return fail(AppError::path_escape(std::string(kLauncherOutsideRootText)));
  }
  // The root check's own refusals (the credential area, a root gone missing) are told as they
  // are; only a path that no longer resolves to what was just checked has changed.
  auto beneath = storage_location::check_registered_root_intact(roots, *resolved, {*root}, false);
  if (!beneath) return fail(std::move(beneath.error()));
  if (beneath->string() != *resolved) return fail(AppError::denied(std::string(kLauncherChangedText)));
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    return fail(AppError::other(std::string(kLauncherUnreadablePrefix) + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(AppError::invalid(std::string(kNotRegularText)));
  // An ".exe" needs no execute permission, since it is not executed directly; any other file must
  // be executable for the user running this process.
  if (!is_exe(*resolved) && ::access(resolved->c_str(), X_OK) != 0) {
    return fail(AppError::invalid(std::string(kNotRunnableText)));
  }
  return resolved;
}

Result<LaunchTarget> resolve_launch_target(const storage_location::ManagedRoots& roots, const games::GameRecord& game) {
  const nlohmann::json metadata = nlohmann::json::parse(game.metadata.text);
  // Metadata that is not an object gives end(), the same as a missing key, and a null value is
  // treated alike: all three fall through to the launchers. A value of another type than string is
  // refused instead.
  const auto stored = metadata.is_object() ? metadata.find("launchPath") : metadata.end();
  if (stored != metadata.end() && !stored->is_null()) {
    if (!stored->is_string()) return fail(AppError::invalid(std::string(kStoredLauncherInvalidText)));
    const std::string launcher = stored->get<std::string>();
    if (!blank(launcher)) {
      auto program = validate_launcher_path(roots, game.root_path, launcher);
      if (!program) return fail(std::move(program.error()));
      // The validated, canonical path goes into the target, not the stored text, so what is
      // started is what was checked.
      if (!is_exe(*program)) return LaunchTarget{LaunchTarget::Kind::Program, std::move(*program), {}};
      // A Windows program runs here only under the compatibility layer of the game's own
      // launcher; the game's normal launcher is never started in its place.
      const auto library = game_prefixes::steam_library_of(game.root_path);
      // All three must hold: an App ID, digits only, and a root inside a Steam library, because
      // the compatdata folder is derived from that library. An App ID alone, for a game kept
      // elsewhere, leads to the refusals below.
      if (game.steam_app_id && all_digits(*game.steam_app_id) && library) {
        return proton_target(game, std::move(*program), *library);
      }
      // Both remaining outcomes are refusals; the lookup only decides whether the message can name
      // the launcher that owns the game.
      if (auto launcher = game_prefixes::find_launcher_game(game)) {
        return fail(program_refused("game.launcher_cannot_run_program", *program,
                                    {{"launcher", launcher->heroic ? "Heroic" : "Legendary"}}));
      }
      return fail(program_refused("game.windows_program_unsupported", *program));
    }
  }
  // The App ID takes precedence over a launcher record, and an ID that is not all digits is
  // refused here without trying the other launchers.
  if (game.steam_app_id) return steam_target(game);
  if (auto launcher = launcher_target(game)) return std::move(*launcher);
  // Reached only without an App ID, so this call returns the "no launch method" error.
  return steam_target(game);
}

Status perform_game_launch(const LaunchTarget& target, const UriOpener& open) {
  // Launcher targets come in two shapes, and a non-empty url is what tells them apart; one without
  // it is started as a program below.
  const bool by_url = target.kind == LaunchTarget::Kind::Steam ||
                      (target.kind == LaunchTarget::Kind::Launcher && !target.url.empty());
  if (by_url) {
    if (auto opened = open(target.url); !opened) {
      if (target.kind == LaunchTarget::Kind::Steam) {
        return fail(AppError::other(std::string(kSteamRefusedPrefix) + opened.error().text()));
      }
      return fail(launch_failed(opened.error().text()));
    }
    return {};
  }
  // Taken from the game's program before `program` may be replaced by Proton's path, so for
  // "/g/bin/a.exe" the folder handed on is "/g/bin" under Proton as well.
  const auto folder = games::parent_path(target.program_path);
  if (folder.empty()) return fail(AppError::invalid(std::string(kNoFolderText)));
  auto env = platform::current_environment();
  std::string program = target.program_path;
  std::vector<std::string> args = target.args;
  if (target.kind == LaunchTarget::Kind::Proton) {
    // The environment is a list of pairs, so appending alone would leave an inherited value beside
    // the new one and the child might read the old one. Both variables are removed first, then set
    // once for this game.
    std::erase_if(
        env, [](const auto& entry) { return entry.first == kCompatDataVariable || entry.first == kCompatClientVariable; });
    env.emplace_back(kCompatDataVariable, target.compat_data_path);
    env.emplace_back(kCompatClientVariable, target.steam_root);
    program = target.proton_path;
    // Proton becomes the started program and the game's program moves into its arguments;
    // target.args plays no part for this kind.
    args = {"run", target.program_path};
  }
  auto started = platform::spawn_detached(program, std::string(folder), env, args);
  if (!started) return fail(launch_failed(started.error().text()));
  return {};
}

Status launch_registered_game(const db::ManagerDb& db, const storage_location::ManagedRoots& roots, std::string_view game_id,
                              const UriOpener& open) {
  // Taken before the record is loaded and held until the function returns, so the checks and the
  // start happen under one hold of the lock. The loader called next expects it to be held already.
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
  if (auto* proton = std::get_if<vlm::game_actions::ProtonLaunchForm>(&form)) {
    LaunchTarget target{LaunchTarget::Kind::Proton, std::move(proton->program_path), {}};
    target.proton_path = std::move(proton->proton_path);
    target.compat_data_path = std::move(proton->compat_data_path);
    target.steam_root = std::move(proton->steam_root);
    return target;
  }
  if (auto* launcher = std::get_if<vlm::game_actions::LauncherLaunchForm>(&form)) {
    // Absent optional keys become empty strings, which is how the target marks an unused field;
    // the reverse conversion turns them back into absent values.
    LaunchTarget target{LaunchTarget::Kind::Launcher, launcher->program_path.value_or(""), launcher->url.value_or("")};
    target.app_name = std::move(launcher->app_name);
    target.args = std::move(launcher->args);
    return target;
  }
  // The three other alternatives have returned by now, so the form holds the Steam one and
  // std::get finds it.
  return LaunchTarget{LaunchTarget::Kind::Steam, {}, std::move(std::get<vlm::game_actions::SteamLaunchForm>(form).url)};
}

vlm::game_actions::LaunchTargetForm vlm::json::Converted<vlm::game_actions::LaunchTarget>::to(
    const vlm::game_actions::LaunchTarget& target) {
  using Kind = vlm::game_actions::LaunchTarget::Kind;
  // Keeps a round trip stable: a launcher target with only a url is written without a program
  // path, and reading it gives an empty program_path again.
  const auto some = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
  switch (target.kind) {
    case Kind::Program: return vlm::game_actions::ProgramLaunchForm{target.program_path};
    case Kind::Proton:
      return vlm::game_actions::ProtonLaunchForm{target.program_path, target.proton_path, target.compat_data_path,
                                                 target.steam_root};
    case Kind::Launcher:
      return vlm::game_actions::LauncherLaunchForm{target.app_name, some(target.url), some(target.program_path),
                                                   target.args};
    // Steam leaves the switch for the return after it, which also gives the function a result on
    // every path.
    case Kind::Steam: break;
  }
  return vlm::game_actions::SteamLaunchForm{target.url};
}
