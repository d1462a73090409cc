// The records a user approves before a registered game is registered, edited, removed or
// launched: what will happen to which game, and the digest of the state it was read from. The
// execution reads the approved record back and acts only when a record rebuilt from the present
// state equals it field for field. Pure records with their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "games/actions/launch.hpp"

namespace vlm::game_previews {

inline constexpr std::string_view kApprovalChangedText = "游戏或操作目标在审批期间已变化，请重新确认";

// What an edit does with the stored custom launcher.
struct LaunchPathEdit {
  enum class Kind { Keep, Clear, Set };
  Kind kind = Kind::Keep;
  std::string path;  // Set only

  bool operator==(const LaunchPathEdit&) const = default;
};

// The JSON form of an edit: {"kind":"keep"}, {"kind":"clear"} or {"kind":"set","path":...}; also
// the array [kind, path]. Keys other than these two are passed over when read.
enum class LaunchPathEditKind : std::uint8_t { Keep, Clear, Set };
struct LaunchPathEditForm {
  LaunchPathEditKind kind = LaunchPathEditKind::Keep;
  std::optional<std::string> path;
};

struct RegistrationPreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::string platform;
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  std::optional<std::string> steam_app_id;
  std::string requested_directory;
  std::string state_sha256;

  bool operator==(const RegistrationPreview&) const = default;
};

struct UpdatePreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::string target_game_name;
  std::optional<std::string> current_launch_path;
  std::optional<std::string> target_launch_path;
  bool changes_launch_path = false;
  LaunchPathEdit launch_path_edit;
  std::string state_sha256;

  bool operator==(const UpdatePreview&) const = default;
};

struct RemovalUserRoot {
  std::string root_id;
  std::string path;

  bool operator==(const RemovalUserRoot&) const = default;
};

struct RemovalPreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::vector<RemovalUserRoot> user_roots;
  std::string state_sha256;

  bool operator==(const RemovalPreview&) const = default;
};

struct LaunchPreview {
  std::string game_id;
  std::string game_name;
  std::string root_path;
  std::optional<std::string> launch_path;
  game_actions::LaunchTarget target;
  std::string state_sha256;

  bool operator==(const LaunchPreview&) const = default;
};

// The value form of a record (keys in ascending byte order; absent optionals as null).
nlohmann::json write_preview(const RegistrationPreview& preview);
nlohmann::json write_preview(const UpdatePreview& preview);
nlohmann::json write_preview(const RemovalPreview& preview);
nlohmann::json write_preview(const LaunchPreview& preview);

// A record read back from its value form (or the array of its values in field order); the Json
// error carrying the reader's text when it does not read.
template <class T>
Result<T> read_preview(const nlohmann::json& value);

}  // namespace vlm::game_previews

template <>
struct vlm::json::Enum<vlm::game_previews::LaunchPathEditKind> {
  static constexpr std::string_view names[] = {"keep", "clear", "set"};
};

template <>
struct vlm::json::Record<vlm::game_previews::LaunchPathEditForm> {
  using T = vlm::game_previews::LaunchPathEditForm;
  static constexpr std::string_view name = "LaunchPathEdit";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("path", &T::path).omit_if_none()};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

template <>
struct vlm::json::Converted<vlm::game_previews::LaunchPathEdit> {
  using Repr = vlm::game_previews::LaunchPathEditForm;
  static std::expected<vlm::game_previews::LaunchPathEdit, std::string> from(Repr form);
  static Repr to(const vlm::game_previews::LaunchPathEdit& edit);
};

template <>
struct vlm::json::Record<vlm::game_previews::RegistrationPreview> {
  using T = vlm::game_previews::RegistrationPreview;
  static constexpr std::string_view name = "RegistrationPreview";
  static constexpr auto fields = std::tuple{
      field("gameId", &T::game_id),           field("gameName", &T::game_name),
      field("rootPath", &T::root_path),       field("platform", &T::platform),
      field("adapterSlug", &T::adapter_slug), field("adapterVersion", &T::adapter_version),
      field("steamAppId", &T::steam_app_id),  field("requestedDirectory", &T::requested_directory),
      field("stateSha256", &T::state_sha256)};
};

template <>
struct vlm::json::Record<vlm::game_previews::UpdatePreview> {
  using T = vlm::game_previews::UpdatePreview;
  static constexpr std::string_view name = "UpdatePreview";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),
                                            field("gameName", &T::game_name),
                                            field("rootPath", &T::root_path),
                                            field("targetGameName", &T::target_game_name),
                                            field("currentLaunchPath", &T::current_launch_path),
                                            field("targetLaunchPath", &T::target_launch_path),
                                            field("changesLaunchPath", &T::changes_launch_path),
                                            field("launchPathEdit", &T::launch_path_edit),
                                            field("stateSha256", &T::state_sha256)};
};

template <>
struct vlm::json::Record<vlm::game_previews::RemovalUserRoot> {
  using T = vlm::game_previews::RemovalUserRoot;
  static constexpr std::string_view name = "RemovalUserRoot";
  static constexpr auto fields = std::tuple{field("rootId", &T::root_id), field("path", &T::path)};
};

template <>
struct vlm::json::Record<vlm::game_previews::RemovalPreview> {
  using T = vlm::game_previews::RemovalPreview;
  static constexpr std::string_view name = "RemovalPreview";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id), field("gameName", &T::game_name),
                                            field("rootPath", &T::root_path), field("userRoots", &T::user_roots),
                                            field("stateSha256", &T::state_sha256)};
};

template <>
struct vlm::json::Record<vlm::game_previews::LaunchPreview> {
  using T = vlm::game_previews::LaunchPreview;
  static constexpr std::string_view name = "LaunchPreview";
  static constexpr auto fields = std::tuple{field("gameId", &T::game_id),     field("gameName", &T::game_name),
                                            field("rootPath", &T::root_path), field("launchPath", &T::launch_path),
                                            field("target", &T::target),      field("stateSha256", &T::state_sha256)};
};
