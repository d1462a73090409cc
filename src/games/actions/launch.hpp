// Launching a registered game: the program the user picked inside the game's root, or the Steam
// client by the game's App ID. A Windows program cannot run here directly, so it is started
// through Steam (which runs it under its compatibility layer) when the game has an App ID.
// Nothing is written; the started game lives on its own.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "games/registry/game_record.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"

namespace vlm::game_actions {

inline constexpr std::string_view kSteamUrlPrefix = "steam://rungameid/";
inline constexpr std::string_view kLauncherOutsideRootText = "启动程序必须位于该游戏的已登记根目录内";
inline constexpr std::string_view kWindowsProgramText =
    "Windows 程序（.exe）无法在 Linux 上直接运行；请选择 Linux 可执行文件，或通过 Steam 启动";

// Hands a URI to the system's default handler (the shell's opener).
using UriOpener = std::function<Status(std::string_view uri)>;

struct LaunchTarget {
  enum class Kind { Program, Steam };
  Kind kind = Kind::Steam;
  std::string program_path;
  std::string url;

  bool operator==(const LaunchTarget&) const = default;
};

// The JSON form of a target, tagged on "kind": {"kind":"program","programPath":...} or
// {"kind":"steam","url":...}. Keys a variant does not declare are passed over when read.
struct ProgramLaunchForm {
  std::string program_path;
};
struct SteamLaunchForm {
  std::string url;
};
struct LaunchTargetForm : std::variant<ProgramLaunchForm, SteamLaunchForm> {
  using variant::variant;
};

// The launcher's resolved path: absolute, inside the intact game root, the same file when opened
// beneath the root, a regular file, and either a ".exe" (any case) or a program the user may run.
Result<std::string> validate_launcher_path(const storage_location::ManagedRoots& roots, std::string_view game_root,
                                           std::string_view launcher);

// The stored launcher when there is one, else the Steam client by App ID.
Result<LaunchTarget> resolve_launch_target(const storage_location::ManagedRoots& roots, const games::GameRecord& game);

// Starts the target: the URL through `open`, a native program detached in its own folder.
Status perform_game_launch(const LaunchTarget& target, const UriOpener& open);

// The whole launch under the file-transaction lock.
Status launch_registered_game(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                              std::string_view game_id, const UriOpener& open);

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
struct vlm::json::TaggedUnion<vlm::game_actions::LaunchTargetForm> {
  static constexpr std::string_view name = "LaunchTarget";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view names[] = {"program", "steam"};
};

template <>
struct vlm::json::Converted<vlm::game_actions::LaunchTarget> {
  using Repr = vlm::game_actions::LaunchTargetForm;
  static std::expected<vlm::game_actions::LaunchTarget, std::string> from(Repr form);
  static Repr to(const vlm::game_actions::LaunchTarget& target);
};
