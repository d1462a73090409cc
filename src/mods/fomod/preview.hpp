// The records of a FOMOD installer preview: the file mappings from archive paths to install
// targets, the groups and options as the configuration declares them, the automatic selection
// and the warnings a reviewer must see. Written with their keys in declared order, absent values
// as null. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/describe.hpp"

namespace vlm::fomod {

// One file to install. Folder elements do not appear here, because they are expanded into one
// record per contained file.
struct FomodMapping {
  std::string source;       // archive path, "/"-separated
  std::string destination;  // target relative to the install root
  // Absent when the element has no priority attribute, which stays distinct from an explicit 0.
  std::optional<std::int32_t> priority;

  // Compares member by member, and vectors in order, so two previews with the same mappings in a
  // different order are unequal.
  bool operator==(const FomodMapping&) const = default;
};

struct FomodOption {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> image;
  std::vector<FomodMapping> mappings;
  // Keeps a group from being selected automatically, even a SelectAll group whose other options
  // are free.
  bool has_conditions = false;

  bool operator==(const FomodOption&) const = default;
};

struct FomodGroup {
  std::string name;
  // Matched as text against names such as "SelectAll", so a spelling that is not recognised leaves
  // the group to the user.
  std::string selection_type;  // as the XML writes it
  std::vector<FomodOption> options;
  // Concerns the group as a whole and blocks its automatic selection even when none of its options
  // has conditions.
  bool has_conditions = false;

  bool operator==(const FomodGroup&) const = default;
};

// Names a chosen option by text and by position, because two groups or options may share a name.
// Both indexes count from zero: a SelectAll group that comes first and has two options yields the
// pairs 0, 0 and 0, 1.
struct FomodSelectedOption {
  std::string group;
  std::uint64_t group_index = 0;
  std::string option;
  std::uint64_t option_index = 0;

  bool operator==(const FomodSelectedOption&) const = default;
};

enum class SelectionStatus : std::uint8_t { Safe, RequiresUser };

struct FomodAutoSelection {
  // Starts at RequiresUser, so that a record nobody has evaluated does not read as safe.
  SelectionStatus status = SelectionStatus::RequiresUser;
  // Empty after any warning. It is also empty in a safe selection that consists of required
  // mappings alone.
  std::vector<FomodSelectedOption> selected_options;
  // The required mappings come first, followed by those of the chosen options in group order. When
  // the user has to decide, only the required ones are left.
  std::vector<FomodMapping> mappings;
  // select_fomod_automatically leaves this empty exactly when it sets the status to Safe.
  std::vector<std::string> warnings;

  bool operator==(const FomodAutoSelection&) const = default;
};

struct FomodPreview {
  std::string artifact_path;
  std::string artifact_sha256;
  std::string config_path;  // inside the archive, "/"-separated
  std::optional<std::string> module_name;
  // Kept apart from automatic_selection.mappings, which repeats these and may add those of chosen
  // options.
  std::vector<FomodMapping> required_mappings;
  std::vector<FomodGroup> groups;
  FomodAutoSelection automatic_selection;
  // Separate from automatic_selection.warnings, which hold the obstacles to choosing
  // automatically.
  std::vector<std::string> warnings;

  bool operator==(const FomodPreview&) const = default;
};

// The compact JSON text of a preview, keys in declared order and nulls written.
std::string write_fomod_preview_json(const FomodPreview& preview);

}  // namespace vlm::fomod

// These specialisations stand outside vlm::fomod because C++ allows them only in a namespace that
// encloses the primary template, here vlm::json.
template <>
struct vlm::json::Enum<vlm::fomod::SelectionStatus> {
  // The names follow the order of the enumerators, Safe and then RequiresUser, and both lists have
  // to stay in step.
  static constexpr std::string_view names[] = {"safe", "requires_user"};
};

template <>
struct vlm::json::Record<vlm::fomod::FomodMapping> {
  using T = vlm::fomod::FomodMapping;
  static constexpr std::string_view name = "FomodMapping";
  static constexpr auto fields = std::tuple{field("source", &T::source), field("destination", &T::destination),
                                            field("priority", &T::priority)};
};

template <>
struct vlm::json::Record<vlm::fomod::FomodOption> {
  using T = vlm::fomod::FomodOption;
  static constexpr std::string_view name = "FomodOption";
  // The JSON keys are camelCase literals separate from the member names, so renaming
  // has_conditions in C++ leaves "hasConditions" as it is for readers.
  static constexpr auto fields = std::tuple{field("name", &T::name), field("description", &T::description),
                                            field("image", &T::image), field("mappings", &T::mappings),
                                            field("hasConditions", &T::has_conditions)};
};

template <>
struct vlm::json::Record<vlm::fomod::FomodGroup> {
  using T = vlm::fomod::FomodGroup;
  static constexpr std::string_view name = "FomodGroup";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("selectionType", &T::selection_type),
                                            field("options", &T::options), field("hasConditions", &T::has_conditions)};
};

template <>
struct vlm::json::Record<vlm::fomod::FomodSelectedOption> {
  using T = vlm::fomod::FomodSelectedOption;
  static constexpr std::string_view name = "FomodSelectedOption";
  static constexpr auto fields = std::tuple{field("group", &T::group), field("groupIndex", &T::group_index),
                                            field("option", &T::option), field("optionIndex", &T::option_index)};
};

template <>
struct vlm::json::Record<vlm::fomod::FomodAutoSelection> {
  using T = vlm::fomod::FomodAutoSelection;
  static constexpr std::string_view name = "FomodAutoSelection";
  static constexpr auto fields = std::tuple{field("status", &T::status), field("selectedOptions", &T::selected_options),
                                            field("mappings", &T::mappings), field("warnings", &T::warnings)};
};

template <>
struct vlm::json::Record<vlm::fomod::FomodPreview> {
  using T = vlm::fomod::FomodPreview;
  static constexpr std::string_view name = "FomodPreview";
  static constexpr auto fields = std::tuple{field("artifactPath", &T::artifact_path),
                                            field("artifactSha256", &T::artifact_sha256),
                                            field("configPath", &T::config_path),
                                            field("moduleName", &T::module_name),
                                            field("requiredMappings", &T::required_mappings),
                                            field("groups", &T::groups),
                                            field("automaticSelection", &T::automatic_selection),
                                            field("warnings", &T::warnings)};
};
