// The adapter document: byte-exact writing, the value form, the digest, and the reader's refusals
// with their texts and places.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "records/adapter.hpp"

namespace vlm::records {
namespace {

// A typical document as the program writes it: every key, escapes in a note, non-ASCII and "/".
constexpr std::string_view kFullText =
    R"({"schemaVersion":1,"slug":"demo-game","name":"Demo","version":"1.2.0","platforms":["windows","linux"],)"
    R"("markers":[{"path":"Demo.exe","kind":"file","required":true,"platforms":["windows"]}],)"
    R"("steamAppId":"489830","coverUrl":"https://example.invalid/cover.png",)"
    R"("mcpServers":[{"id":"tool","name":"Tool","transport":"stdio","command":"tool.exe","args":["--serve"],)"
    R"("url":null,"credentialUrl":null,"bearerToken":false,"envSecrets":["TOOL_API_KEY"]}],)"
    R"("installRoots":[{"id":"mods","kind":"registered_user","relativePath":"Mods","platforms":["windows"],)"
    R"("discoveryHints":["Documents/My Games"],"notes":""}],)"
    R"("modTypes":[{"id":"pak","name":"Pak","root":"mods","extensions":["pak"],"notes":"line\nnext\u0001 /é"}],)"
    R"("archiveRules":[{"modType":"pak","layout":"strip_prefix","sourcePrefix":"Data/","requiredFiles":[],"notes":"s"}],)"
    R"("loadOrder":{"kind":"bethesda_plugins","paths":[{"root":"mods","path":"plugins.txt","platforms":[]}],"notes":""},)"
    R"("savePaths":[],"logPaths":[{"root":"mods","path":"Logs","platforms":["linux"]}],"uninstallNotes":["remove the pak"],)"
    R"("sources":[{"title":"Wiki","url":"https://example.invalid/wiki","checkedAt":"2026-01-02"}],"gameName":"Demo Game"})";

// The fourteen required keys only.
constexpr std::string_view kRequiredOnly =
    R"({"schemaVersion":1,"slug":"s","name":"n","version":"1.0.0","platforms":[],"markers":[],)"
    R"("installRoots":[],"modTypes":[],"archiveRules":[],"loadOrder":{"kind":"none","paths":[],"notes":""},)"
    R"("savePaths":[],"logPaths":[],"uninstallNotes":[],"sources":[]})";

// On a refusal this records a failure with the reader's text and returns a default record, so the
// calling test runs on. Callers then reach into lists with `at(0)`, which throws on an empty list
// instead of reading past its end.
GameAdapter read_ok(std::string_view text) {
  auto adapter = read_game_adapter(text);
  EXPECT_TRUE(adapter) << (adapter ? "" : adapter.error().text());
  return adapter ? *adapter : GameAdapter{};
}

// `text` with the first `from` replaced by `to`.
std::string with(std::string_view text, std::string_view from, std::string_view to) {
  // Works on a copy, so the shared constants serve every test. Only the first occurrence changes:
  // `from` has to be long enough to hit the intended key, as `notes` appears many times in the
  // full text.
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // `replace` throws when given `npos`, so a missing `from` is reported above and the text comes
  // back unedited.
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(GameAdapterText, ReadsAndWritesTheTypicalDocumentByteForByte) {
  const GameAdapter adapter = read_ok(kFullText);
  // The input spells the newline and the control character as JSON escapes; the record holds the
  // real bytes, with é as two UTF-8 bytes. The space after `\x01` also ends the hex escape.
  EXPECT_EQ(adapter.mod_types.at(0).notes, "line\nnext\x01 /\xC3\xA9");
  EXPECT_EQ(adapter.install_roots.at(0).kind, RootKind::RegisteredUser);
  EXPECT_EQ(adapter.archive_rules.at(0).layout, ArchiveLayout::StripPrefix);
  EXPECT_EQ(adapter.load_order.kind, LoadOrderKind::BethesdaPlugins);
  EXPECT_EQ(adapter.mcp_servers.at(0).env_secrets, std::vector<std::string>{"TOOL_API_KEY"});
  EXPECT_EQ(game_adapter_to_text(adapter), kFullText);
  EXPECT_EQ(read_ok(game_adapter_to_text(adapter)), adapter);
}

TEST(GameAdapterText, RequiredKeysOnlyWritesSteamAppIdNullAndLeavesTheRestOut) {
  const GameAdapter adapter = read_ok(kRequiredOnly);
  // An absent optional text is an empty optional, not an empty string; the written form below
  // depends on that difference.
  EXPECT_FALSE(adapter.steam_app_id);
  EXPECT_FALSE(adapter.cover_url);
  EXPECT_FALSE(adapter.game_name);
  EXPECT_TRUE(adapter.mcp_servers.empty());
  // Fourteen keys go in and fifteen come out: `steamAppId` is added as null in its place after
  // `markers`, while `coverUrl`, `gameName` and an empty `mcpServers` are left out.
  EXPECT_EQ(game_adapter_to_text(adapter),
            R"({"schemaVersion":1,"slug":"s","name":"n","version":"1.0.0","platforms":[],"markers":[],)"
            R"("steamAppId":null,"installRoots":[],"modTypes":[],"archiveRules":[],)"
            R"("loadOrder":{"kind":"none","paths":[],"notes":""},"savePaths":[],"logPaths":[],"uninstallNotes":[],)"
            R"("sources":[]})");

  // Null optional texts and an empty server list read as the same record, with the same digest.
  const std::string nulls = with(kRequiredOnly, R"("sources":[])",
                                 R"("sources":[],"steamAppId":null,"coverUrl":null,"gameName":null,"mcpServers":[])");
  // The added keys stand after `sources`, out of the written order, so this also shows that the
  // reader does not depend on key order.
  EXPECT_EQ(read_ok(nulls), adapter);
  EXPECT_EQ(game_adapter_digest(read_ok(nulls)), game_adapter_digest(adapter));
}

TEST(GameAdapterText, ArchiveRuleWithoutSourcePrefixIsWrittenWithNull) {
  // The rule in the input lacks `sourcePrefix` altogether, which the reader accepts.
  const std::string text = with(
      kRequiredOnly, R"("archiveRules":[])",
      R"("archiveRules":[{"modType":"m","layout":"manual","requiredFiles":["a.esp"],"notes":""}])");
  // Looks for the rule inside the whole document, so the null must stand exactly between `layout`
  // and `requiredFiles`.
  EXPECT_NE(game_adapter_to_text(read_ok(text))
                .find(R"({"modType":"m","layout":"manual","sourcePrefix":null,"requiredFiles":["a.esp"],"notes":""})"),
            std::string::npos);
}

TEST(GameAdapterDigest, IgnoresKeyOrderAndSpacingButSeesOneChangedCharacter) {
  const GameAdapter adapter = read_ok(kFullText);
  // The value form prints keys sorted, spaced and indented: another text of the same content.
  const std::string reordered = serialize_game_adapter(adapter).dump(2);
  // Without this guard the digest comparison could pass on two identical texts and prove nothing
  // about order or spacing.
  ASSERT_NE(reordered, kFullText);
  EXPECT_EQ(game_adapter_digest(read_ok(reordered)), game_adapter_digest(adapter));

  // Changes a copy of the record directly, from an empty note to `x`, so this digest difference
  // does not depend on the reader.
  GameAdapter changed = adapter;
  changed.load_order.notes = "x";
  EXPECT_NE(game_adapter_digest(changed), game_adapter_digest(adapter));
  // The digest is that of the compact text.
  const auto same = read_ok(with(kFullText, R"("notes":"s")", R"("notes":"t")"));
  // Here the change is made in the text before reading: the archive rule's note goes from `s` to
  // `t`, one character of the same length.
  EXPECT_NE(game_adapter_digest(same), game_adapter_digest(adapter));
}

TEST(GameAdapterValue, HoldsKeysInByteOrderWithTheTextsOmissions) {
  const nlohmann::json full = serialize_game_adapter(read_ok(kFullText));
  std::vector<std::string> keys;
  // `nlohmann::json` keeps object keys in a sorted map, so iteration gives byte order and not the
  // order of the written text. Another JSON type with insertion order would change the list below.
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  // All eighteen keys appear because the full document gives each optional one a value.
  EXPECT_EQ(keys, (std::vector<std::string>{"archiveRules", "coverUrl", "gameName", "installRoots", "loadOrder", "logPaths",
                                            "markers", "mcpServers", "modTypes", "name", "platforms", "savePaths",
                                            "schemaVersion", "slug", "sources", "steamAppId", "uninstallNotes", "version"}));
  // Object comparison ignores key order but not presence. The server in `kFullText` has no
  // `description`, so adding one as null would fail here, while its null `url` and `credentialUrl`
  // must stay present.
  EXPECT_EQ(full, nlohmann::json::parse(kFullText));

  // The value form has to follow the same rule as the text: three optional keys vanish when unset,
  // and `steamAppId` stays as null.
  const nlohmann::json required = serialize_game_adapter(read_ok(kRequiredOnly));
  EXPECT_FALSE(required.contains("coverUrl"));
  EXPECT_FALSE(required.contains("mcpServers"));
  EXPECT_FALSE(required.contains("gameName"));
  EXPECT_TRUE(required.at("steamAppId").is_null());
}

TEST(GameAdapterRead, TakesEnumObjectsAndTheArrayForm) {
  // An enum value may also come as an object with the variant as its one key and null as its
  // content, so `{"linux":null}` reads like `"linux"`.
  const GameAdapter one_key = read_ok(with(kRequiredOnly, R"("platforms":[])", R"("platforms":[{"linux":null}])"));
  EXPECT_EQ(one_key.platforms, std::vector<Platform>{Platform::Linux});
  // Written back as the plain value.
  EXPECT_NE(game_adapter_to_text(one_key).find(R"("platforms":["linux"])"), std::string::npos);

  // Seventeen elements in the declared key order, with the closing bracket left off so that each
  // use below can end the array itself. The sixth is the marker list, the seventh `steamAppId`,
  // the eighth a null `coverUrl` and the thirteenth the load order, itself given as an array.
  constexpr std::string_view kSeventeen =
      R"([1,"s","n","1.0.0",["macos"],[["a","directory",false,[]]],"7",null,[],[],[],[],["none",[],""],[],[],[],[])";
  // Closing after seventeen leaves out only the last position, `gameName`, which may be absent.
  const GameAdapter array = read_ok(std::string(kSeventeen) + "]");
  EXPECT_FALSE(array.game_name);
  // A nested record takes the array form too: path, kind, required flag and platforms, in that
  // order.
  EXPECT_EQ(array.markers.at(0), (Marker{"a", MarkerKind::Directory, false, {}}));
  EXPECT_EQ(array.steam_app_id, "7");
  // The same array with one more element fills the eighteenth position.
  const GameAdapter eighteen = read_ok(std::string(kSeventeen) + R"(,"Game"])");
  EXPECT_EQ(eighteen.game_name, "Game");
}

struct Refusal {
  std::string name;
  std::string text;
  // The reader stands just after the end of the first occurrence of `place` in `text`.
  std::string place;
  // The reader's text without its place; the test appends the line and column.
  std::string message;
};

// GoogleTest finds this by the type's namespace and prints the case name in its messages instead
// of the raw bytes of the row.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class GameAdapterRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(GameAdapterRefusal, GivesTheReadersTextAndPlace) {
  const Refusal& c = GetParam();
  const auto at = c.text.find(c.place);
  // If `place` were missing, the column computed below would be meaningless, so the test stops
  // here.
  ASSERT_NE(at, std::string::npos);
  const auto adapter = read_game_adapter(c.text);
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().kind(), ErrorKind::Json);
  // `find` counts from 0 and columns from 1, so start plus length is the column of the last
  // character of `place`. For the input `"adapter"`, quotes included, that is 0 + 9 = column 9. An
  // unknown or repeated key is refused right after its name, a bad value after the value, and a
  // missing key only once the object has closed.
  EXPECT_EQ(adapter.error().text(), c.message + " at line 1 column " + std::to_string(at + c.place.size()));
}

// Edits the smallest valid document, so the one replaced piece is the only cause of the refusal.
std::string required_with(std::string_view from, std::string_view to) { return with(kRequiredOnly, from, to); }

// The short array has eight elements, yet the text says 9: the ninth position, the server list,
// may be absent, so the first one truly lacking is the tenth, at index 9. With both `slug` and
// `name` gone, only the first in declared order is named. A null still counts as a first
// `gameName`, so the second is a duplicate. 4294967296 is 2^32, one more than a u32 holds, and
// `1.0` is refused although it is whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameAdapterRefusal,
    ::testing::Values(
        Refusal{"CapitalisedPlatform", required_with(R"("platforms":[])", R"("platforms":["Windows"])"), R"(["Windows")",
                "unknown variant `Windows`, expected one of `windows`, `macos`, `linux`"},
        Refusal{"TwoValueEnum",
                required_with(R"("installRoots":[])",
                              R"("installRoots":[{"id":"r","kind":"user","relativePath":"","platforms":[],)"
                              R"("discoveryHints":[],"notes":""}])"),
                R"("kind":"user")", "unknown variant `user`, expected `game` or `registered_user`"},
        Refusal{
            "UndeclaredKeyInModType",
            required_with(R"("modTypes":[])",
                          R"("modTypes":[{"id":"p","name":"P","root":"r","extensions":[],"notes":"","description":"d"}])"),
            R"("description")", "unknown field `description`, expected one of `id`, `name`, `root`, `extensions`, `notes`"},
        Refusal{"SnakeCaseKeyAtTheTop", required_with(R"("slug")", R"("steam_app_id":"1","slug")"), R"("steam_app_id")",
                "unknown field `steam_app_id`, expected one of `schemaVersion`, `slug`, `name`, `version`, "
                "`platforms`, `markers`, `steamAppId`, `coverUrl`, `mcpServers`, `installRoots`, `modTypes`, "
                "`archiveRules`, `loadOrder`, `savePaths`, `logPaths`, `uninstallNotes`, `sources`, `gameName`"},
        Refusal{"UndeclaredKeyInServer",
                required_with(R"("sources":[])",
                              R"("sources":[],"mcpServers":[{"id":"a","name":"A","transport":"stdio","priority":1}])"),
                R"("priority")",
                "unknown field `priority`, expected one of `id`, `name`, `description`, `transport`, `command`, "
                "`args`, `url`, `credentialUrl`, `bearerToken`, `envSecrets`"},
        Refusal{"InstallRootWithoutNotes",
                required_with(
                    R"("installRoots":[])",
                    R"("installRoots":[{"id":"r","kind":"game","relativePath":"","platforms":[],"discoveryHints":[]}])"),
                R"("discoveryHints":[]})", "missing field `notes`"},
        Refusal{"GameNameTwiceFirstNull", required_with(R"("slug")", R"("gameName":null,"gameName":"G","slug")"),
                R"("gameName":null,"gameName")", "duplicate field `gameName`"},
        Refusal{"NullServerList", required_with(R"("slug")", R"("mcpServers":null,"slug")"), R"("mcpServers":null)",
                "invalid type: null, expected a sequence"},
        Refusal{"NegativeSchemaVersion", required_with(R"("schemaVersion":1)", R"("schemaVersion":-1)"),
                R"("schemaVersion":-1)", "invalid value: integer `-1`, expected u32"},
        Refusal{"SchemaVersionPastU32", required_with(R"("schemaVersion":1)", R"("schemaVersion":4294967296)"),
                R"("schemaVersion":4294967296)", "invalid value: integer `4294967296`, expected u32"},
        Refusal{"FractionalSchemaVersion", required_with(R"("schemaVersion":1)", R"("schemaVersion":1.0)"),
                R"("schemaVersion":1.0)", "invalid type: floating point `1.0`, expected u32"},
        Refusal{
            "RequiredGivenAsText",
            required_with(R"("markers":[])", R"("markers":[{"path":"a","kind":"file","required":"yes","platforms":[]}])"),
            R"("required":"yes")", R"(invalid type: string "yes", expected a boolean)"},
        Refusal{"NoSlugAndNoName",
                R"({"schemaVersion":1,"version":"1","platforms":[],"markers":[],"installRoots":[],"modTypes":[],)"
                R"("archiveRules":[],"loadOrder":{"kind":"none","paths":[],"notes":""},"savePaths":[],"logPaths":[],)"
                R"("uninstallNotes":[],"sources":[]})",
                R"("sources":[]})", "missing field `slug`"},
        Refusal{"ShortArrayForm", R"([1,"s","n","1",[],[],null,null])", R"(null,null])",
                "invalid length 9, expected struct GameAdapter with 18 elements"},
        Refusal{"NotARecord", R"("adapter")", R"("adapter")",
                R"(invalid type: string "adapter", expected struct GameAdapter)"},
        Refusal{"TextAfterTheDocument", std::string(kRequiredOnly) + " x", std::string(kRequiredOnly) + " x",
                "trailing characters"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Whitespace after the document is accepted; the last refusal above shows that anything else there
// is not.
TEST(GameAdapterRead, TakesATrailingNewline) { EXPECT_TRUE(read_game_adapter(std::string(kRequiredOnly) + "\n")); }

// These names are separate from the lower-case values in the document, and `Macos` has only its
// first letter raised. A change here alters message texts, not the stored form.
TEST(PlatformDisplayName, NamesEachPlatformForMessages) {
  EXPECT_EQ(platform_display_name(Platform::Windows), "Windows");
  EXPECT_EQ(platform_display_name(Platform::Macos), "Macos");
  EXPECT_EQ(platform_display_name(Platform::Linux), "Linux");
}

TEST(SkillIdentityText, WritesNameThenDescription) {
  // Compares the whole text, so both the key order and the escaping of the inner quotes are fixed.
  EXPECT_EQ(json::write(SkillIdentity{"demo", "Installs \"pak\" mods"}),
            R"({"name":"demo","description":"Installs \"pak\" mods"})");
}

}  // namespace
}  // namespace vlm::records
