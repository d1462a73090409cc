/*
 * Turns the file and folder elements of a parsed configuration into pairs of archive path and
 * install target, then decides whether options can be chosen without asking. A MappingContext
 * built from the configuration path and the archive's file list is passed by reference through the
 * expansion, so its budget keeps shrinking from one call to the next. An element's paths are
 * normalised, rooted at the context's base and looked up in the file set before a pair is
 * appended. The automatic selection works afterwards on finished mappings and needs no context.
 * Refusals travel as error results, doubts about a selection as warnings.
 */
#include "mods/fomod/mapping.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>

#include <pugixml.hpp>

#include "core/paths/paths.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"

namespace vlm::fomod {
namespace {

std::string backslashes_as_slashes(std::string_view text) {
  std::string out(text);
  std::ranges::replace(out, '\\', '/');
  return out;
}

bool is_named(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && std::string_view(node.name()) == name;
}

std::string_view last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An empty head adds no slash, so a configuration rooted at the archive root looks up "opt/a.esp"
// and not "/opt/a.esp", which no listing entry would match.
std::string join(std::string_view head, std::string_view tail) {
  if (head.empty()) return std::string(tail);
  std::string out(head);
  out += '/';
  out += tail;
  return out;
}

}  // namespace

// "Pack/fomod/ModuleConfig.xml" gives the base "Pack", while "fomod/ModuleConfig.xml" and
// "Pack/Other/ModuleConfig.xml" both leave it empty.
MappingContext new_fomod_mapping_context(std::string_view config_path, std::span<const std::string> archive_files) {
  MappingContext context;
  context.files.insert(archive_files.begin(), archive_files.end());
  const auto last = config_path.rfind('/');
  if (last != std::string_view::npos) {
    const std::string_view folder_path = config_path.substr(0, last);
    const auto before = folder_path.rfind('/');
    const std::string_view folder = before == std::string_view::npos ? folder_path : folder_path.substr(before + 1);
    if (before != std::string_view::npos && util::equal_ignoring_ascii_case(folder, "fomod")) {
      context.base = std::string(folder_path.substr(0, before));
    }
  }
  return context;
}

// Backslashes are turned before the check, so that "..\x" is judged by its components as "../x"
// and not as one odd file name.
Result<std::string> normalize_fomod_path(std::string_view text, std::string_view kind) {
  const std::string slashed = backslashes_as_slashes(text);
  auto checked = paths::validate_relative_path_text({}, slashed);
  if (!checked) {
    return fail(AppError::invalid("FOMOD " + std::string(kind) + " 路径无效: " + checked.error().text()));
  }
  // Converted again after validation, so that callers can split the result at "/" alone.
  std::string result = backslashes_as_slashes(checked->generic_string());
  if (!util::is_valid_utf8(result)) return fail(AppError::invalid("FOMOD " + std::string(kind) + " 路径不是 UTF-8"));
  if (result.empty()) return fail(AppError::invalid("FOMOD " + std::string(kind) + " 路径为空"));
  return result;
}

// An empty text, a lone sign and "--5" are refused, because after one sign is removed at least one
// digit and nothing else must remain.
Result<std::int32_t> parse_fomod_priority(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return fail(AppError::invalid(std::string(kPriorityNotIntegerText)));
  // Read with the sign so that -2147483648 fits while 2147483648 does not.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int32_t value = 0;
  // std::from_chars accepts a leading minus but no plus, which is why "+5" reaches it as "5" and
  // "-5" unchanged. A value out of range comes back as an error, not wrapped.
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) {
    return fail(AppError::invalid(std::string(kPriorityNotIntegerText)));
  }
  return value;
}

// The single place where mappings are appended, so the budget and the path checks cover file and
// folder elements alike. With a budget of 10,000 the 10,000th call still passes and the next is
// refused.
Status push_fomod_mapping(MappingContext& context, std::string archive_path, std::string target,
                          std::optional<std::int32_t> priority, std::vector<FomodMapping>& out) {
  if (context.remaining == 0) return fail(AppError::invalid(std::string(kMappingsOverBudgetText)));
  --context.remaining;
  if (auto s = adapters::validate_package_relative_path(archive_path, false); !s) return s;
  if (auto s = adapters::validate_package_relative_path(target, false); !s) return s;
  out.push_back(FomodMapping{std::move(archive_path), std::move(target), priority});
  return {};
}

// Appends one mapping for a file element and one per contained file for a folder. When a folder
// fails halfway, the mappings already pushed stay in out and their budget stays spent, so a caller
// has to discard out on failure, as expand_fomod_files does.
Status expand_fomod_file_element(MappingContext& context, const pugi::xml_node& element, std::vector<FomodMapping>& out) {
  ++context.expanded_elements;
  const pugi::xml_attribute source_attribute = element.attribute("source");
  if (!source_attribute || util::trim_white_space(source_attribute.value()).empty()) {
    return fail(AppError::invalid("FOMOD source 属性缺失"));
  }
  auto source = normalize_fomod_path(source_attribute.value(), "source");
  if (!source) return fail(source.error());
  // Without a slash find returns npos and substr keeps the whole source, so a bare "FOMOD" is
  // refused as well.
  const std::string_view first = std::string_view(*source).substr(0, source->find('/'));
  if (util::equal_ignoring_ascii_case(first, "fomod")) return fail(AppError::invalid(std::string(kPayloadFromMetadataText)));

  std::optional<std::string> destination;
  // The raw text is kept beside the normalised one because a trailing separator decides below how
  // a file's target is built. A missing attribute reads as an empty string and leaves destination
  // unset.
  const std::string_view raw_destination = element.attribute("destination").value();
  if (!raw_destination.empty()) {
    auto normalised = normalize_fomod_path(raw_destination, "destination");
    if (!normalised) return fail(normalised.error());
    destination = std::move(*normalised);
  }

  std::optional<std::int32_t> priority;
  if (const pugi::xml_attribute attribute = element.attribute("priority")) {
    auto parsed = parse_fomod_priority(attribute.value());
    if (!parsed) return fail(parsed.error());
    priority = *parsed;
  }

  const std::string archive_path = join(context.base, *source);
  if (std::string_view(element.name()) == "file") {
    if (!context.files.contains(archive_path)) {
      return fail(AppError::invalid("FOMOD source 不在归档中: " + *source));
    }
    const std::string_view name = last_part(*source);
    std::string target;
    // For the source "opt/a.esp", no destination gives "a.esp", a destination ending in a
    // separator is a folder that receives "a.esp", and "Data/b.esp" is taken as the full target,
    // renaming the file.
    if (!destination) {
      target = std::string(name);
    } else if (raw_destination.ends_with('/') || raw_destination.ends_with('\\')) {
      target = join(*destination, name);
    } else {
      target = *destination;
    }
    return push_fomod_mapping(context, archive_path, std::move(target), priority, out);
  }

  // The closing slash keeps "Pack/optional/x" out when the folder is "Pack/opt". In the ordered
  // set the paths sharing a prefix are neighbours, so the walk may stop at the first mismatch.
  // With the destination "Data", "Pack/opt/tex/a.dds" becomes "Data/tex/a.dds".
  const std::string prefix = archive_path + "/";
  bool any = false;
  for (auto it = context.files.lower_bound(prefix); it != context.files.end() && it->starts_with(prefix); ++it) {
    any = true;
    const std::string_view rest = std::string_view(*it).substr(prefix.size());
    std::string target = destination ? join(*destination, rest) : std::string(rest);
    if (auto s = push_fomod_mapping(context, *it, std::move(target), priority, out); !s) return s;
  }
  // The set holds files only, so an empty folder cannot be told from a missing one and both are
  // refused.
  if (!any) return fail(AppError::invalid("FOMOD source 目录不存在或没有文件: " + *source));
  return {};
}

Result<std::vector<FomodMapping>> expand_fomod_files(MappingContext& context, const pugi::xml_node& element) {
  std::vector<FomodMapping> out;
  for (const pugi::xml_node& child : element.children()) {
    if (is_named(child, "file") || is_named(child, "folder")) {
      if (auto s = expand_fomod_file_element(context, child, out); !s) return fail(s.error());
    } else if (is_named(child, "files")) {
      for (const pugi::xml_node& inner : child.children()) {
        if (!is_named(inner, "file") && !is_named(inner, "folder")) continue;
        if (auto s = expand_fomod_file_element(context, inner, out); !s) return fail(s.error());
      }
    }
  }
  return out;
}

namespace {

// SelectAll qualifies when neither the group nor an option has conditions. The three kinds that
// demand a choice qualify only with a single option, since two would leave something to decide.
// Other kinds, whose text must match exactly, go to the user.
bool group_can_be_selected(const FomodGroup& group) {
  const auto option_free = [](const FomodOption& option) { return !option.has_conditions; };
  if (group.selection_type == "SelectAll") {
    return !group.has_conditions && std::ranges::all_of(group.options, option_free);
  }
  if (group.selection_type == "SelectOne" || group.selection_type == "SelectExactlyOne" ||
      group.selection_type == "SelectAtLeastOne") {
    return !group.has_conditions && group.options.size() == 1 && option_free(group.options.front());
  }
  return false;
}

}  // namespace

// Collects the required mappings and the options of the forced groups, then looks for collisions
// over the whole set. Priorities are copied along but settle no collision.
FomodAutoSelection select_fomod_automatically(const std::vector<FomodMapping>& required,
                                              const std::vector<FomodGroup>& groups, bool rule_flag) {
  FomodAutoSelection selection;
  selection.mappings = required;
  if (rule_flag) selection.warnings.emplace_back(kRuleFlagWarning);

  for (std::size_t g = 0; g < groups.size(); ++g) {
    const FomodGroup& group = groups[g];
    if (!group_can_be_selected(group)) {
      selection.warnings.push_back("FOMOD 组 " + group.name + " 不能由安全规则唯一选择；需要用户确认");
      continue;
    }
    for (std::size_t i = 0; i < group.options.size(); ++i) {
      const FomodOption& option = group.options[i];
      selection.selected_options.push_back(FomodSelectedOption{group.name, g, option.name, i});
      selection.mappings.insert(selection.mappings.end(), option.mappings.begin(), option.mappings.end());
    }
  }

  // Both sets hold views into the strings of selection.mappings, so that vector must not change
  // until the checks are done.
  std::set<std::string_view> sources;
  std::set<std::string_view> destinations;
  for (const FomodMapping& mapping : selection.mappings) {
    if (!sources.insert(mapping.source).second) {
      selection.warnings.push_back("自动选择包含重复归档源文件 " + mapping.source + "；需要用户确认");
    }
    if (!destinations.insert(mapping.destination).second) {
      selection.warnings.push_back("自动选择包含重复安装目标 " + mapping.destination + "；需要用户确认");
    }
  }
  // Finds a target that would have to be a file and a folder at once. With "a/b" and "a/b/c"
  // selected, the walk over "a/b/c" tests "a", then "a/b", and reports the clash once.
  for (const std::string_view destination : destinations) {
    for (std::size_t slash = destination.find('/'); slash != std::string_view::npos;
         slash = destination.find('/', slash + 1)) {
      if (destinations.contains(destination.substr(0, slash))) {
        selection.warnings.push_back("自动选择的安装目标 " + std::string(destination) + " 与上级文件冲突；需要用户确认");
        break;
      }
    }
  }
  if (selection.mappings.empty()) selection.warnings.emplace_back(kNothingToSelectWarning);

  // One warning discards every automatic choice, including groups that qualified by themselves.
  // The required mappings and the warnings remain.
  if (selection.warnings.empty()) {
    selection.status = SelectionStatus::Safe;
  } else {
    selection.status = SelectionStatus::RequiresUser;
    selection.selected_options.clear();
    selection.mappings = required;
  }
  return selection;
}

}  // namespace vlm::fomod
