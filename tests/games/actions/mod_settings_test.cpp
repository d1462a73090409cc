/*
 * Checks two section lookups on small XML layouts, where a match must be a node element with the
 * exact id, directly under the parent. Each case supplies the children as text, which the test
 * body wraps, parses and hands to both lookups. A repeated Mods section must end in an error,
 * while an absent section is a success that holds no value.
 */
#include <gtest/gtest.h>

#include <string>

#include "games/actions/mod_settings.hpp"

namespace vlm::game_actions {
namespace {

struct SectionCase {
  std::string name;
  std::string children;
  bool mods_found;
  bool order_found;
  bool refused;
};

class ModSettingsSections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ModSettingsSections, AreFoundAmongTheDirectChildrenOnly) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(("<children>" + GetParam().children + "</children>").c_str()));
  const pugi::xml_node parent = doc.child("children");
  auto mods = find_mods_section(parent);
  auto order = find_mod_order_section(parent);
  if (GetParam().refused) {
    ASSERT_FALSE(mods);
    EXPECT_EQ(mods.error().text(), "modsettings.lsx 的 ModuleSettings 结构不受支持");
    return;
  }
  ASSERT_TRUE(mods && order);
  EXPECT_EQ(mods->has_value(), GetParam().mods_found);
  EXPECT_EQ(order->has_value(), GetParam().order_found);
  // The outer result was checked above; the inner optional is empty when the section is absent, as
  // for the lower-case id mods.
  if (*mods) {
    EXPECT_STREQ((**mods).attribute("id").value(), "Mods");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ModSettingsSections,
    ::testing::Values(
        SectionCase{"BothSections", R"(<node id="Mods"/><node id="ModOrder"/>)", true, true, false},
        SectionCase{"TwiceFarApart", R"(<node id="Mods"/><node id="x"/><!-- c --><node id="Mods"/>)", false, false, true},
        SectionCase{"OtherCaseOrOtherElement", R"(<node id="mods"/><region id="Mods"/><node/>)", false, false, false},
        SectionCase{"NestedDeeper", R"(<node id="x"><node id="Mods"/></node><node id="ModOrder"/>)", false, true, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::game_actions
