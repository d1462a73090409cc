// The adapter checks over tables: slugs, versions, package paths, cover addresses, and the
// manifest rules in their order, each refusal with its exact text.
#include <gtest/gtest.h>

#include <functional>

#include "adapter_fixture.hpp"
#include "games/adapters/validate.hpp"
#include "records/adapter.hpp"

namespace vlm::adapters {
namespace {

using nlohmann::json;

// One row of the slug, version and cover address suites. The text goes to the check and valid is
// the expected verdict. No refusal text is stored, because the slug and version tests build it
// from the same text and the cover check returns a plain bool. The name ends up in the test's
// name, so it must be unique within its suite and hold only letters, digits or underscores, as
// GoogleTest requires.
struct TextCase {
  std::string name;
  std::string text;
  bool valid;
};

// Gives rows a readable name in place of GoogleTest's running index. The suites over other row
// types need their own function, since TestParamInfo is typed by the row.
std::string case_name(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class SlugRule : public ::testing::TestWithParam<TextCase> {};
TEST_P(SlugRule, AcceptsOrRefusesWithTheSlugText) {
  // The verdict is checked with EXPECT rather than ASSERT, so a row refused by mistake also shows
  // which text it was refused with. The whole error is compared, including the echoed input. For
  // the empty slug that leaves the fixed text with nothing after its colon.
  auto checked = validate_adapter_slug(GetParam().text);
  EXPECT_EQ(checked.has_value(), GetParam().valid);
  if (!checked) {
    EXPECT_EQ(checked.error(), AppError::invalid("无效或保留的适配包 slug: " + GetParam().text));
  }
}
// The length limit is pinned from both sides: 64 bytes pass and 65 fail. The device rows follow
// the names Windows reserves: con, com1 and lpt9 are refused, while com0 passes, so a pattern of
// "com plus any digit" would be too strict. Hyphens are allowed singly between other characters,
// not at either end or doubled.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlugRule,
    ::testing::Values(TextCase{"OneLetter", "a", true}, TextCase{"SixtyFourBytes", std::string(64, 'a'), true},
                      TextCase{"HyphenInside", "my-game-2", true}, TextCase{"Com0", "com0", true},
                      TextCase{"Empty", "", false}, TextCase{"SixtyFiveBytes", std::string(65, 'a'), false},
                      TextCase{"LeadingHyphen", "-game", false}, TextCase{"TrailingHyphen", "game-", false},
                      TextCase{"DoubleHyphen", "my--game", false}, TextCase{"UpperCase", "Game", false},
                      TextCase{"Underscore", "my_game", false}, TextCase{"DeviceCon", "con", false},
                      TextCase{"DeviceCom1", "com1", false}, TextCase{"DeviceLpt9", "lpt9", false}),
    case_name);

class VersionRule : public ::testing::TestWithParam<TextCase> {};
TEST_P(VersionRule, FollowsSemanticVersioning) {
  // The refusal repeats the version exactly as given, with no trimming or normalising, so the
  // expected error can be built from the row's own text.
  auto checked = validate_adapter_version(GetParam().text);
  EXPECT_EQ(checked.has_value(), GetParam().valid);
  if (!checked) {
    EXPECT_EQ(checked.error(), AppError::invalid("适配包版本必须符合 SemVer: " + GetParam().text));
  }
}
// SemVer treats zeros differently by position: 001 is fine as build metadata, but 01 is refused as
// a numeric pre-release identifier and in the core. The length rows sit on either side of the
// limit. "1.0.0-" is 6 bytes, so 122 letters make 128 and pass, while 123 make 129 and fail,
// although the shape of both is otherwise valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionRule,
    ::testing::Values(TextCase{"Plain", "1.0.0", true}, TextCase{"PreReleaseAndBuild", "1.0.0-alpha.1+build.5", true},
                      TextCase{"BuildWithLeadingZero", "1.0.0+001", true}, TextCase{"ZeroCore", "0.0.0", true},
                      TextCase{"TwoNumbers", "1.0", false}, TextCase{"LeadingZeroInCore", "01.0.0", false},
                      TextCase{"LeadingZeroInNumericPreRelease", "1.0.0-01", false}, TextCase{"EmptyBuild", "1.0.0+", false},
                      TextCase{"TwoPlusSigns", "1.0.0+a+b", false},
                      TextCase{"EmptyPreReleaseIdentifier", "1.0.0-a..b", false},
                      TextCase{"TooLong", "1.0.0-" + std::string(123, 'a'), false},
                      TextCase{"AtTheLength", "1.0.0-" + std::string(122, 'a'), true}),
    case_name);

// One path with its allow_root flag. The refusal holds just the fixed start of the message, and
// the test appends the path to it, so one prefix serves many rows.
struct PathCase {
  std::string name;
  std::string path;
  bool allow_root;
  std::string refusal;  // empty: accepted
};

class PackagePath : public ::testing::TestWithParam<PathCase> {};
TEST_P(PackagePath, AcceptsFixedRelativePathsOnly) {
  const PathCase& c = GetParam();
  auto checked = validate_package_relative_path(c.path, c.allow_root);
  // An empty refusal marks a row that must pass. The streamed error text is evaluated only when
  // the assertion fails, so error() is not called on a successful result.
  if (c.refusal.empty()) {
    EXPECT_TRUE(checked) << checked.error().text();
  } else {
    // ASSERT ends the test here if the path was accepted, since the next line reads an error that
    // would not exist.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), AppError::path_escape(c.refusal + c.path));
  }
}
// The two prefixes separate two kinds of refusal. This one is expected when the text as a whole is
// unusable: empty, too long, or holding a backslash, colon, percent sign or control character. The
// other is expected when a part between slashes is unacceptable.
constexpr char kNotFixed[] = "不是固定相对路径: ";
constexpr char kUnsafe[] = "路径含不安全组件: ";
// A tilde is refused except in the folder name ~mods, which passes in either case, so "~MODS" is
// accepted and "~backup" is not. "." depends wholly on allow_root. Leading, trailing and doubled
// slashes get the component text, as splitting "Data//x" at its slashes leaves an empty part in
// the middle. "aux.json" is refused for the stem before its dot, because Windows reserves device
// names even with an extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackagePath,
    ::testing::Values(
        PathCase{"TildeModsFolder", "Content/Paks/~mods", false, ""},
        PathCase{"TildeModsAnyCase", "Content/Paks/~MODS", false, ""}, PathCase{"HiddenName", "config/.hidden", false, ""},
        PathCase{"RootWhereAllowed", ".", true, ""}, PathCase{"RootWhereNotAllowed", ".", false, kUnsafe},
        PathCase{"OtherTilde", "Content/~backup", false, kUnsafe}, PathCase{"ClimbsOut", "../Game.exe", false, kUnsafe},
        PathCase{"DoubledSlash", "Data//x", false, kUnsafe}, PathCase{"LeadingSlash", "/Data", false, kUnsafe},
        PathCase{"TrailingSlash", "Data/", false, kUnsafe}, PathCase{"EndsWithDot", "Data./x", false, kUnsafe},
        PathCase{"EndsWithSpace", "Data /x", false, kUnsafe}, PathCase{"DeviceStem", "config/aux.json", false, kUnsafe},
        PathCase{"Backslash", "Data\\x", false, kNotFixed}, PathCase{"Colon", "C:Data", false, kNotFixed},
        PathCase{"Percent", "Data%20", false, kNotFixed}, PathCase{"Empty", "", false, kNotFixed},
        PathCase{"ControlCharacter", "Data\x01", false, kNotFixed},
        PathCase{"TooLong", std::string(1025, 'a'), false, kNotFixed}),
    [](const auto& info) { return info.param.name; });

class CoverAddress : public ::testing::TestWithParam<TextCase> {};
// The check answers with a bare bool, so one comparison covers both outcomes. The manifest suite
// pins the message that a bad cover address leads to.
TEST_P(CoverAddress, IsAPublicHttpsDomainAddress) { EXPECT_EQ(validate_https_url(GetParam().text), GetParam().valid); }
// The accepted row shows that a path and a query are allowed. The refused hosts are names without
// a public domain (a single label, .local, .internal, .localhost) and literal IP addresses, and a
// port, credentials or a fragment also refuse the address. The scheme must be lower case.
// "https:/" is 7 bytes, one short of the scheme with both slashes, and the long row is 24 + 2030 =
// 2054 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoverAddress,
    ::testing::Values(TextCase{"DomainPathAndQuery", "https://cdn.example.com/covers/a.png?size=2", true},
                      TextCase{"SingleLabel", "https://intranet/a.png", false},
                      TextCase{"LocalSuffix", "https://printer.local/a.png", false},
                      TextCase{"InternalSuffix", "https://a.corp.internal/a.png", false},
                      TextCase{"LocalhostSuffix", "https://app.localhost/a.png", false},
                      TextCase{"Ipv4Host", "https://192.0.2.1/a.png", false},
                      TextCase{"Ipv6Host", "https://[2001:db8::1]/a.png", false},
                      TextCase{"Port", "https://cdn.example.com:8443/a.png", false},
                      TextCase{"UserName", "https://me@cdn.example.com/a.png", false},
                      TextCase{"Password", "https://me:pw@cdn.example.com/a.png", false},
                      TextCase{"Fragment", "https://cdn.example.com/a.png#top", false},
                      TextCase{"UpperCaseScheme", "HTTPS://cdn.example.com/a.png", false},
                      TextCase{"Space", "https://cdn.example.com/a b.png", false},
                      TextCase{"Backslash", "https://cdn.example.com\\a.png", false},
                      TextCase{"PlainHttp", "http://cdn.example.com/a.png", false}, TextCase{"TooShort", "https:/", false},
                      TextCase{"TooLong", "https://cdn.example.com/" + std::string(2030, 'a'), false}),
    case_name);

// One way to break a good manifest. The change edits the JSON in place, and the refusal is a whole
// AppError rather than a text because the kinds differ: a marker path that climbs out is a
// path_escape, the others are invalid.
struct ManifestCase {
  std::string name;
  std::function<void(json&)> change;
  AppError refusal;
};

class ManifestRule : public ::testing::TestWithParam<ManifestCase> {};
TEST_P(ManifestRule, RefusesWithItsOwnText) {
  // Every row starts from its own sample, so an edit made by one row cannot reach another.
  json manifest = testing::sample_adapter();
  GetParam().change(manifest);
  // The edited JSON goes through the real reader before the check. The assertion after it proves
  // that the reader still accepts the manifest, so the refusal below comes from the validator. A
  // schemaVersion of 2, for example, must read without error and be refused only afterwards.
  auto adapter = records::read_game_adapter(manifest.dump());
  ASSERT_TRUE(adapter) << adapter.error().text();
  auto checked = validate_adapter_manifest(*adapter);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), GetParam().refusal);
}

// These three errors are shared by several rows, because one message covers several faults. A
// blank name, a name of 257 bytes and an unsupported schema version, for example, cannot be told
// apart by their text.
const AppError kNameOrSchema = AppError::invalid("适配包名称为空或 schemaVersion 不受支持");
const AppError kPlatforms = AppError::invalid("platforms 不能为空、重复或超出适配包支持范围");
const AppError kSourceForm = AppError::invalid("资料来源须为 HTTPS URL，并附标题和核对日期");

// Each row should break one rule and leave those checked before it intact, since a single error
// comes back and an earlier fault would hide the one under test. When adding a row, keep its other
// members valid for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRule,
    ::testing::Values(
        ManifestCase{"BadSlug", [](json& m) { m["slug"] = "Sample"; }, AppError::invalid("无效或保留的适配包 slug: Sample")},
        ManifestCase{"BadVersion", [](json& m) { m["version"] = "1.2"; },
                     AppError::invalid("适配包版本必须符合 SemVer: 1.2")},
        ManifestCase{
            "RepeatedToolId",
            [](json& m) {
              // The same valid server is listed twice, so the repeated id is the only thing left
              // to refuse.
              const json server = {{"id", "helper"}, {"name", "Helper"}, {"transport", "stdio"}, {"command", "node"}};
              m["mcpServers"] = {server, server};
            },
            AppError::invalid("适配包内的工具标识重复：helper")},
        ManifestCase{"ToolWithABareApiKeySecret",
                     [](json& m) {
                       // The outermost braces make the array and the next ones the object, which
                       // nlohmann::json recognises because its elements are all pairs starting
                       // with a string. With one pair of braces fewer, mcpServers would become an
                       // object. The bare API_KEY is refused because the rule wants something
                       // before _API_KEY, and the tool's id is put in front of the reason.
                       m["mcpServers"] = {{{"id", "helper"},
                                           {"name", "Helper"},
                                           {"transport", "stdio"},
                                           {"command", "node"},
                                           {"envSecrets", {"API_KEY"}}}};
                     },
                     AppError::invalid("工具 helper 配置无效：MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 "
                                       "MODIO_API_BASE_URL")},
        ManifestCase{"SchemaVersionTwo", [](json& m) { m["schemaVersion"] = 2; }, kNameOrSchema},
        ManifestCase{"NameOfSpaces", [](json& m) { m["name"] = "   "; }, kNameOrSchema},
        ManifestCase{"NameOf257Bytes", [](json& m) { m["name"] = std::string(257, 'n'); }, kNameOrSchema},
        ManifestCase{"GameNameWithTrailingSpace", [](json& m) { m["gameName"] = "Sample "; },
                     AppError::invalid("gameName 须为 1 至 256 字节的游戏名称，且不能含首尾空白或控制字符")},
        ManifestCase{"RepeatedPlatform",
                     [](json& m) {
                       // Two plain strings in braces make an array. A further pair of braces
                       // around them would make an object with the member "windows" instead.
                       m["platforms"] = {"windows", "windows"};
                     },
                     kPlatforms},
        ManifestCase{"MarkerPlatformOutsideTheAdapters", [](json& m) { m["markers"][0]["platforms"] = {"macos"}; },
                     kPlatforms},
        ManifestCase{"SteamAppIdWithLeadingZero", [](json& m) { m["steamAppId"] = "0440"; },
                     AppError::invalid("steamAppId 必须为正整数的十进制字符串")},
        ManifestCase{"CoverOnPlainHttp", [](json& m) { m["coverUrl"] = "http://example.org/a.png"; },
                     AppError::invalid("coverUrl 须为不含凭据或片段的公网 HTTPS 图片地址")},
        ManifestCase{"NoMarkers", [](json& m) { m["markers"] = json::array(); },
                     AppError::invalid("适配包缺少标记、安装根、模组类型或归档规则")},
        ManifestCase{"MarkerClimbingOut", [](json& m) { m["markers"][0]["path"] = "../Game.exe"; },
                     AppError::path_escape("路径含不安全组件: ../Game.exe")},
        ManifestCase{"RepeatedInstallRoot", [](json& m) { m["installRoots"].push_back(m["installRoots"][0]); },
                     AppError::invalid("安装根 id 重复")},
        ManifestCase{"UserRootWithoutHints",
                     [](json& m) {
                       // A complete root apart from its hints, so the missing hints are what gets
                       // refused. The empty list is spelled json::array() because empty braces
                       // would not produce an array.
                       m["installRoots"].push_back({{"id", "saves"},
                                                    {"kind", "registered_user"},
                                                    {"relativePath", "."},
                                                    {"platforms", {"windows"}},
                                                    {"discoveryHints", json::array()},
                                                    {"notes", ""}});
                     },
                     AppError::invalid("用户管理根必须说明如何由用户定位并登记")},
        ManifestCase{"ModTypeOfUnknownRoot", [](json& m) { m["modTypes"][0]["root"] = "elsewhere"; },
                     AppError::invalid("模组类型重复或引用未知安装根")},
        ManifestCase{"ExtensionWithDot", [](json& m) { m["modTypes"][0]["extensions"] = {".pak"}; },
                     AppError::invalid("模组扩展名必须为小写字母或数字，不含点号")},
        ManifestCase{"RuleOfUnknownModType", [](json& m) { m["archiveRules"][0]["modType"] = "other"; },
                     AppError::invalid("归档规则引用未知模组类型")},
        ManifestCase{"StripPrefixWithoutPrefix", [](json& m) { m["archiveRules"][0]["layout"] = "strip_prefix"; },
                     AppError::invalid("只有 strip_prefix 规则必须包含 sourcePrefix")},
        ManifestCase{"ModDirectoryWithPrefix",
                     [](json& m) {
                       // The counterpart of the row above: a prefix is required with strip_prefix
                       // and forbidden with another layout, and both breaches give the same text.
                       // Setting the layout as well makes the row independent of the sample's own
                       // layout.
                       m["archiveRules"][0]["layout"] = "mod_directory";
                       m["archiveRules"][0]["sourcePrefix"] = "Data";
                     },
                     AppError::invalid("只有 strip_prefix 规则必须包含 sourcePrefix")},
        ManifestCase{
            "ModTypeWithoutRule",
            [](json& m) {
              // The new type has a fresh id and refers to the root game-root, which the sample
              // must define. Otherwise the earlier rule about repeated types and unknown roots
              // would answer first.
              m["modTypes"].push_back(
                  {{"id", "second"}, {"name", "Second"}, {"root", "game-root"}, {"extensions", {"esp"}}, {"notes", ""}});
            },
            AppError::invalid("每种模组类型都必须声明归档规则")},
        ManifestCase{"SavePathOfUnknownRoot",
                     [](json& m) {
                       // Only the root is wrong here; the path and platform are ordinary, so the
                       // refusal must come from looking up the root's id.
                       m["savePaths"] = {{{"root", "nowhere"}, {"path", "Saves"}, {"platforms", {"windows"}}}};
                     },
                     AppError::invalid("数据路径引用未知安装根")},
        ManifestCase{"BlankUninstallNote", [](json& m) { m["uninstallNotes"] = {" "}; },
                     AppError::invalid("适配包必须提供卸载说明和一手资料来源")},
        ManifestCase{"SourceNotAUrl", [](json& m) { m["sources"][0]["url"] = "not a url"; },
                     AppError::invalid("资料来源 URL 无效")},
        ManifestCase{"SourceOnPlainHttp", [](json& m) { m["sources"][0]["url"] = "http://example.org/"; }, kSourceForm},
        ManifestCase{"SourceCheckedOnTheThirtiethOfFebruary", [](json& m) { m["sources"][0]["checkedAt"] = "2026-02-30"; },
                     kSourceForm},
        ManifestCase{"SourceDateWithSlashes", [](json& m) { m["sources"][0]["checkedAt"] = "2026/03/01"; }, kSourceForm}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the refusal rows. If the untouched sample did not pass, a refused row would
// prove little about its own edit.
TEST(ValidateAdapterManifest, AcceptsTheSampleAndItsLooserForms) {
  json manifest = testing::sample_adapter();
  auto adapter = records::read_game_adapter(manifest.dump());
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(validate_adapter_manifest(*adapter));
  // A name with spaces around other text, an IP host in a source address and a leap day pass.
  manifest["name"] = "  Sample  ";
  // Source addresses follow a looser rule than cover addresses: the IP host, the port and the
  // fragment used here would each refuse a cover. HTTPS is still required, as the plain HTTP row
  // above shows.
  manifest["sources"][0]["url"] = "https://192.0.2.7:8443/notes#top";
  // 2024 is a leap year, so its 29 February exists. Together with the refused 30 February this
  // shows that dates are checked against the calendar and not just for their shape.
  manifest["sources"][0]["checkedAt"] = "2024-02-29";
  // The edits touched only the JSON, and the adapter read earlier does not follow them, so it must
  // be read again before the second check.
  adapter = records::read_game_adapter(manifest.dump());
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(validate_adapter_manifest(*adapter));
}

}  // namespace
}  // namespace vlm::adapters
