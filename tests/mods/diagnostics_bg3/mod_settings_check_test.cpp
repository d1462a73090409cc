/*
 * Checks check_bg3_modsettings and parse_mod_uuid on text built in memory. A document is either
 * refused as a whole, with one reason and no findings, or accepted and judged entry by entry, each
 * finding carrying a line number. The helper document() puts one element on a line, and the
 * expected numbers depend on that layout, so a change to it shifts them. Mods entries are judged
 * first in importance: when one is invalid, ModOrder is not matched against them.
 */
#include "mods/diagnostics_bg3/mod_settings_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm::diagnostics {
namespace {

const std::string kA = "11111111-2222-3333-4444-555555555555";
const std::string kB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Node and attribute share one line, so a finding has the same line number whichever of the two it
// points at.
std::string entry(const std::string& id, const std::string& uuid) {
  return "<node id=\"" + id + "\"><attribute id=\"UUID\" type=\"FixedString\" value=\"" + uuid + "\"/></node>";
}

// A modsettings.lsx with the given Mods and ModOrder entries (no ModOrder node when `order` is
// empty and `with_order` false), one element a line, joined by `eol`.
std::string document(const std::vector<std::string>& mods, const std::vector<std::string>& order, bool with_order = true,
                     const std::string& eol = "\n") {
  std::vector<std::string> lines = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                    "<save>",
                                    "<version major=\"4\" minor=\"0\"/>",
                                    "<region id=\"ModuleSettings\">",
                                    "<node id=\"root\">",
                                    "<children>"};
  // An empty order with with_order true still writes a ModOrder node without entries, which is not
  // the same document as one that lacks the node.
  if (with_order) {
    lines.push_back("<node id=\"ModOrder\"><children>");
    for (const auto& uuid : order) lines.push_back(entry("Module", uuid));
    lines.push_back("</children></node>");
  }
  lines.push_back("<node id=\"Mods\"><children>");
  for (const auto& uuid : mods) lines.push_back(entry("ModuleShortDesc", uuid));
  lines.insert(lines.end(), {"</children></node>", "</children>", "</node>", "</region>", "</save>"});
  std::string out;
  // The last line gets a line end too, so the text closes with 8 characters, "</save>" and the
  // line feed. The unclosed case below cuts off exactly these.
  for (const auto& line : lines) out += line + eol;
  return out;
}

TEST(Bg3ModSettings, RefusalsTellTheirCause) {
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;
  };
  const std::string structure = "modsettings.lsx 的 ModuleSettings 结构不受支持";
  const std::string good = document({kA}, {kA});
  // Works on a fresh copy of the good text and changes the first match only. The searched text
  // must occur in it, since find() gives npos otherwise and replace() throws.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Elements that are tiny but many, so that the node count is tested and not the depth.
  std::string many_nodes;
  for (int k = 0; k < 33'000; ++k) many_nodes += "<a/>";
  // The too large text consists of spaces only, yet it gets the reason for the limit and not the
  // one for malformed XML that short white space gets, so size is judged before content. The other
  // root case may use an offset taken from the good text because "<load>" is as long as "<save>";
  // the 7 is the length of "</save>".
  const std::vector<Case> cases = {
      {"doctype", "<!DOCTYPE save>" + good.substr(good.find("<save>")), "modsettings.lsx 包含不支持的 XML DTD"},
      {"white space only", "  \n\t", "modsettings.lsx 不是完整、格式正确的 XML"},
      {"unclosed", good.substr(0, good.size() - 8), "modsettings.lsx 不是完整、格式正确的 XML"},
      {"too large", std::string(kMaxModSettingsBytes + 1, ' '), "modsettings.lsx 超出 XML 检查上限"},
      {"too many nodes", "<save>" + many_nodes + "</save>", "modsettings.lsx 超出 XML 检查上限"},
      {"other root", replaced("<save>", "<load>").replace(good.rfind("</save>"), 7, "</load>"), structure},
      {"two regions",
       replaced("</region>", "</region><region id=\"ModuleSettings\"><node id=\"root\"><children/></node></region>"),
       structure},
      {"text inside root", replaced("<node id=\"root\">", "<node id=\"root\">x"), structure},
      {"second children", replaced("</children>\n</node>\n</region>", "</children>\n<children/>\n</node>\n</region>"),
       structure},
      {"node without id", replaced("<node id=\"Mods\">", "<node/><node id=\"Mods\">"), structure},
      {"Module under Mods", replaced(entry("ModuleShortDesc", kA), entry("Module", kA)), structure},
      {"default namespace", replaced("<save>", "<save xmlns=\"urn:x\">"), structure},
  };
  for (const auto& c : cases) {
    const auto result = check_bg3_modsettings(c.text);
    // The refusal is optional, so an accepted document would fail here as well: an empty optional
    // equals no string.
    EXPECT_EQ(result.refusal, c.refusal) << c.name;
    EXPECT_TRUE(result.findings.empty()) << c.name;
  }
}

TEST(Bg3ModSettings, RepeatedOrderUuidIsFoundForTheSecondEntryOnly) {
  const auto result = check_bg3_modsettings(document({kA, kB}, {kA, kA}));
  ASSERT_FALSE(result.refusal.has_value()) << *result.refusal;
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].message, "ModOrder 中的 UUID 在多个条目间重复");
  EXPECT_EQ(result.findings[0].line, 9u);
}

TEST(Bg3ModSettings, LineNumbersAreTheSameForEveryLineEnd) {
  const std::vector<std::string> mods = {kA, "not-a-uuid"};
  const std::vector<std::string> order = {kB};
  std::vector<std::vector<std::uint64_t>> lines;
  // A carriage return with a line feed has to count as one line end, and a lone carriage return as
  // one too. Counting either character by itself would give wrong numbers for one of the three
  // forms.
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    const auto result = check_bg3_modsettings(document(mods, order, true, eol));
    ASSERT_FALSE(result.refusal.has_value()) << *result.refusal;
    std::vector<std::uint64_t> found;
    for (const auto& f : result.findings) found.push_back(f.line);
    lines.push_back(found);
    ASSERT_EQ(result.findings.size(), 1u);
    // One Mods entry is invalid, so ModOrder entries are not matched against Mods.
    EXPECT_EQ(result.findings[0].message, "Mods 条目的 UUID 值缺失或格式无效");
  }
  EXPECT_EQ(lines[0], (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]);
}

TEST(Bg3ModSettings, EntryFindings) {
  const std::string two = "<node id=\"ModuleShortDesc\"><attribute id=\"UUID\" value=\"" + kA +
                          "\"/>\n<attribute id=\"UUID\" value=\"" + kB + "\"/></node>";
  std::string text = document({kA}, {kB});
  text.replace(text.find(entry("ModuleShortDesc", kA)), entry("ModuleShortDesc", kA).size(),
               two + "\n<node id=\"ModuleShortDesc\"/>");
  const auto result = check_bg3_modsettings(text);
  ASSERT_FALSE(result.refusal.has_value()) << *result.refusal;
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& f : result.findings) got.emplace_back(f.message, f.line);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"Mods 的同一条目包含多个 UUID 属性", 12},
                     {"Mods 条目缺少 UUID 属性", 13},
                 }));
  // Without ModOrder only the Mods list is judged; a valid order UUID without a Mods entry is
  // found when every Mods entry is valid.
  EXPECT_TRUE(check_bg3_modsettings(document({kA}, {}, false)).findings.empty());
  const auto unmatched = check_bg3_modsettings(document({kA}, {kB}));
  ASSERT_EQ(unmatched.findings.size(), 1u);
  EXPECT_EQ(unmatched.findings[0].message, "此文件的 ModOrder UUID 在 Mods 中没有匹配条目");
  // The same text gives one finding in the check above; with 0 as second argument it gives none.
  EXPECT_EQ(check_bg3_modsettings(document({kA}, {kB}), 0).findings.size(), 0u);
}

TEST(Bg3ModSettings, UuidForms) {
  // Case, outer blanks, a matching pair of brackets, the URN prefix and missing dashes are
  // tolerated. The refused forms include a last group of 11 digits, a bracket without its partner
  // and a dash moved by one place, which fails although all 32 digits are there.
  const std::vector<std::pair<std::string, bool>> cases = {
      {kA, true},
      {"  (" + kA + ")  ", true},
      {"{" + kA + "}", true},
      {"URN:UUID:" + kA, true},
      {"11111111222233334444555555555555", true},
      {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", true},
      {"11111111-2222-3333-4444-55555555555", false},
      {"1111111-12222-3333-4444-555555555555", false},
      {"{" + kA, false},
      {"gggggggg-2222-3333-4444-555555555555", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_mod_uuid(text).has_value(), valid) << text;
  // The result is 32 lower-case digits without dashes, so different spellings of one UUID compare
  // equal.
  EXPECT_EQ(parse_mod_uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), "aaaaaaaabbbbccccddddeeeeeeeeeeee");
}

}  // namespace
}  // namespace vlm::diagnostics
