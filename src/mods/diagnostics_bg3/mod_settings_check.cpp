/*
 * Checks the text of a mod settings file in stages: size and XML syntax, then the expected element
 * structure, then the UUIDs of the entries. A failure in the first two stages ends the check with
 * a single message and no findings. The last stage walks the Mods and ModOrder lists in file order
 * and collects findings with line numbers until the caller's maximum is reached. That order
 * matters, because the line counter shared by the findings moves forward only.
 */
#include "mods/diagnostics_bg3/mod_settings_check.hpp"

#include <cstring>
#include <set>
#include <vector>

#include <pugixml.hpp>

#include "games/actions/mod_settings.hpp"

namespace vlm::diagnostics {
namespace {

constexpr std::string_view kLimitText = "modsettings.lsx 超出 XML 检查上限";
constexpr std::string_view kDtdText = "modsettings.lsx 包含不支持的 XML DTD";
constexpr std::string_view kMalformedText = "modsettings.lsx 不是完整、格式正确的 XML";
constexpr std::string_view kStructureText = game_actions::kModSettingsUnsupportedText;

// What differs between the two lists, so that one loop can check both: the id an entry node must
// have and the message for each kind of finding.
struct ListTexts {
  std::string_view entry_id;
  std::string_view no_uuid;
  std::string_view invalid;
  std::string_view two_uuids;
  std::string_view repeat;
};
constexpr ListTexts kModsTexts = {"ModuleShortDesc", "Mods 条目缺少 UUID 属性", "Mods 条目的 UUID 值缺失或格式无效",
                                  "Mods 的同一条目包含多个 UUID 属性", "Mods 中的 UUID 在多个条目间重复"};
constexpr ListTexts kModOrderTexts = {"Module", "ModOrder 条目缺少 UUID 属性", "ModOrder 条目的 UUID 值缺失或格式无效",
                                      "ModOrder 的同一条目包含多个 UUID 属性", "ModOrder 中的 UUID 在多个条目间重复"};
constexpr std::string_view kNoMatchText = "此文件的 ModOrder UUID 在 Mods 中没有匹配条目";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whitespace between elements is layout and passes; any other character data, CDATA included, is
// stray.
bool is_stray_text(const pugi::xml_node& node) {
  if (node.type() != pugi::node_pcdata && node.type() != pugi::node_cdata) return false;
  for (const char* p = node.value(); *p; ++p) {
    if (!is_space(*p)) return true;
  }
  return false;
}

// Looks at direct children, not deeper, so callers ask for each level they care about.
bool has_stray_text(const pugi::xml_node& node) {
  for (const auto child : node.children()) {
    if (is_stray_text(child)) return true;
  }
  return false;
}

bool named(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// The element, named as given, in no namespace: no prefix in its name (the name comparison sees
// to that) and no default namespace declared on it or above it.
bool in_no_namespace(pugi::xml_node node) {
  // The presence of the attribute decides, so even an empty xmlns is refused. The walk ends at the
  // document node, which is not an element.
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    if (node.attribute("xmlns")) return false;
  }
  return true;
}

bool element_is(const pugi::xml_node& node, const char* name) { return named(node, name) && in_no_namespace(node); }

// A missing id and an empty one both give an empty view, so callers that must tell them apart test
// the attribute itself. The view points into the document and must not outlive it.
std::string_view id_of(const pugi::xml_node& node) {
  const auto id = node.attribute("id");
  return id ? std::string_view(id.value()) : std::string_view();
}

bool is_node_with_id(const pugi::xml_node& node, std::string_view id) {
  return element_is(node, "node") && node.attribute("id") && id_of(node) == id;
}

// A `node` whose element children are only `children` and `attribute`, with at most one
// `children` (exactly one when required) and no stray text in either. The `children` element,
// when there is one.
bool check_node_body(const pugi::xml_node& node, bool children_required, pugi::xml_node& children) {
  if (has_stray_text(node)) return false;
  children = pugi::xml_node();
  for (const auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (element_is(child, "children")) {
      if (children) return false;
      children = child;
    } else if (!element_is(child, "attribute")) {
      return false;
    }
  }
  if (!children) return !children_required;
  return !has_stray_text(children);
}

// A missing `children` element counts as a list without entries.
bool entries_are(const pugi::xml_node& children, std::string_view entry_id) {
  if (!children) return true;
  for (const auto child : children.children()) {
    if (child.type() != pugi::node_element) continue;
    if (!is_node_with_id(child, entry_id)) return false;
  }
  return true;
}

// Line numbers in one forward pass: CR LF, CR and LF each end a line.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  // Offsets must not decrease from call to call: the scan resumes where it stopped, and a smaller
  // offset would get the line already reached.
  std::uint64_t line_at(std::size_t offset) {
    while (pos_ < offset && pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\n') {
        ++line_;
      } else if (c == '\r') {
        ++line_;
        if (pos_ < text_.size() && text_[pos_] == '\n' && pos_ < offset) ++pos_;
      }
    }
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
};

std::size_t start_tag_offset(const pugi::xml_node& node) {
  // pugixml gives the offset of an element's name, one past its "<". For a tag opening at offset
  // 10 it reports 11, and this returns 10.
  const auto offset = static_cast<std::size_t>(node.offset_debug());
  return offset > 0 ? offset - 1 : 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Counts the node and its descendants but stops once past the limit, so a result above the limit
// means "too many", not the exact number. With a limit of 10 and 4 nodes counted, the next child
// gets a limit of 6.
std::size_t count_nodes(const pugi::xml_node& node, std::size_t limit) {
  std::size_t count = 1;
  for (auto child : node.children()) {
    count += count_nodes(child, limit - std::min(limit, count));
    if (count > limit) return count;
  }
  return count;
}

}  // namespace

// Brings the accepted spellings to 32 lower-case hex digits, so that differently written copies of
// one UUID compare equal. Nothing is returned for any other text.
std::optional<std::string> parse_mod_uuid(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // Takes off a single outer pair of parentheses; blanks inside it are not trimmed and make the
  // length checks below fail.
  if (value.size() > 1 && value.front() == '(' && value.back() == ')') value = value.substr(1, value.size() - 2);
  // The length picks the form: 45 is "urn:uuid:" (9) plus 36, and 38 is a pair of braces around
  // 36. Both leave the hyphenated form for the check below.
  if (value.size() == 45) {
    std::string prefix(value.substr(0, 9));
    for (auto& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (prefix != "urn:uuid:") return std::nullopt;
    value.remove_prefix(9);
  } else if (value.size() == 38) {
    if (value.front() != '{' || value.back() != '}') return std::nullopt;
    value = value.substr(1, 36);
  }
  std::string digits;
  if (value.size() == 32) {
    digits = std::string(value);
  } else if (value.size() == 36) {
    for (std::size_t k = 0; k < 36; ++k) {
      const bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
      // Compares two truths, so a missing hyphen at 8, 13, 18 or 23 fails just like a hyphen
      // anywhere else.
      if (hyphen != (value[k] == '-')) return std::nullopt;
      if (!hyphen) digits.push_back(value[k]);
    }
  } else {
    return std::nullopt;
  }
  for (auto& c : digits) {
    if (!is_hex(c)) return std::nullopt;
    c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return digits;
}

Bg3CheckResult check_bg3_modsettings(std::string_view text, std::size_t max_findings) {
  const auto refuse = [](std::string_view message) { return Bg3CheckResult{std::string(message), {}}; };
  // Checked before parsing, so an oversized text never reaches the XML parser.
  if (text.size() > kMaxModSettingsBytes) return refuse(kLimitText);
  pugi::xml_document doc;
  // pugixml drops a document type declaration without a trace by default; parse_doctype keeps it
  // as a node, which the loop below needs in order to refuse it.
  const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                      pugi::encoding_utf8);
  if (parsed.status == pugi::status_bad_doctype) return refuse(kDtdText);
  if (!parsed) return refuse(kMalformedText);
  for (const auto child : doc.children()) {
    if (child.type() == pugi::node_doctype) return refuse(kDtdText);
  }
  // The count includes the document node itself.
  if (count_nodes(doc, kMaxModSettingsNodes) > kMaxModSettingsNodes) return refuse(kLimitText);

  // The structure, from the root down.
  const pugi::xml_node save = doc.document_element();
  if (!element_is(save, "save") || has_stray_text(save) || !save.first_child()) return refuse(kStructureText);
  pugi::xml_node region;
  for (const auto child : save.children()) {
    if (!element_is(child, "region") || std::string_view(child.attribute("id").value()) != "ModuleSettings" ||
        !child.attribute("id")) {
      continue;
    }
    // Other regions are ignored, but a second ModuleSettings region would leave open which one
    // counts.
    if (region) return refuse(kStructureText);
    region = child;
  }
  if (!region) return refuse(kStructureText);
  pugi::xml_node root;
  for (const auto child : region.children()) {
    if (child.type() != pugi::node_element) continue;
    // The region may hold one element, the root node; another element before or after it is
    // refused.
    if (root || !is_node_with_id(child, "root")) return refuse(kStructureText);
    root = child;
  }
  if (!root || has_stray_text(region)) return refuse(kStructureText);
  pugi::xml_node root_children;
  if (!check_node_body(root, true, root_children)) return refuse(kStructureText);
  // Sections other than the two checked here may exist, provided they are `node` elements with a
  // non-empty id.
  for (const auto child : root_children.children()) {
    if (child.type() != pugi::node_element) continue;
    if (!element_is(child, "node") || !child.attribute("id") || id_of(child).empty()) return refuse(kStructureText);
  }
  auto mods = game_actions::find_mods_section(root_children);
  // The Mods section is required, though it may lack a `children` element and so have no entries.
  if (!mods || !*mods || !in_no_namespace(**mods)) return refuse(kStructureText);
  pugi::xml_node mods_children;
  if (!check_node_body(**mods, false, mods_children) || !entries_are(mods_children, kModsTexts.entry_id)) {
    return refuse(kStructureText);
  }
  auto order = game_actions::find_mod_order_section(root_children);
  if (!order) return refuse(kStructureText);
  pugi::xml_node order_children;
  // The ModOrder section is optional. Without it `order_children` stays null and that list is not
  // checked.
  if (*order && (!in_no_namespace(**order) || !check_node_body(**order, false, order_children) ||
                 !entries_are(order_children, kModOrderTexts.entry_id))) {
    return refuse(kStructureText);
  }

  Bg3CheckResult result;
  // Findings are appended before the maximum is tested, so a maximum of zero has to leave here or
  // one would slip in. Structural problems are still reported in that case.
  if (max_findings == 0) return result;

  // The UUID attribute elements of an entry.
  const auto uuid_attributes = [](const pugi::xml_node& entry) {
    std::vector<pugi::xml_node> out;
    for (const auto child : entry.children()) {
      if (element_is(child, "attribute") && child.attribute("id") && id_of(child) == "UUID") out.push_back(child);
    }
    return out;
  };

  std::set<std::string> mods_set;
  // Turns false at the first Mods entry without exactly one readable UUID. That entry could be the
  // match for any ModOrder UUID, so the no-match check is then dropped for the whole file.
  bool mods_valid = true;
  // The set is used for ModOrder entries alone, so it is not gathered without that section.
  if (*order && mods_children) {
    for (const auto entry : mods_children.children()) {
      if (entry.type() != pugi::node_element) continue;
      const auto found = uuid_attributes(entry);
      const auto value = found.size() == 1 && found[0].attribute("value")
                             ? parse_mod_uuid(found[0].attribute("value").value())
                             : std::nullopt;
      if (value) {
        mods_set.insert(*value);
      } else {
        mods_valid = false;
      }
    }
  }

  LineCounter lines(text);
  struct List {
    pugi::xml_node children;
    const ListTexts* texts;
    bool order;
  };
  std::vector<List> lists;
  if (mods_children) lists.push_back({mods_children, &kModsTexts, false});
  if (order_children) lists.push_back({order_children, &kModOrderTexts, true});
  // The sections may come in either order in the file. Sorting them by position gives the line
  // counter rising offsets and the findings the order of the file.
  if (lists.size() == 2 && lists[1].children.offset_debug() < lists[0].children.offset_debug()) {
    std::swap(lists[0], lists[1]);
  }
  // Returns true once the maximum is reached, and the callers then leave with what was collected.
  const auto add = [&](std::string_view message, const pugi::xml_node& at) {
    result.findings.push_back({std::string(message), lines.line_at(start_tag_offset(at))});
    return result.findings.size() >= max_findings;
  };
  // An entry yields at most one finding: the tests run from no UUID through several and invalid to
  // repeated and unmatched, and the first that applies ends it.
  for (const auto& list : lists) {
    std::set<std::string> seen;
    for (const auto entry : list.children.children()) {
      if (entry.type() != pugi::node_element) continue;
      const auto found = uuid_attributes(entry);
      if (found.empty()) {
        if (add(list.texts->no_uuid, entry)) return result;
        continue;
      }
      if (found.size() > 1) {
        // Points at the second UUID attribute, the first one that is too many.
        if (add(list.texts->two_uuids, found[1])) return result;
        continue;
      }
      const auto value_attribute = found[0].attribute("value");
      const auto uuid = value_attribute ? parse_mod_uuid(value_attribute.value()) : std::nullopt;
      if (!uuid) {
        if (add(list.texts->invalid, found[0])) return result;
        continue;
      }
      // `seen` starts empty for each list, so a UUID found in both Mods and ModOrder is no repeat.
      // Within a list the first occurrence passes and the later ones are reported.
      if (!seen.insert(*uuid).second) {
        if (add(list.texts->repeat, found[0])) return result;
        continue;
      }
      if (list.order && mods_valid && !mods_set.contains(*uuid)) {
        if (add(kNoMatchText, found[0])) return result;
      }
    }
  }
  return result;
}

}  // namespace vlm::diagnostics
