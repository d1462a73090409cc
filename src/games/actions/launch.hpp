// Launching a registered game: the program the user picked inside the game's root, or the
// game's launcher (the Steam client by App ID, Heroic or Legendary by the app name of their
// install record). A picked Windows program of a Steam game runs under the Proton Steam would
// give the game, in the game's own prefix; where nothing here can run the picked program the
// launch is refused and nothing else is started in its place. Nothing is written; the started
// game lives on its own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "games/registry/game_record.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_actions {

inline constexpr std::string_view kSteamUrlPrefix = "steam://rungameid/";
inline constexpr std::string_view kLauncherOutsideRootText = "启动程序必须位于该游戏的已登记根目录内";
inline constexpr std::string_view kHeroicUrlPrefix = "heroic://launch/";
inline constexpr std::string_view kLegendaryProgram = "legendary";

// Hands a URI to the system's default handler (the shell's opener).
using UriOpener = std::function<Status(std::string_view uri)>;

// Program: a native program started directly. Steam: a URL for the system's handler. Proton:
// the picked Windows program run by `proton_path` ("proton run <program>") with the game's
// compatdata folder and the Steam root in its environment. Launcher: the game started by its
// launcher under `app_name`, through a URL (Heroic) or a program with arguments (Legendary).
struct LaunchTarget {
  enum class Kind { Program, Steam, Proton, Launcher };
  Kind kind = Kind::Steam;
  std::string program_path;
  std::string url;
  std::string proton_path;
  std::string compat_data_path;
  std::string steam_root;
  std::string app_name;
  std::vector<std::string> args;

  bool operator==(const LaunchTarget&) const = default;
};

// The JSON form of a target, tagged on "kind": {"kind":"program","programPath":...},
// {"kind":"steam","url":...}, {"kind":"proton","programPath","protonPath","compatDataPath",
// "steamRoot"} or {"kind":"launcher","appName","url","programPath","args"}. Keys a variant
// does not declare are passed over when read.
struct ProgramLaunchForm {
  std::string program_path;
};
struct SteamLaunchForm {
  std::string url;
};
struct ProtonLaunchForm {
  std::string program_path;
  std::string proton_path;
  std::string compat_data_path;
  std::string steam_root;
};
struct LauncherLaunchForm {
  std::string app_name;
  std::optional<std::string> url;
  std::optional<std::string> program_path;
  std::vector<std::string> args;
};
struct LaunchTargetForm : std::variant<ProgramLaunchForm, SteamLaunchForm, ProtonLaunchForm, LauncherLaunchForm> {
  using variant::variant;
};

// The launcher's resolved path: absolute, inside the intact game root, the same file when opened
// beneath the root, a regular file, and either a ".exe" (any case) or a program the user may run.
Result<std::string> validate_launcher_path(const storage_location::ManagedRoots& roots, std::string_view game_root,
                                           std::string_view launcher);

// The stored launcher when there is one (a Windows program under the game's Proton), else the
// Steam client by App ID, else the Heroic or Legendary launcher by app name. Reads the game's
// folder and the launchers' files.
Result<LaunchTarget> resolve_launch_target(const storage_location::ManagedRoots& roots, const games::GameRecord& game);

// Starts the target: a URL through `open`; a program, Proton or a launcher program detached,
// through the child-process runner (no shell).
Status perform_game_launch(const LaunchTarget& target, const UriOpener& open);

// The whole launch under the file-transaction lock.
Status launch_registered_game(const db::ManagerDb& db, const storage_location::ManagedRoots& roots, std::string_view game_id,
                              const UriOpener& open);

}  // namespace vlm::game_actions

template <>
struct vlm::json::Record<vlm::game_actions::ProgramLaunchForm> {
  using T = vlm::game_actions::ProgramLaunchForm;
  static constexpr std::string_view name = "ProgramLaunchForm";
  static constexpr auto fields = std::tuple{field("programPath", &T::program_path)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::game_actions::SteamLaunchForm> {
  using T = vlm::game_actions::SteamLaunchForm;
  static constexpr std::string_view name = "SteamLaunchForm";
  static constexpr auto fields = std::tuple{field("url", &T::url)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::game_actions::ProtonLaunchForm> {
  using T = vlm::game_actions::ProtonLaunchForm;
  static constexpr std::string_view name = "ProtonLaunchForm";
  static constexpr auto fields = std::tuple{field("programPath", &T::program_path), field("protonPath", &T::proton_path),
                                            field("compatDataPath", &T::compat_data_path),
                                            field("steamRoot", &T::steam_root)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Record<vlm::game_actions::LauncherLaunchForm> {
  using T = vlm::game_actions::LauncherLaunchForm;
  static constexpr std::string_view name = "LauncherLaunchForm";
  static constexpr auto fields = std::tuple{field("appName", &T::app_name), field("url", &T::url),
                                            field("programPath", &T::program_path), field("args", &T::args)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::TaggedUnion<vlm::game_actions::LaunchTargetForm> {
  static constexpr std::string_view name = "LaunchTarget";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view names[] = {"program", "steam", "proton", "launcher"};
};

template <>
struct vlm::json::Converted<vlm::game_actions::LaunchTarget> {
  using Repr = vlm::game_actions::LaunchTargetForm;
  static std::expected<vlm::game_actions::LaunchTarget, std::string> from(Repr form);
  static Repr to(const vlm::game_actions::LaunchTarget& target);
};
