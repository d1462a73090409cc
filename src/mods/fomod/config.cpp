/*
 * Turns a FOMOD ModuleConfig.xml from an extracted archive into a preview of groups, options and
 * file mappings. read_fomod_module_config starts from the disk: it picks the config among the
 * staged files, reads it, compares its digest with the recorded one and passes the same bytes on.
 * parse_fomod_config checks the raw bytes, loads the XML and walks required files, steps, groups
 * and plugins with one shared MappingContext. Conditions are detected, not evaluated; they feed
 * the flag given to the automatic selection, which parse_fomod_config_checked overrides when the
 * archive carries extra scripts.
 */
#include "mods/fomod/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "core/paths/paths.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "mods/fomod/mapping.hpp"

namespace vlm::fomod {
namespace {

constexpr std::string_view kDoctypeMarker = "<!doctype";

// The name must match exactly, including case. An empty node has another type and gives false, so
// callers can pass the result of a failed lookup.
bool is_element(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && std::string_view(node.name()) == name;
}

// Returns an empty node, which tests as false, when there is no such child. Deeper descendants are
// not searched.
pugi::xml_node first_child_element(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_node& child : node.children()) {
    if (is_element(child, name)) return child;
  }
  return {};
}

pugi::xml_node first_element_child(const pugi::xml_node& node) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

// The element's own character data, every text and CDATA piece directly inside it.
std::string element_text(const pugi::xml_node& node) {
  // Text inside nested elements is left out: "a<b>x</b>c" gives "ac".
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// Every element below `node` (not `node` itself) named `name`, in document order, until the
// first refusal, which is returned.
template <typename Visit>
Status for_each_descendant(const pugi::xml_node& node, std::string_view name, Visit&& visit) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == name) {
      if (auto s = visit(child); !s) return s;
    }
    // The search also goes below a match, so a matching element nested in another one is visited
    // too, after the outer one.
    if (auto s = for_each_descendant(child, name, visit); !s) return s;
  }
  return {};
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder that directly holds the path, or empty at the archive root.
std::string_view parent_component(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return last_component(path.substr(0, slash));
}

bool is_config_name(std::string_view name) { return util::equal_ignoring_ascii_case(name, "moduleconfig.xml"); }

// Looks only at the folder directly above the file, at whatever depth:
// "pkg/FOMOD/ModuleConfig.xml" qualifies, "fomod/old/ModuleConfig.xml" does not.
bool lies_in_fomod_folder(std::string_view path) { return util::equal_ignoring_ascii_case(parent_component(path), "fomod"); }

// Expects forward slashes, which read_fomod_module_config puts in before it passes the list on.
bool has_extra_scripts(std::span<const std::string> files) {
  return std::ranges::any_of(files, [](const std::string& path) {
    if (!lies_in_fomod_folder(path)) return false;
    const std::string name = util::ascii_lowercase(last_component(path));
    return name == "script.txt" || name == "script.xml" || name == "script.cs";
  });
}

// Searches the whole text, so a config that mentions the marker only inside a comment or CDATA
// section is refused as well.
bool contains_doctype(std::string_view bytes) {
  // The marker is written in lower case, so folding the bytes alone is enough.
  return !std::ranges::search(bytes, kDoctypeMarker, {}, util::ascii_lower).empty();
}

// True only when the descriptor holds a single element, a "type" with one of the three names
// below. An empty descriptor, another type name or a second element makes it false, so anything
// unfamiliar is treated as a condition.
bool is_condition_free_descriptor(const pugi::xml_node& descriptor) {
  const pugi::xml_node type = first_element_child(descriptor);
  if (!is_element(type, "type")) return false;
  const std::string_view name = type.attribute("name").value();
  if (name != "Required" && name != "Optional" && name != "Recommended") return false;
  // Starting from the first element child is enough, as no element can come before it.
  for (pugi::xml_node next = type.next_sibling(); next; next = next.next_sibling()) {
    if (next.type() == pugi::node_element) return false;
  }
  return true;
}

// Judges this one element without its children; fomod_has_conditions does the descent.
bool element_is_condition(const pugi::xml_node& node) {
  static constexpr std::array<std::string_view, 10> kConditionElements = {
      "script",         "visible",        "dependencies",   "flagDependency",     "fileDependency",
      "gameDependency", "conditionFlags", "dependencyType", "moduleDependencies", "conditionalFileInstalls"};
  const std::string_view name = node.name();
  if (std::ranges::find(kConditionElements, name) != kConditionElements.end()) return true;
  if (name == "file" || name == "folder") {
    for (const char* attribute : {"alwaysInstall", "installIfUsable"}) {
      const pugi::xml_attribute value = node.attribute(attribute);
      // A missing attribute is no condition, but a present one counts unless it is exactly "false"
      // or "0". So "true", "False" and an empty value all count, which errs towards asking the
      // user.
      if (value && std::string_view(value.value()) != "false" && std::string_view(value.value()) != "0") return true;
    }
  }
  return name == "typeDescriptor" && !is_condition_free_descriptor(node);
}

// Counts file and folder elements at every depth below the node, wherever they stand.
// parse_fomod_config compares the total with the number the mapping context expanded.
std::uint64_t count_file_elements(const pugi::xml_node& node) {
  std::uint64_t count = 0;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "file" || name == "folder") ++count;
    count += count_file_elements(child);
  }
  return count;
}

Result<FomodOption> read_option(MappingContext& context, const pugi::xml_node& plugin) {
  FomodOption option;
  option.name = normalize_fomod_text(plugin.attribute("name").value()).value_or("未命名选项");
  if (const pugi::xml_node description = first_child_element(plugin, "description")) {
    option.description = normalize_fomod_text(element_text(description));
  }
  if (const pugi::xml_node image = first_child_element(plugin, "image")) {
    if (const pugi::xml_attribute path = image.attribute("path")) {
      auto normalised = normalize_fomod_path(path.value(), "image");
      option.image = normalised ? std::move(*normalised) : std::string(path.value());
    }
  }
  // The context is shared by the whole config, so its expansion count goes on growing from plugin
  // to plugin.
  auto mappings = expand_fomod_files(context, plugin);
  if (!mappings) return fail(mappings.error());
  option.mappings = std::move(*mappings);
  option.has_conditions = fomod_has_conditions(plugin);
  return option;
}

// Plugins are found at any depth below the group. `step_visible` says that the enclosing step has
// a "visible" element, which lies outside the group and so cannot be found by scanning the group
// itself.
Result<FomodGroup> read_group(MappingContext& context, const pugi::xml_node& group_node, bool step_visible) {
  FomodGroup group;
  auto read = for_each_descendant(group_node, "plugin", [&](const pugi::xml_node& plugin) -> Status {
    // The limit is tested before the plugin is read, so no mappings are expanded for an option
    // that would be refused.
    if (group.options.size() >= kMaxOptionsPerGroup) return fail(AppError::invalid(std::string(kTooManyOptionsText)));
    auto option = read_option(context, plugin);
    if (!option) return fail(option.error());
    group.options.push_back(std::move(*option));
    return {};
  });
  if (!read) return fail(read.error());
  group.name = normalize_fomod_text(group_node.attribute("name").value()).value_or("未命名组");
  const pugi::xml_attribute type = group_node.attribute("type");
  // Only a missing attribute falls back to SelectAny. An empty or unknown value is kept as written
  // and leads to a warning in add_group_warnings.
  group.selection_type = type ? type.value() : "SelectAny";
  group.has_conditions = fomod_has_conditions(group_node) || step_visible;
  return group;
}

// Adds up to two warnings, one for the selection type and one for options with conditions. A
// condition that comes only from the step or the group sets the group's flag but gives no warning
// here.
void add_group_warnings(const FomodGroup& group, std::vector<std::string>& warnings) {
  if (group.selection_type != "SelectAny" && group.selection_type != "SelectAll") {
    warnings.push_back("FOMOD 组 " + group.name + " 使用 " + group.selection_type + " 选择约束；安装前仍需用户确认");
  }
  if (std::ranges::any_of(group.options, &FomodOption::has_conditions)) {
    warnings.push_back("FOMOD 组 " + group.name + " 含条件或依赖；未根据游戏状态自动选择");
  }
}

// Reads to the end of the file or to the cap, whichever comes first, joining short reads and
// retrying interrupted ones. The cap has to exceed kMaxConfigBytes: otherwise an oversized file
// would be cut to an allowed size and fail as changed instead of too large.
Result<std::string> read_capped(int fd) {
  std::string bytes;
  bytes.resize(kFomodConfigReadLimit);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_from_errno(errno, kConfigUnreadableText));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// A single config in a fomod folder wins over others elsewhere: with "fomod/ModuleConfig.xml" and
// "docs/ModuleConfig.xml" the first is chosen. Without that, a config is accepted only if it is
// the sole one in the archive. Two in fomod folders are refused, as the choice would be a guess.
Result<std::string> locate_fomod_config(std::span<const std::string> archive_files) {
  std::vector<std::string_view> candidates;
  for (const std::string& path : archive_files) {
    if (is_config_name(last_component(path))) candidates.push_back(path);
  }
  std::ranges::sort(candidates);
  if (candidates.empty()) return fail(AppError::not_found(std::string(kNoConfigText)));
  std::vector<std::string_view> in_fomod;
  std::ranges::copy_if(candidates, std::back_inserter(in_fomod), lies_in_fomod_folder);
  if (in_fomod.size() == 1) return std::string(in_fomod.front());
  if (candidates.size() == 1) return std::string(candidates.front());
  return fail(AppError::invalid(std::string(kSeveralConfigsText)));
}

// Gives nothing for blank text, so callers can supply a fallback name. Text of exactly
// kMaxTextCharacters is kept whole; longer text is cut to that many characters, and the ellipsis
// then adds one more.
std::optional<std::string> normalize_fomod_text(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (util::character_count(trimmed) <= kMaxTextCharacters) return std::string(trimmed);
  return std::string(util::first_characters(trimmed, kMaxTextCharacters)) + "…";
}

// Tests the element itself as well as everything below it, and stops at the first condition.
bool fomod_has_conditions(const pugi::xml_node& element) {
  if (element.type() == pugi::node_element && element_is_condition(element)) return true;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element && fomod_has_conditions(child)) return true;
  }
  return false;
}

Result<FomodPreview> parse_fomod_config(std::string_view bytes, std::string_view config_path,
                                        std::span<const std::string> archive_files, std::string_view artifact_path,
                                        std::string_view artifact_sha256) {
  // The order matters: nothing reaches the XML reader that the byte checks did not pass.
  if (bytes.size() > kMaxConfigBytes) return fail(AppError::invalid(std::string(kConfigTooLargeText)));
  if (contains_doctype(bytes)) return fail(AppError::invalid(std::string(kDoctypeText)));
  if (!util::is_valid_utf8(bytes)) return fail(AppError::invalid(std::string(kConfigNotUtf8Text)));

  pugi::xml_document document;
  // The encoding is forced: a byte-order mark or declaration naming another encoding is never
  // followed. Without parse_doctype no DTD is read, and pugixml knows only the five predefined
  // entities and character references.
  const pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default,
                                                             pugi::encoding_utf8);
  if (!parsed) {
    return fail(AppError::invalid(fmt::format("{}{} (offset {})", kXmlInvalidPrefix, parsed.description(), parsed.offset)));
  }
  const pugi::xml_node root = document.document_element();
  if (!is_element(root, "config")) return fail(AppError::invalid(std::string(kRootNotConfigText)));

  FomodPreview preview;
  preview.artifact_path = std::string(artifact_path);
  preview.artifact_sha256 = std::string(artifact_sha256);
  preview.config_path = std::string(config_path);
  if (const pugi::xml_node name = first_child_element(root, "moduleName")) {
    preview.module_name = normalize_fomod_text(element_text(name));
  }

  // One context serves the required files and all plugins, so its expansion count covers the whole
  // walk below.
  MappingContext context = new_fomod_mapping_context(config_path, archive_files);
  if (const pugi::xml_node required = first_child_element(root, "requiredInstallFiles")) {
    auto mappings = expand_fomod_files(context, required);
    if (!mappings) return fail(mappings.error());
    preview.required_mappings = std::move(*mappings);
  }

  if (const pugi::xml_node steps = first_child_element(root, "installSteps")) {
    for (const pugi::xml_node& step : steps.children()) {
      if (!is_element(step, "installStep")) continue;
      // Only a direct child of the step counts here; a "visible" inside a group is found by the
      // scan in read_group.
      const bool step_visible = static_cast<bool>(first_child_element(step, "visible"));
      auto read = for_each_descendant(step, "group", [&](const pugi::xml_node& group_node) -> Status {
        // The limit holds for the whole config, not for each step.
        if (preview.groups.size() >= kMaxGroups) return fail(AppError::invalid(std::string(kTooManyGroupsText)));
        auto group = read_group(context, group_node, step_visible);
        if (!group) return fail(group.error());
        add_group_warnings(*group, preview.warnings);
        preview.groups.push_back(std::move(*group));
        return {};
      });
      if (!read) return fail(read.error());
    }
  }
  if (preview.groups.empty() && preview.required_mappings.empty()) {
    preview.warnings.emplace_back(kNothingReviewableWarning);
  }

  // Has to run after all expansions. A differing count means that some file elements lie where the
  // walk did not expand them, or were expanded more than once: with 5 in the document and 4
  // expanded, the flag is set even if no condition was found.
  const bool rule_flag = fomod_has_conditions(root) || count_file_elements(root) != context.expanded_elements;
  preview.automatic_selection = select_fomod_automatically(preview.required_mappings, preview.groups, rule_flag);
  return preview;
}

Result<FomodPreview> parse_fomod_config_checked(std::string_view bytes, std::string_view config_path,
                                                std::span<const std::string> archive_files, std::string_view artifact_path,
                                                std::string_view artifact_sha256) {
  auto preview = parse_fomod_config(bytes, config_path, archive_files, artifact_path, artifact_sha256);
  if (!preview) return preview;
  // What the scripts do is not examined. Their presence alone sends the choice back to the user:
  // automatically selected options are dropped and only the required mappings stay, while the
  // groups remain in the preview.
  if (has_extra_scripts(archive_files)) {
    FomodAutoSelection& selection = preview->automatic_selection;
    selection.status = SelectionStatus::RequiresUser;
    selection.selected_options.clear();
    selection.mappings = preview->required_mappings;
    selection.warnings.emplace_back(kExtraScriptsWarning);
  }
  return preview;
}

Result<FomodPreview> read_fomod_module_config(const archive::StagedArchive& preview, std::string_view artifact_path,
                                              std::string_view artifact_sha256) {
  namespace fs = std::filesystem;
  const fs::path folder(preview.staging.path);
  // Relative path -> (extracted file, its digest), only for paths that are valid text.
  std::map<std::string, std::pair<std::string, std::string>> extracted;
  std::vector<std::string> relative_files;
  for (const auto& [path, sha256] : preview.files) {
    std::string relative = fs::path(path).lexically_relative(folder).generic_string();
    // A file left out here is unknown to all later steps, including the config search, the script
    // test and the mappings.
    if (relative.empty() || !util::is_valid_utf8(relative)) continue;
    std::ranges::replace(relative, '\\', '/');
    relative_files.push_back(relative);
    // If two files end up with the same relative path, emplace keeps the first, but relative_files
    // lists both. A config listed twice is then refused by locate_fomod_config, so the digest
    // looked up below belongs to one definite file.
    extracted.emplace(std::move(relative), std::pair{path, sha256});
  }

  auto config_path = locate_fomod_config(relative_files);
  if (!config_path) return fail(config_path.error());
  // Cannot throw, because each path in relative_files was also added as a key.
  const auto& [absolute, recorded_sha256] = extracted.at(*config_path);
  if (config_path->starts_with("../") || !paths::path_starts_with_components_exact(folder, fs::path(absolute))) {
    return fail(AppError::invalid(std::string(kOutsidePreviewText)));
  }

  auto fd = safe_fs::open_file_read(absolute);
  if (!fd) return fail(fd.error());
  auto bytes = read_capped(fd->get());
  if (!bytes) return fail(bytes.error());
  // Tested before the digest, so an oversized file is reported as too large and not as changed.
  if (bytes->size() > kMaxConfigBytes) return fail(AppError::invalid(std::string(kConfigTooLargeText)));
  // The digest is taken from the bytes in memory, and those same bytes are parsed, so a later
  // change on disk cannot slip in between the check and the parse.
  if (util::hex_encode(util::sha256(*bytes)) != recorded_sha256) {
    return fail(AppError::conflict(std::string(kConfigChangedText)));
  }
  return parse_fomod_config_checked(*bytes, *config_path, relative_files, artifact_path, artifact_sha256);
}

}  // namespace vlm::fomod
