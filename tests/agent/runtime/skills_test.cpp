/*
 * Checks skills from three sides: the SKILL.md parser, the list that merges built-in skills with
 * stored ones, and the summary offered to the model in the system prompt. The parser tests feed
 * text straight in and compare the description or the error. The listing tests insert database
 * rows and install callbacks on a shared StoredSkillChecks, which must be set before the list is
 * read because the listing calls them for stored skills. Entries that fail a check stay in the
 * list with an issue, while the summary leaves them out.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/context/system_prompt.hpp"
#include "agent/skills/skill_list.hpp"
#include "games/adapters/skill_markdown.hpp"
#include "agent_fixture.hpp"
#include "core/json/record.hpp"
#include "model/system_skills/system_skills.hpp"

namespace vlm::agent::testing {
namespace {

// ---- the SKILL.md format ----

struct ParseCase {
  // Used as the test's name suffix, so it must be unique within the suite and hold only letters,
  // digits or underscores.
  std::string label;
  std::string text;
  std::string expected;  // the description, or the error's text when `fails`
  bool fails = false;
  // The name handed to the parser, which the document's own name has to match. Two cases pass a
  // name that is itself refused.
  std::string expected_name = "demo";
};

// The front matter must end with a line feed, or the closing "---" would join its last line.
std::string doc(const std::string& front_matter, const std::string& body = "Body\n") {
  return "---\n" + front_matter + "---\n" + body;
}
std::string with_description(const std::string& value) { return doc("name: demo\ndescription: " + value + "\n"); }

// Fills ParseCase by position, so the order of its first fields matters here and in refused, whose
// fourth value sets fails.
ParseCase ok(std::string label, std::string text, std::string description) {
  return {std::move(label), std::move(text), std::move(description)};
}
ParseCase refused(std::string label, std::string text, std::string error) {
  return {std::move(label), std::move(text), std::move(error), true};
}

// Expected where an unquoted value would mean something else in YAML. Reserved words are refused
// only as the whole value, in whatever case the cases try: "yes" and "NULL" fail, "Yes please"
// passes. A colon or hash is refused next to a space, as in "a: b" and "a #b", while "a:b#c"
// passes. An empty value and an unclosed single quote get the same error.
constexpr const char* kScalar = "frontmatter 不支持此 YAML 标量语法";
// Covers both a missing closing line and a body of nothing but spaces, tabs and line feeds. It
// comes before the check for missing keys: a blank body without a name gives this error, not the
// one about the name.
constexpr const char* kUnclosed = "SKILL.md frontmatter 未闭合或正文为空";
// The length is counted in characters, not bytes. 1023 letters and one Chinese character make 1024
// characters, or 1026 bytes in UTF-8, and are accepted; one letter more is refused. A description
// of blanks, an angle bracket and a different name give this text too.
constexpr const char* kNameRule = "SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号";

class SkillMarkdown : public ::testing::TestWithParam<ParseCase> {};

// One body serves both outcomes, and fails picks the branch. The refusal is compared as a whole
// AppError built with invalid, not by its text alone.
TEST_P(SkillMarkdown, ParsesOrRefuses) {
  const auto& c = GetParam();
  auto parsed = adapters::parse_skill_markdown(c.text, c.expected_name);
  if (c.fails) {
    ASSERT_FALSE(parsed) << parsed->description;
    EXPECT_EQ(parsed.error(), AppError::invalid(c.expected));
  } else {
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->name, c.expected_name);
    EXPECT_EQ(parsed->description, c.expected);
  }
}

// The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
// stop after "x". That text has no front matter either, so its error shows that the NUL check runs
// first. The opening and closing lines must be exactly "---": a trailing space makes the opening
// one missing and turns the closing one into a malformed key line. CRLF line ends are accepted, a
// byte order mark is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkillMarkdown,
    ::testing::Values(
        ok("LineFeeds", with_description("Does things"), "Does things"),
        ok("CarriageReturnLineFeeds", "---\r\nname: demo\r\ndescription: Does things\r\n---\r\n\r\nBody\r\n", "Does things"),
        ok("NoFinalLineFeed", doc("name: demo\ndescription: d\n", "Body"), "d"),
        ok("BlankLinesBetweenKeys", doc("\nname: demo\n  \t\ndescription: d\n\n"), "d"),
        ok("DoubledApostrophe", with_description("'it''s fine'"), "it's fine"),
        ok("FourApostrophes", with_description("''''"), "'"),
        ok("DoubleQuotedEscapes", with_description(R"("caf\u00e9 \"x\" \/")"), "café \"x\" /"),
        ok("NameInSingleQuotes", doc("name: 'demo'\ndescription: d\n"), "d"),
        ok("YesWithMore", with_description("Yes please"), "Yes please"),
        ok("YesHyphenated", with_description("yes-please"), "yes-please"),
        ok("ColonAndHashBetweenLetters", with_description("a:b#c"), "a:b#c"),
        ok("ChineseFirstCharacter", with_description("安装说明"), "安装说明"),
        ok("ValueTrimmed", with_description("  spaced out \t"), "spaced out"),
        ok("ExactlyTheLongestDescription", with_description(std::string(1023, 'a') + "界"), std::string(1023, 'a') + "界"),
        refused("NulByteBeforeAnythingElse", std::string("x\0y", 3), "SKILL.md 包含空字节"),
        refused("ByteOrderMark", "\xEF\xBB\xBF" + with_description("d"), "SKILL.md 缺少 YAML frontmatter"),
        refused("LeadingBlankLine", "\n" + with_description("d"), "SKILL.md 缺少 YAML frontmatter"),
        refused("OpeningWithTrailingSpace", "--- \nname: demo\n---\nBody\n", "SKILL.md 缺少 YAML frontmatter"),
        refused("EmptyText", "", "SKILL.md 缺少 YAML frontmatter"),
        refused("CommentLine", doc("# note\nname: demo\ndescription: d\n"), "frontmatter 必须使用单行键值"),
        refused("ClosingWithTrailingSpace", "---\nname: demo\ndescription: d\n--- \nBody\n", "frontmatter 必须使用单行键值"),
        refused("CapitalisedKey", doc("Name: demo\ndescription: d\n"), "frontmatter 含未知或重复键"),
        refused("SpaceBeforeKey", doc(" name: demo\ndescription: d\n"), "frontmatter 含未知或重复键"),
        refused("SpaceBeforeColon", doc("name : demo\ndescription: d\n"), "frontmatter 含未知或重复键"),
        refused("RepeatedName", doc("name: demo\nname: demo\ndescription: d\n"), "frontmatter 含未知或重复键"),
        refused("OtherKey", doc("name: demo\nversion: one\ndescription: d\n"), "frontmatter 含未知或重复键"),
        refused("LoneApostrophe", with_description("'it's'"), "frontmatter 单引号转义无效"),
        refused("UnclosedSingleQuote", with_description("'unclosed"), kScalar),
        refused("SingleApostrophe", with_description("'"), kScalar), refused("YamlYes", with_description("yes"), kScalar),
        refused("YamlNullUpperCase", with_description("NULL"), kScalar), refused("YamlOn", with_description("On"), kScalar),
        refused("StartsWithDigit", with_description("0.5 版"), kScalar),
        refused("StartsWithHyphen", with_description("-x"), kScalar),
        refused("StartsWithBracket", with_description("[a, b]"), kScalar),
        refused("BlockScalar", with_description("|"), kScalar), refused("ColonSpace", with_description("a: b"), kScalar),
        refused("SpaceHash", with_description("a #b"), kScalar), refused("EmptyValue", with_description(""), kScalar),
        refused("DoubleQuotedThenText", with_description(R"("x" y)"), "frontmatter 双引号字符串无效"),
        refused("DoubleQuotedUnterminated", with_description(R"("x)"), "frontmatter 双引号字符串无效"),
        refused("DoubleQuotedBadEscape", with_description(R"("\q")"), "frontmatter 双引号字符串无效"),
        refused("EscapedLineFeed", with_description(R"("a\nb")"), "frontmatter 不能包含控制字符"),
        refused("TabInsidePlainValue", with_description("a\tb"), "frontmatter 不能包含控制字符"),
        refused("OnlyTheOpeningLine", "---\n", kUnclosed),
        refused("NoClosingLine", "---\nname: demo\ndescription: d\n", kUnclosed),
        refused("BodyOnlyBlankLines", doc("name: demo\ndescription: d\n", "\n  \n\t\n"), kUnclosed),
        refused("EmptyBodyBeforeMissingName", doc("description: d\n", "\n"), kUnclosed),
        refused("NoName", doc("description: d\n"), "SKILL.md 缺少 name"),
        refused("NoDescription", doc("name: demo\n"), "SKILL.md 缺少 description"),
        refused("OtherName", doc("name: other\ndescription: d\n"), kNameRule),
        refused("AngleBracket", with_description("a<b"), kNameRule),
        refused("BlankDescription", with_description(R"("   ")"), kNameRule),
        refused("DescriptionOneTooLong", with_description(std::string(1024, 'a') + "界"), kNameRule),
        ParseCase{"ExpectedNameBreaksTheSlugRule", with_description("d"), "无效或保留的适配包 slug: a--b", true, "a--b"},
        ParseCase{"ExpectedNameIsADeviceName", with_description("d"), "无效或保留的适配包 slug: com1", true, "com1"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.label; });

// ---- the built-in skills ----

// Each built-in document is a SKILL.md this parser accepts under its own name, with the table's
// description.
TEST(SystemSkills, AreValidDocumentsUnderTheirOwnNames) {
  // Tied to the size of the built-in table; adding or removing a skill means changing this number
  // and the name lists further down.
  ASSERT_EQ(system_skills().size(), 7u);
  for (const auto& skill : system_skills()) {
    // The table's own name is passed as the expected one, so a document whose name differs from
    // its table entry fails here.
    auto parsed = adapters::parse_skill_markdown(skill.text, skill.name);
    ASSERT_TRUE(parsed) << skill.name << ": " << parsed.error().display();
    EXPECT_EQ(parsed->description, skill.description);
  }
}

// ---- the list ----

class SkillListing : public AgentDb {
 protected:
  // Members are initialised in declaration order, so checks_ must stay declared above services_;
  // the other way round, services_ would copy a pointer that does not exist yet.
  SkillListing() : services_{db_, dir_.path() / "data", checks_} {}

  // The description is always "stored", so a test can tell the row's text from the text a
  // successful check supplies.
  void add_stored_skill(const std::string& name, const std::string& location, const std::string& source,
                        bool enabled = true) {
    exec(
        "INSERT INTO skills (name,description,location,source,enabled,created_at) VALUES (?1,'stored',?2,?3,?4,'2026-01-01')",
        {name, location, source, std::int64_t{enabled ? 1 : 0}});
  }
  // The slug also fills the name and game name, since ?1 is bound once and used three times. The
  // install path is the folder that plugin_skill_file builds on, so the two match by default.
  void add_plugin(const std::string& slug, const std::string& source, bool validated, bool enabled) {
    exec(
        "INSERT INTO plugins (slug,name,game_name,version,source,enabled,validated,install_path,adapter_json,created_at,updated_at) "
        "VALUES (?1,?1,?1,'1.0.0',?2,?3,?4,?5,'{}','t','t')",
        {slug, source, std::int64_t{enabled ? 1 : 0}, std::int64_t{validated ? 1 : 0}, plugin_folder(slug).string()});
  }
  // The path helpers only build strings. They create no folder or file, so the tests rely on the
  // callbacks for the contents.
  std::filesystem::path plugin_folder(const std::string& slug) const {
    return services_.data_root / "plugins" / "games" / slug;
  }
  std::string plugin_skill_file(const std::string& slug) const { return (plugin_folder(slug) / "SKILL.md").string(); }
  std::string standalone_file(const std::string& name) const {
    return (services_.data_root / "skills" / name / "SKILL.md").string();
  }

  std::vector<SkillEntry> list() {
    auto listed = list_agent_skills(services_);
    if (!listed) throw std::runtime_error(listed.error().display());
    return *listed;
  }
  // Returns a reference into the caller's vector, so the list must be kept in a variable. With
  // find(list(), ...) the reference would dangle after that statement.
  static const SkillEntry& find(const std::vector<SkillEntry>& entries, const std::string& name) {
    for (const auto& entry : entries) {
      if (entry.name == name) return entry;
    }
    throw std::runtime_error("not listed: " + name);
  }

  // Shared with services_, so a callback assigned through this pointer after construction is seen
  // by the next listing.
  std::shared_ptr<StoredSkillChecks> checks_ = std::make_shared<StoredSkillChecks>();
  SkillServices services_;
};

// Seven system skills and two stored ones make nine entries. "zeta" is inserted before "alpha" to
// show the sorting, and the stored "system-web-search" disappears behind the built-in one instead
// of adding a tenth.
TEST_F(SkillListing, SystemSkillsComeFirstThenStoredOnesByNameAndASystemNameIsNeverTakenOver) {
  exec("INSERT INTO system_skill_preferences (name,enabled) VALUES ('system-mod-install',0)");
  add_stored_skill("zeta", standalone_file("zeta"), "standalone");
  add_stored_skill("alpha", standalone_file("alpha"), "standalone");
  add_stored_skill("system-web-search", standalone_file("system-web-search"), "standalone");
  const auto entries = list();
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"system-adapter-authoring", "system-web-search", "system-mod-download",
                                             "system-mod-commission", "system-mod-install", "system-mod-organize",
                                             "system-mod-uninstall", "alpha", "zeta"}));
  const auto& search = entries[1];
  EXPECT_EQ(search.source, "system");
  EXPECT_EQ(search.kind, SkillKind::System);
  // Valid although no checks are installed, which a stored skill would need; the entry therefore
  // comes from the built-in table and not from the row.
  EXPECT_TRUE(search.valid);
  EXPECT_TRUE(search.enabled);
  EXPECT_EQ(search.created_at, "");
  // The preference row switches the skill off but keeps it in the list.
  EXPECT_FALSE(find(entries, "system-mod-install").enabled);
  // The first 30 characters end with the first letter of the next key, which fixes what follows
  // the name. Together with the ending below this pins the order of the JSON keys and leaves the
  // description's wording free.
  EXPECT_EQ(json::write(search).substr(0, 30), R"({"name":"system-web-search","d)");
  EXPECT_TRUE(json::write(search).ends_with(
      R"("location":"plugins/skills/system-web-search/SKILL.md","source":"system","enabled":true,"createdAt":"","kind":"system","valid":true,"issues":[]})"));
}

// No callback is set here, so nothing can confirm the row. It keeps its stored description and
// date and gains an issue that says the check is unavailable.
TEST_F(SkillListing, AStoredSkillNothingCanVouchForIsListedButNotUsable) {
  add_stored_skill("alpha", standalone_file("alpha"), "standalone");
  const auto listed = list();
  const auto& alpha = find(listed, "alpha");
  EXPECT_FALSE(alpha.valid);
  EXPECT_EQ(alpha.kind, SkillKind::Unknown);
  EXPECT_EQ(alpha.description, "stored");
  EXPECT_EQ(alpha.created_at, "2026-01-01");
  EXPECT_EQ(alpha.issues, (std::vector<std::string>{AppError::unsupported("Skill 完整性校验尚不可用").display()}));
}

// The defaults describe a plugin skill that passes, so a case names only the inputs it changes and
// the results that differ.
struct PluginCase {
  std::string label;
  std::string plugin_source = "external";
  std::string skill_source = "external";
  bool validated = true;
  bool plugin_enabled = true;
  bool moved_location = false;
  // Makes the package check itself fail, after the row and its plugin have been found to agree.
  bool package_refused = false;
  // Expected.
  SkillKind kind = SkillKind::Plugin;
  bool valid = true;
  bool enabled = true;
  // The displayed error, with its kind in front of the text. Empty means that no issue is expected
  // at all.
  std::string issue;
};

// SkillListing is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PluginSkills : public SkillListing, public ::testing::WithParamInterface<PluginCase> {};

TEST_P(PluginSkills, AreCheckedAgainstTheirPlugin) {
  const auto& c = GetParam();
  add_plugin("demo", c.plugin_source, c.validated, c.plugin_enabled);
  add_stored_skill("demo", c.moved_location ? standalone_file("demo") : plugin_skill_file("demo"), c.skill_source);
  // Counts the calls, because a skill refused earlier must not reach the package check.
  int verified = 0;
  checks_->verify_plugin_package = [&](const SkillEntry& entry, const PluginSkillRow& plugin) -> Result<VerifiedSkillText> {
    ++verified;
    EXPECT_EQ(plugin.install_path, plugin_folder("demo").string());
    if (c.package_refused) return fail(AppError::conflict("插件 Skill 对应适配包与登记内容不一致"));
    return VerifiedSkillText{"from the package", "---\n..." + entry.name};
  };
  const auto listed = list();
  const auto& entry = find(listed, "demo");
  EXPECT_EQ(entry.kind, c.kind);
  EXPECT_EQ(entry.valid, c.valid);
  EXPECT_EQ(entry.enabled, c.enabled);
  // The package's description replaces the stored one only after the check succeeds.
  EXPECT_EQ(entry.description, c.valid ? "from the package" : "stored");
  EXPECT_EQ(entry.issues, c.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.issue});
  // The condition groups as (kind is Plugin && validated) ? 1 : 0. A refused package still counts
  // 1, since it was looked at, and so does a disabled plugin; a wrong location or source, or a
  // plugin not validated, counts 0.
  EXPECT_EQ(verified, c.kind == SkillKind::Plugin && c.validated ? 1 : 0);
}

// A wrong location, a source that differs from the plugin's, or an unknown source makes the kind
// Unknown. Sources that agree are not enough: "bundled" on both sides is refused. Once the link to
// the plugin holds, a later failure keeps the kind Plugin and clears only valid. Disabling the
// plugin switches the skill off but leaves it valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginSkills,
    ::testing::Values(PluginCase{.label = "Verified"},
                      PluginCase{.label = "DisabledPluginSwitchesItsSkillOff", .plugin_enabled = false, .enabled = false},
                      PluginCase{.label = "ElsewhereThanThePackage",
                                 .moved_location = true,
                                 .kind = SkillKind::Unknown,
                                 .valid = false,
                                 .issue = "冲突: 插件 Skill 的位置/来源/校验状态不匹配"},
                      PluginCase{.label = "SourceDiffersFromThePlugins",
                                 .skill_source = "standalone",
                                 .kind = SkillKind::Unknown,
                                 .valid = false,
                                 .issue = "冲突: 插件 Skill 的位置/来源/校验状态不匹配"},
                      PluginCase{.label = "UnknownSource",
                                 .plugin_source = "bundled",
                                 .skill_source = "bundled",
                                 .kind = SkillKind::Unknown,
                                 .valid = false,
                                 .issue = "权限被拒绝: 未知插件 Skill 来源"},
                      PluginCase{.label = "PluginNotValidated",
                                 .validated = false,
                                 .valid = false,
                                 .issue = "权限被拒绝: 关联插件未通过完整性校验"},
                      PluginCase{.label = "PackageDiffers",
                                 .package_refused = true,
                                 .valid = false,
                                 .issue = "冲突: 插件 Skill 对应适配包与登记内容不一致"}),
    [](const ::testing::TestParamInfo<PluginCase>& info) { return info.param.label; });

TEST_F(SkillListing, StandaloneSkillsPassOwnershipBeforeTheirFilesAreChecked) {
  add_stored_skill("owned", standalone_file("owned"), "standalone");
  add_stored_skill("edited", standalone_file("edited"), "standalone");
  add_stored_skill("taken", standalone_file("taken"), "standalone");
  // Decides whether the row is a standalone skill at all. "taken" would pass the file check below,
  // so its Unknown kind shows that ownership is asked first and that its refusal is final.
  checks_->check_standalone_ownership = [](const SkillEntry& entry) -> Status {
    if (entry.name == "taken") return fail(AppError::denied("Skill 来源/位置不属于独立 Skill，拒绝接管"));
    return {};
  };
  // Refuses "edited" after ownership was accepted, so that entry stays Standalone and is merely
  // invalid.
  checks_->verify_standalone_skill = [](const SkillEntry& entry) -> Result<VerifiedSkillText> {
    if (entry.name == "edited") return fail(AppError::invalid("Skill 记录大小或 SHA-256 无效"));
    return VerifiedSkillText{"from the file", "text"};
  };
  const auto entries = list();
  const auto& owned = find(entries, "owned");
  EXPECT_EQ(owned.kind, SkillKind::Standalone);
  EXPECT_TRUE(owned.valid);
  EXPECT_EQ(owned.description, "from the file");
  const auto& edited = find(entries, "edited");
  EXPECT_EQ(edited.kind, SkillKind::Standalone);
  EXPECT_FALSE(edited.valid);
  EXPECT_EQ(edited.issues, std::vector<std::string>{AppError::invalid("Skill 记录大小或 SHA-256 无效").display()});
  const auto& taken = find(entries, "taken");
  EXPECT_EQ(taken.kind, SkillKind::Unknown);
  EXPECT_EQ(taken.issues, std::vector<std::string>{"权限被拒绝: Skill 来源/位置不属于独立 Skill，拒绝接管"});

  // The checked text comes back with a single stored skill.
  auto record = get_skill_record(db_, "owned");
  // Two layers: the outer result fails if the query does, the inner one is empty if there is no
  // such row. Both must hold before the double dereference.
  ASSERT_TRUE(record && *record);
  const auto checked = load_plugin_skill(services_, **record);
  EXPECT_EQ(checked.text, "text");
  // A skill whose check fails comes back without any text, so its contents cannot be used by
  // mistake.
  EXPECT_EQ(load_plugin_skill(services_, *get_skill_record(db_, "edited").value()).text, std::nullopt);
}

// No checks are installed, yet the issue names the slug and not the unavailable check, so the name
// is tested first.
TEST_F(SkillListing, AStoredNameThatBreaksTheSlugRuleIsAnIssue) {
  add_stored_skill("Bad_Name", standalone_file("Bad_Name"), "standalone");
  const auto listed = list();
  const auto& entry = find(listed, "Bad_Name");
  EXPECT_FALSE(entry.valid);
  EXPECT_EQ(entry.issues, std::vector<std::string>{AppError::invalid("无效或保留的适配包 slug: Bad_Name").display()});
}

// Names are handled in order, so "alpha" is checked while "beta" is still to come. A row missing
// when its turn arrives ends the whole listing with an error; it is not skipped.
TEST_F(SkillListing, ASkillThatVanishesOrAFailedReconciliationEndsTheListing) {
  add_plugin("alpha", "external", true, true);
  add_stored_skill("alpha", plugin_skill_file("alpha"), "external");
  add_stored_skill("beta", standalone_file("beta"), "standalone");
  // Another writer removes the later skill while the earlier one is being checked.
  checks_->verify_plugin_package = [&](const SkillEntry&, const PluginSkillRow&) -> Result<VerifiedSkillText> {
    // Runs in the middle of the listing, after "beta" was found but before it is loaded.
    exec("DELETE FROM skills WHERE name='beta'");
    return VerifiedSkillText{"d", "t"};
  };
  auto listed = list_agent_skills(services_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), AppError::not_found("beta"));

  // Records the order: plugin deployments are reconciled first, then skills.
  std::vector<std::string> calls;
  checks_->reconcile_plugin_deployments = [&]() -> Status {
    calls.push_back("plugins");
    return {};
  };
  checks_->reconcile_skills = [&]() -> Status {
    calls.push_back("skills");
    // The remaining "alpha" would list without trouble, so the error can come only from this step.
    // A failed reconciliation is returned as it is and not turned into an issue on an entry.
    return fail(AppError::conflict("Skill 文件事务待恢复"));
  };
  listed = list_agent_skills(services_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), AppError::conflict("Skill 文件事务待恢复"));
  EXPECT_EQ(calls, (std::vector<std::string>{"plugins", "skills"}));
}

// ---- what the system prompt offers ----

SkillEntry summary_entry(std::string name, SkillKind kind, bool enabled = true, bool valid = true) {
  return SkillEntry{.name = std::move(name), .description = "d", .enabled = enabled, .kind = kind, .valid = valid};
}

TEST(SkillSummary, OffersUsableSkillsAndPluginSkillsOnlyOfTheSelectedGamesAdapters) {
  // Four entries are never offered: the organising skill although it is enabled and valid, the
  // disabled installer, the invalid "broken", and "odd" because its kind is Unknown.
  const std::vector<SkillEntry> skills = {
      summary_entry("system-web-search", SkillKind::System),
      summary_entry("system-mod-organize", SkillKind::System),
      summary_entry("system-mod-install", SkillKind::System, false),
      summary_entry("broken", SkillKind::Standalone, true, false),
      summary_entry("notes", SkillKind::Standalone),
      summary_entry("a", SkillKind::Plugin),
      summary_entry("c", SkillKind::Plugin),
      summary_entry("odd", SkillKind::Unknown),
  };
  auto names = [](const nlohmann::json& summary) {
    std::vector<std::string> out;
    for (const auto& entry : summary) out.push_back(entry["name"].get<std::string>());
    return out;
  };
  // With true, plugin skills are limited to the given slugs: "a" matches, "c" is not selected, and
  // "b" adds nothing because no skill has that name.
  EXPECT_EQ(names(skill_summary_entries(skills, true, {"a", "b"})),
            (std::vector<std::string>{"system-web-search", "notes", "a"}));
  // With false the slugs do not filter, so both "a" and "c" appear even though the list is empty.
  EXPECT_EQ(names(skill_summary_entries(skills, false, {})),
            (std::vector<std::string>{"system-web-search", "notes", "a", "c"}));
  // An empty selection with true is still a filter and removes all the plugin skills.
  EXPECT_EQ(names(skill_summary_entries(skills, true, {})), (std::vector<std::string>{"system-web-search", "notes"}));
  // Compared as a whole object, so the model sees a name, a description and a kind, and no
  // location or other field.
  EXPECT_EQ(skill_summary_entries(skills, true, {})[1],
            nlohmann::json::parse(R"({"name":"notes","description":"d","kind":"standalone"})"));
  // A null slug and a game without the key are both skipped; the others keep their order.
  const auto games = nlohmann::json::parse(R"([{"adapterSlug":"a"},{"adapterSlug":null},{"id":"x"},{"adapterSlug":"b"}])");
  EXPECT_EQ(workspace_adapter_slugs(games), (std::vector<std::string>{"a", "b"}));
}

// Seven built-in skills minus web search, switched off by the preference, and the organiser, left
// out though enabled, give the five names expected.
TEST_F(SkillListing, TheSystemPromptListsTheEnabledSystemSkillsButNeverTheOrganisers) {
  exec("INSERT INTO system_skill_preferences (name,enabled) VALUES ('system-web-search',0)");
  const auto id = new_conversation();
  add_message(id, NewChatMessage{.role = "user", .content = "你好"});
  auto context = build_system_prompt(db_, services_, id, PermissionMode::RequestApproval, "zh-CN");
  ASSERT_TRUE(context) << context.error().display();
  const auto prompt = context->messages[0]["content"].get<std::string>();
  // The summary is the JSON between these two markers, so a change to the prompt's wording around
  // it has to be repeated here.
  const auto start = prompt.find("可用技能摘要: ");
  const auto end = prompt.find("。当前工作区游戏: ");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // find and size both count bytes, so the Chinese markers need no special care. The length is the
  // distance between the markers less the first marker itself.
  const auto summary = nlohmann::json::parse(
      prompt.substr(start + std::string("可用技能摘要: ").size(), end - start - std::string("可用技能摘要: ").size()));
  std::vector<std::string> names;
  for (const auto& entry : summary) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"system-adapter-authoring", "system-mod-download", "system-mod-commission",
                                             "system-mod-install", "system-mod-uninstall"}));
  EXPECT_EQ(summary[0]["kind"], "system");
  // Index 0 is the same skill in both lists, because the entries left out stand after it in the
  // table.
  EXPECT_EQ(summary[0]["description"], system_skills()[0].description);
}

}  // namespace
}  // namespace vlm::agent::testing
