/*
 * Checks the rules for MCP server records, from building and validating them to their stored form,
 * startup digest, launch hints and URL match. Validation runs from a table: each case starts from
 * a valid stdio or HTTP record, changes it, and expects acceptance or the exact text of the first
 * broken rule. The other tests build records with the same constructors and compare them after
 * small changes. Equality, digest and validation look at different fields, so a new field has to
 * be considered for each of them.
 */
#include "records/mcp_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json/record.hpp"

namespace vlm::records {
namespace {

// A record that passes validation as it stands, with arguments and one binding. Cases rely on
// this: after one change, the refusal can come only from that change.
ServerConfig stdio_record() {
  ServerConfig config = new_stdio_server_config("files", "Files", "/usr/bin/mcp-files", {"--root", "/srv"});
  // The key is the environment variable's name and the value is the name of a stored secret, which
  // is why both have rules of their own.
  config.env_secret_refs["FILES_API_KEY"] = "mcp.files.api_key";
  return config;
}

// The valid HTTP counterpart. The address is a parameter because most HTTP cases differ only in
// it; the bearer reference stays set, so those cases cover a record with a credential.
ServerConfig http_record(std::string url = "https://mcp.example.com/mcp") {
  ServerConfig config = new_http_server_config("remote", "Remote", std::move(url));
  config.bearer_secret_ref = "mcp.remote.bearer";
  return config;
}

// The name doubles as the test's name. The record is made by a function, so it is built when the
// test runs and not while the table is set up.
struct ConfigCase {
  std::string name;
  std::function<ServerConfig()> make;
  std::string refusal;  // empty: accepted
};

// GoogleTest prints a case through this operator, which keeps failures down to the case's name.
std::ostream& operator<<(std::ostream& out, const ConfigCase& c) { return out << c.name; }

// These texts are compared in full with what the validator returns, so they and the validator
// change together.
constexpr std::string_view kId = "MCP server ID must be 1-48 ASCII letters, digits, _ or -";
constexpr std::string_view kName = "Invalid MCP display name";
constexpr std::string_view kArgs = "MCP arguments exceed limits";
constexpr std::string_view kBindings = "Too many MCP secret bindings";
// The text is compared byte by byte, so this source must stay in the encoding the validator's own
// text uses.
constexpr std::string_view kEnv = "MCP 环境变量只支持 *_API_KEY、*_TOKEN 和 mod.io 预设的 MODIO_API_BASE_URL";
// One text serves two faults, a reference without the prefix and one with a character that is not
// allowed, for environment bindings and the bearer alike.
constexpr std::string_view kRef = "MCP secrets must reference a key named mcp.*";
constexpr std::string_view kCredUrl = "MCP credential URL must be an absolute HTTP(S) URL without user info";
constexpr std::string_view kStdio = "Invalid stdio MCP configuration";
constexpr std::string_view kHttpUrl = "Invalid MCP HTTP URL";
// One text also covers an HTTP record that carries arguments or environment bindings, even though
// it speaks only of the URL.
constexpr std::string_view kHttpRules = "MCP URL must be HTTPS (or loopback HTTP) without credentials, query or fragment";

// Returns a maker that copies the change into its closure and applies it to a fresh stdio record
// at each call, so no case sees another's edits. It is a template because each lambda has its own
// type.
template <typename F>
std::function<ServerConfig()> stdio_with(F change) {
  return [change] {
    ServerConfig c = stdio_record();
    change(c);
    return c;
  };
}

// Does the same on the HTTP record, for changes other than the address.
template <typename F>
std::function<ServerConfig()> http_with(F change) {
  return [change] {
    ServerConfig c = http_record();
    change(c);
    return c;
  };
}

// Holds its own copy of the address and passes another to the record at each call.
std::function<ServerConfig()> http_at(std::string url) {
  return [url] { return http_record(url); };
}

class ValidateServerConfig : public ::testing::TestWithParam<ConfigCase> {};

// The refusal is matched exactly, so a record that breaks several rules also fixes the order in
// which they are checked.
TEST_P(ValidateServerConfig, GivesTheFirstBrokenRule) {
  const ConfigCase& c = GetParam();
  auto result = validate_mcp_server_config(c.make());
  if (c.refusal.empty()) {
    EXPECT_TRUE(result) << result.error().display();
    // The return is needed: the lines below read the error, which an accepted record does not
    // have.
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(result.error().text(), c.refusal);
}

// The names must differ, since a map would fold equal ones into one entry: 17 gives key0 to key16.
std::map<std::string, std::string> bindings(int count) {
  std::map<std::string, std::string> out;
  // Lower-case names would be refused too: the count is checked first.
  for (int i = 0; i < count; ++i) out["key" + std::to_string(i)] = "x";
  return out;
}

// Limits are tried on both sides: an ID of 48 bytes passes and 49 fails, 64 arguments pass and 65
// fail, an argument of 4096 bytes passes and 4097 fails. A credential page may use plain HTTP on
// any host, as keys.example.com shows, while the server address may do so only on loopback, by
// name, IPv4 or IPv6. Port 99999 is above 65535, so that address fails to parse and gets the
// shorter URL text, as does an absent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateServerConfig,
    ::testing::Values(
        ConfigCase{"StdioRecord", stdio_record, ""}, ConfigCase{"HttpRecord", [] { return http_record(); }, ""},
        ConfigCase{"Id48Bytes", stdio_with([](ServerConfig& c) { c.id = std::string(48, 'a'); }), ""},
        ConfigCase{"Id49Bytes", stdio_with([](ServerConfig& c) { c.id = std::string(49, 'a'); }), std::string(kId)},
        ConfigCase{"IdEmpty", stdio_with([](ServerConfig& c) { c.id = ""; }), std::string(kId)},
        ConfigCase{"IdFullStop", stdio_with([](ServerConfig& c) { c.id = "a.b"; }), std::string(kId)},
        ConfigCase{"IdNonAscii", stdio_with([](ServerConfig& c) { c.id = "é"; }), std::string(kId)},
        ConfigCase{"NameOnlySpaces", stdio_with([](ServerConfig& c) { c.name = "   "; }), std::string(kName)},
        ConfigCase{"Name256WithSpaces", stdio_with([](ServerConfig& c) { c.name = " " + std::string(254, 'n') + " "; }), ""},
        ConfigCase{"Name257", stdio_with([](ServerConfig& c) { c.name = std::string(257, 'n'); }), std::string(kName)},
        ConfigCase{"NameTab", stdio_with([](ServerConfig& c) { c.name = "a\tb"; }), std::string(kName)},
        ConfigCase{"Args64Of4096", stdio_with([](ServerConfig& c) { c.args.assign(64, std::string(4096, 'x')); }), ""},
        ConfigCase{"Args65", stdio_with([](ServerConfig& c) { c.args.assign(65, "x"); }), std::string(kArgs)},
        ConfigCase{"Arg4097", stdio_with([](ServerConfig& c) { c.args = {std::string(4097, 'x')}; }), std::string(kArgs)},
        ConfigCase{"ArgNewline", stdio_with([](ServerConfig& c) { c.args = {"a\nb"}; }), std::string(kArgs)},
        ConfigCase{"SeventeenBindings", stdio_with([](ServerConfig& c) { c.env_secret_refs = bindings(17); }),
                   std::string(kBindings)},
        ConfigCase{"TokenName", stdio_with([](ServerConfig& c) {
                     // A name passes by its ending, so any service's token fits without being
                     // listed.
                     c.env_secret_refs = {{"GH_TOKEN", "mcp.x"}};
                   }),
                   ""},
        ConfigCase{"BareApiKey", stdio_with([](ServerConfig& c) {
                     // The ending includes the underscore, so API_KEY alone does not match it.
                     c.env_secret_refs = {{"API_KEY", "mcp.x"}};
                   }),
                   std::string(kEnv)},
        ConfigCase{"LowerCaseName", stdio_with([](ServerConfig& c) {
                     // The ending is right here; the lower-case letter in front of it is what is
                     // refused.
                     c.env_secret_refs = {{"a_API_KEY", "mcp.x"}};
                   }),
                   std::string(kEnv)},
        ConfigCase{"Name97Bytes", stdio_with([](ServerConfig& c) {
                     // 89 letters and the 8 of _API_KEY make 97 bytes. Both the letters and the
                     // ending are allowed, so only the length can be at fault.
                     c.env_secret_refs = {{std::string(89, 'A') + "_API_KEY", "mcp.x"}};
                   }),
                   std::string(kEnv)},
        ConfigCase{"ModioBaseUrlElsewhere", stdio_with([](ServerConfig& c) {
                     // The record's ID is still files, and this name is allowed only under the ID
                     // modio.
                     c.env_secret_refs = {{"MODIO_API_BASE_URL", "mcp.x"}};
                   }),
                   std::string(kEnv)},
        ConfigCase{"ModioBaseUrlOnModio", stdio_with([](ServerConfig& c) {
                     // The ID is the only difference from the case before and turns the refusal
                     // into acceptance.
                     c.id = "modio";
                     c.env_secret_refs = {{"MODIO_API_BASE_URL", "mcp.x"}};
                   }),
                   ""},
        ConfigCase{"RefExactlyPrefix", stdio_with([](ServerConfig& c) {
                     // The bare prefix is enough; nothing has to follow the full stop.
                     c.env_secret_refs = {{"A_TOKEN", "mcp."}};
                   }),
                   ""},
        ConfigCase{"RefWithoutPrefix", stdio_with([](ServerConfig& c) {
                     c.env_secret_refs = {{"A_TOKEN", "key.a"}};
                   }),
                   std::string(kRef)},
        ConfigCase{"RefWithSlash", stdio_with([](ServerConfig& c) {
                     // The prefix is right, so this shows that the characters after it are checked
                     // too.
                     c.env_secret_refs = {{"A_TOKEN", "mcp.a/b"}};
                   }),
                   std::string(kRef)},
        ConfigCase{"BearerRefWithSpace", http_with([](ServerConfig& c) { c.bearer_secret_ref = "mcp.a b"; }),
                   std::string(kRef)},
        ConfigCase{"CredentialUrlHttp", stdio_with([](ServerConfig& c) { c.credential_url = "http://keys.example.com/a"; }),
                   ""},
        ConfigCase{"CredentialUrlFtp", stdio_with([](ServerConfig& c) { c.credential_url = "ftp://keys.example.com/"; }),
                   std::string(kCredUrl)},
        ConfigCase{"CredentialUrlUserInfo",
                   stdio_with([](ServerConfig& c) { c.credential_url = "https://me@keys.example.com/"; }),
                   std::string(kCredUrl)},
        ConfigCase{"CredentialUrlSpace",
                   stdio_with([](ServerConfig& c) { c.credential_url = "https://keys.example.com/a b"; }),
                   std::string(kCredUrl)},
        ConfigCase{"StdioWithUrl", stdio_with([](ServerConfig& c) { c.url = "https://x.example.com"; }),
                   std::string(kStdio)},
        ConfigCase{"StdioWithBearer", stdio_with([](ServerConfig& c) { c.bearer_secret_ref = "mcp.b"; }),
                   std::string(kStdio)},
        ConfigCase{"StdioWithoutCommand", stdio_with([](ServerConfig& c) { c.command.reset(); }), std::string(kStdio)},
        ConfigCase{"HttpUnparsableUrl", http_at("https://exa mple.com:99999/"), std::string(kHttpUrl)},
        ConfigCase{"HttpWithoutUrl", http_with([](ServerConfig& c) { c.url.reset(); }), std::string(kHttpUrl)},
        ConfigCase{"HttpLoopbackName", http_at("http://localhost:8080/mcp"), ""},
        ConfigCase{"HttpLoopbackV4", http_at("http://127.0.0.1:3000/a/b"), ""},
        ConfigCase{"HttpLoopbackV6", http_at("http://[::1]:3000/"), ""},
        ConfigCase{"HttpOtherHost", http_at("http://mcp.example.com/mcp"), std::string(kHttpRules)},
        ConfigCase{"HttpsUser", http_at("https://u@mcp.example.com/"), std::string(kHttpRules)},
        ConfigCase{"HttpsPassword", http_at("https://u:p@mcp.example.com/"), std::string(kHttpRules)},
        ConfigCase{"HttpsQuery", http_at("https://mcp.example.com/?a=1"), std::string(kHttpRules)},
        ConfigCase{"HttpsFragment", http_at("https://mcp.example.com/#f"), std::string(kHttpRules)},
        ConfigCase{"HttpWithArgument", http_with([](ServerConfig& c) { c.args = {"x"}; }), std::string(kHttpRules)},
        ConfigCase{"HttpWithBinding", http_with([](ServerConfig& c) {
                     // Name and reference would both pass on a stdio record. The binding is
                     // refused because an HTTP server is not started as a process here and takes
                     // none.
                     c.env_secret_refs = {{"A_TOKEN", "mcp.a"}};
                   }),
                   std::string(kHttpRules)}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// Descriptions are display text and do not make two records different.
TEST(ServerConfigEquality, IgnoresOnlyTheDescription) {
  ServerConfig a = stdio_record();
  ServerConfig b = a;
  b.description = "other";
  EXPECT_TRUE(eq_mcp_server_config(a, b));
  // The description still differs at this point, but it was just shown not to count, so the flag
  // alone decides.
  b.enabled = !a.enabled;
  EXPECT_FALSE(eq_mcp_server_config(a, b));
  // Starts again from an equal record, so that the next difference stands alone.
  b = a;
  // The credential page counts for equality, though the digest below leaves it out.
  b.credential_url = "https://keys.example.com";
  EXPECT_FALSE(eq_mcp_server_config(a, b));
}

// The digest tells whether a server would start the same way, so the two fields that do not affect
// starting must leave it unchanged.
TEST(StartupDigest, IgnoresDescriptionAndCredentialPageOnly) {
  const ServerConfig base = stdio_record();
  const auto digest = config_startup_digest(base);
  // Both ignored fields are set on one copy and compared with the digest of the untouched record.
  ServerConfig same = base;
  same.description = "d";
  same.credential_url = "https://keys.example.com";
  EXPECT_EQ(config_startup_digest(same), digest);
  // The base record is disabled, as the constructor leaves it, so setting the flag is a real
  // change. The other two lengthen the argument list and add a second binding.
  for (const auto& change : std::vector<std::function<void(ServerConfig&)>>{
           [](ServerConfig& c) { c.enabled = true; }, [](ServerConfig& c) { c.args.push_back("x"); },
           [](ServerConfig& c) { c.env_secret_refs["B_TOKEN"] = "mcp.b"; }}) {
    // A fresh copy for each change; otherwise the later ones would differ already because of the
    // first.
    ServerConfig other = base;
    change(other);
    EXPECT_NE(config_startup_digest(other), digest);
  }
}

TEST(StartupDigest, IsTheHashOfTheCompactFormWithoutTheTwoTexts) {
  // A description is set so that there is something for the digest to drop, and a plugin slug
  // because that one is covered.
  ServerConfig config = new_stdio_server_config("a", "A", "uvx", {"x"});
  config.description = "gone";
  config.plugin_slug = "p";
  // The written form the digest covers, key order fixed.
  ServerConfig cleared = config;
  // The credential page was never set on this record, so clearing the description is enough to
  // empty both ignored fields.
  cleared.description.reset();
  // An unset description or credential page is left out altogether, while an unset url or bearer
  // reference is written as null. The digest rests on these exact bytes, so a reordered key or an
  // added null would change it for existing records.
  EXPECT_EQ(json::write(cleared),
            R"({"id":"a","name":"A","transport":"stdio","command":"uvx","args":["x"],"url":null,"env_secret_refs":{},)"
            R"("bearer_secret_ref":null,"enabled":false,"builtin":false,"plugin_slug":"p"})");
  // The left side still has its description, the right side does not; equal digests show that it
  // is cleared before hashing.
  EXPECT_EQ(config_startup_digest(config), json::sha256_digest(cleared));
}

TEST(ServerConfigJson, ReadsDefaultsAndRefusesUnknownOrRepeatedKeys) {
  // The three required keys alone; arguments and the enabled flag take their defaults.
  auto read = json::read_record<ServerConfig>(R"({"id":"a","name":"A","transport":"streamable_http"})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->transport, McpTransport::StreamableHttp);
  EXPECT_TRUE(read->args.empty());
  EXPECT_FALSE(read->enabled);
  // The transport has no default, so a record without it is refused.
  EXPECT_FALSE(json::read_record<ServerConfig>(R"({"id":"a","name":"A"})"));
  // An unknown key refuses the record here instead of being skipped.
  EXPECT_FALSE(json::read_record<ServerConfig>(R"({"id":"a","name":"A","transport":"stdio","extra":1})"));
  // A repeated key is an error even though both values are valid; neither the first nor the last
  // wins.
  EXPECT_FALSE(json::read_record<ServerConfig>(R"({"id":"a","id":"b","name":"A","transport":"stdio"})"));
}

// The preset names its secrets by a short suffix, and the constructor turns each into a full
// reference.
TEST(Constructors, BuildTheUvxPresetWithItsBindings) {
  const BuiltinUvxPreset preset{"modio",
                                "mod.io",
                                "Mods",
                                {"modio-mcp@latest"},
                                "MODIO_DOWNLOAD_DIR",
                                {{"MODIO_API_KEY", "api_key"}},
                                "https://mod.io/me/access"};
  const ServerConfig config = new_builtin_uvx_server_config(preset);
  EXPECT_EQ(config.command, "uvx");
  EXPECT_EQ(config.args, std::vector<std::string>{"modio-mcp@latest"});
  // The reference is the prefix mcp., the server's ID and the suffix: mcp. + modio + . + api_key.
  EXPECT_EQ(config.env_secret_refs.at("MODIO_API_KEY"), "mcp.modio.api_key");
  EXPECT_EQ(config.credential_url, "https://mod.io/me/access");
  // The constructor leaves the builtin flag off, so a caller that needs it sets it, as the
  // download directory test does.
  EXPECT_FALSE(config.builtin);
  EXPECT_FALSE(config.enabled);
  // The bindings and credential page made from the preset pass the same rules as a record entered
  // by hand.
  EXPECT_TRUE(validate_mcp_server_config(config));
}

// Only the command's last path component counts. Its case is ignored and .exe or .cmd is dropped
// before the comparison.
TEST(LaunchProfile, FollowsTheLastPathComponent) {
  EXPECT_EQ(builtin_stdio_launch_hint("/opt/tools/UVX.EXE").hint, kUvxLaunchHint);
  // A uvx launch is given 600 seconds to start, against 120 for npx, and brings its own
  // environment values.
  EXPECT_EQ(builtin_stdio_launch_hint("uvx").startup_wait_seconds, 600);
  // The pairs are compared as a list, so their order is fixed too.
  EXPECT_EQ(builtin_stdio_launch_hint("uvx").env, (std::vector<std::pair<std::string, std::string>>{
                                                      {"UV_HTTP_TIMEOUT", "120"}, {"UV_CONCURRENT_DOWNLOADS", "4"}}));
  EXPECT_EQ(builtin_stdio_launch_hint("/usr/bin/Npx.cmd").hint, kNpxLaunchHint);
  // The .ps1 ending is not dropped, so the name stays npx.ps1 and gets the general hint.
  EXPECT_EQ(builtin_stdio_launch_hint("/usr/bin/npx.ps1").hint, kGeneralLaunchHint);
  // The byte 0xff cannot occur in UTF-8. Such a name falls back to the general hint and is not an
  // error.
  EXPECT_EQ(builtin_stdio_launch_hint("/usr/bin/np\xffx").hint, kGeneralLaunchHint);
  EXPECT_EQ(builtin_stdio_launch_hint("/usr/bin/npx").startup_wait_seconds, 120);
}

// The variable is given only if the record is still the preset: the ID, command and arguments
// match, the builtin flag is set and no plugin owns it.
TEST(PresetDownloadDir, OnlyForTheUnchangedBuiltinPreset) {
  ServerConfig config = new_stdio_server_config("nexusmods", "Nexus Mods", "uvx",
                                                {"--upgrade", "--from", "marrowick-nexusmods-mcp", "nexusmods-mcp"});
  config.builtin = true;
  EXPECT_EQ(preset_download_dir_variable(config), "NEXUSMODS_DOWNLOAD_DIR");
  // One extra argument is enough to make it a changed preset.
  config.args.push_back("--debug");
  EXPECT_EQ(preset_download_dir_variable(config), std::nullopt);
  // The same ID, command and arguments as the preset, but entered as a user's record, so the
  // builtin flag is off.
  ServerConfig user = new_stdio_server_config("modio", "mod.io", "uvx", {"modio-mcp@latest"});
  EXPECT_EQ(preset_download_dir_variable(user), std::nullopt);
  user.builtin = true;
  EXPECT_EQ(preset_download_dir_variable(user), "MODIO_DOWNLOAD_DIR");
  // A plugin slug rules the preset out again although everything else still matches.
  user.plugin_slug = "p";
  EXPECT_EQ(preset_download_dir_variable(user), std::nullopt);
}

// Both sides name the same server if the record's normalised address equals the given text, or
// differs from it by one trailing slash.
TEST(ServerUrlMatches, AcceptsTheNormalisedTextOrOneTrailingSlash) {
  EXPECT_TRUE(server_url_matches(http_record("https://www.oruvo.com/mcp"), "https://www.oruvo.com/mcp"));
  // Normalising lower-cases the host and gives an empty path a slash, so the record's side ends in
  // .com/ and matches the text without it.
  EXPECT_TRUE(server_url_matches(http_record("https://WWW.oruvo.com"), "https://www.oruvo.com"));
  // The given address is a prefix of the record's, which is not enough.
  EXPECT_FALSE(server_url_matches(http_record("https://www.oruvo.com/mcp/x"), "https://www.oruvo.com/mcp"));
  // A stdio record has no address and so matches none.
  EXPECT_FALSE(server_url_matches(stdio_record(), "https://www.oruvo.com/mcp"));
}

}  // namespace
}  // namespace vlm::records
