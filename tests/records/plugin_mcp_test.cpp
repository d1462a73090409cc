// Plug-in MCP server declarations: their written form, the reader's refusals, and the conversion
// into a stored server configuration with derived secret references.
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "records/plugin_mcp.hpp"

namespace vlm::records {
namespace {

PluginMcpServer read_ok(std::string_view text) {
  auto server = json::read<PluginMcpServer>(text);
  EXPECT_TRUE(server) << (server ? "" : server.error().display());
  return server ? *server : PluginMcpServer{};
}

TEST(PluginMcpServerText, MinimalDeclarationWritesEveryKeyButDescription) {
  const PluginMcpServer server = read_ok(R"({"id":"x","name":"X","transport":"stdio"})");
  EXPECT_TRUE(server.args.empty());
  EXPECT_TRUE(server.env_secrets.empty());
  EXPECT_FALSE(server.bearer_token);
  const std::string text = json::write(server);
  EXPECT_EQ(text, R"({"id":"x","name":"X","transport":"stdio","command":null,"args":[],"url":null,"credentialUrl":null,)"
                  R"("bearerToken":false,"envSecrets":[]})");
  EXPECT_EQ(read_ok(text), server);
}

TEST(PluginMcpServerText, FullDeclarationRoundTripsByteForByte) {
  constexpr std::string_view kText =
      R"({"id":"site","name":"Site","description":"Mod site tools","transport":"streamable_http","command":null,)"
      R"("args":[],"url":"https://mcp.example.invalid/v1","credentialUrl":"https://example.invalid/keys",)"
      R"("bearerToken":true,"envSecrets":[]})";
  const PluginMcpServer server = read_ok(kText);
  EXPECT_EQ(server.transport, McpTransport::StreamableHttp);
  EXPECT_EQ(json::write(server), kText);
}

TEST(PluginMcpServerRead, TakesTheTransportAsAOneKeyObjectAndTheShortArrayForm) {
  EXPECT_EQ(read_ok(R"({"id":"x","name":"X","transport":{"streamable_http":null}})").transport,
            McpTransport::StreamableHttp);
  const PluginMcpServer array = read_ok(R"(["x","X",null,"stdio","run",["-v"],null,null])");
  EXPECT_EQ(array.command, "run");
  EXPECT_EQ(array.args, std::vector<std::string>{"-v"});
  EXPECT_FALSE(array.bearer_token);
}

struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class PluginMcpServerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PluginMcpServerRefusal, GivesTheReadersText) {
  const auto server = json::read<PluginMcpServer>(GetParam().text);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().display(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginMcpServerRefusal,
    ::testing::Values(Refusal{"NullBearerToken", R"({"id":"x","name":"X","transport":"stdio","bearerToken":null})",
                              "invalid type: null, expected a boolean at line 1 column 59"},
                      Refusal{"NullArgs", R"({"id":"x","name":"X","transport":"stdio","args":null})",
                              "invalid type: null, expected a sequence at line 1 column 52"},
                      Refusal{"HttpTransport", R"({"id":"x","name":"X","transport":"http"})",
                              "unknown variant `http`, expected `stdio` or `streamable_http` at line 1 column 39"},
                      Refusal{"CapitalisedTransport", R"({"id":"x","name":"X","transport":"STDIO"})",
                              "unknown variant `STDIO`, expected `stdio` or `streamable_http` at line 1 column 40"},
                      Refusal{"NoTransport", R"({"id":"x","name":"X"})", "missing field `transport` at line 1 column 21"},
                      Refusal{"ArrayWithoutUrl", R"(["x","X",null,"stdio",null])",
                              "invalid length 6, expected struct PluginMcpServer with 10 elements at line 1 column 27"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

struct Conversion {
  std::string name;
  std::string slug;
  std::string id;
  std::string expected_id;
};

void PrintTo(const Conversion& c, std::ostream* out) { *out << c.name; }

class PluginMcpServerId : public ::testing::TestWithParam<Conversion> {};

TEST_P(PluginMcpServerId, JoinsOrHashesTheSlugAndId) {
  EXPECT_EQ(plugin_mcp_server_id(GetParam().slug, GetParam().id), GetParam().expected_id);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginMcpServerId,
                         ::testing::Values(Conversion{"Short", "s", "x", "plugin_s_x"},
                                           // 7 + 39 + 1 + 1 = 48 bytes: kept as joined.
                                           Conversion{"ExactlyFortyEightBytes", std::string(39, 'a'), "x",
                                                      "plugin_" + std::string(39, 'a') + "_x"},
                                           // 49 bytes: "plugin_" + the first 20 bytes of SHA-256("plugin_aaaa…a_x").
                                           Conversion{"FortyNineBytes", std::string(40, 'a'), "x",
                                                      "plugin_dea97a83b4a9dcea1271fe45f59a6343166d4362"}),
                         [](const ::testing::TestParamInfo<Conversion>& info) { return info.param.name; });

TEST(ConvertPluginMcpServer, DerivesSecretReferencesAndCopiesTheDeclaration) {
  PluginMcpServer server = read_ok(
      R"({"id":"x","name":"X","description":"d","transport":"stdio","command":"run","args":["-v"],)"
      R"("credentialUrl":"https://example.invalid/k","bearerToken":true,"envSecrets":["MY_API_KEY","B_TOKEN"]})");
  const ServerConfig* seen = nullptr;
  ServerConfig checked;
  const auto config = convert_plugin_mcp_server("s", server, [&](const ServerConfig& c) {
    checked = c;
    seen = &checked;
    return std::optional<std::string>{};
  });
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->id, "plugin_s_x");
  EXPECT_EQ(config->env_secret_refs, (std::map<std::string, std::string>{{"B_TOKEN", "mcp.plugin_s_x.b_token"},
                                                                         {"MY_API_KEY", "mcp.plugin_s_x.my_api_key"}}));
  EXPECT_EQ(config->bearer_secret_ref, "mcp.plugin_s_x.bearer");
  EXPECT_EQ(config->plugin_slug, "s");
  EXPECT_FALSE(config->builtin);
  EXPECT_EQ(config->command, "run");
  EXPECT_EQ(config->credential_url, "https://example.invalid/k");
  EXPECT_EQ(config->description, "d");
  // The check saw the finished configuration.
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, *config);

  server.bearer_token = false;
  EXPECT_FALSE(convert_plugin_mcp_server("s", server, nullptr)->bearer_secret_ref);
}

TEST(ConvertPluginMcpServer, HashesATooLongSecretNameAsDeclared) {
  const std::string config_id(48, 'p');
  // "mcp." + 48 + "." + 75 = 128 bytes: kept, lower-cased.
  const std::string fits = std::string(67, 'A') + "_API_KEY";
  EXPECT_EQ(plugin_mcp_env_secret_ref(config_id, fits), "mcp." + config_id + "." + std::string(67, 'a') + "_api_key");
  // One byte more: the name part is SHA-256 of the name as declared (upper case).
  const std::string too_long = std::string(68, 'A') + "_API_KEY";
  EXPECT_EQ(plugin_mcp_env_secret_ref(config_id, too_long),
            "mcp." + config_id + ".cc3928143aa71e0af2539a0500684b1ae87bb93e75b7a0bd008281e8bcf12f01");
}

TEST(ConvertPluginMcpServer, RefusesRepeatedSecretsAndConfigurationsTheCheckRefuses) {
  PluginMcpServer server = read_ok(R"({"id":"x","name":"X","transport":"stdio","envSecrets":["A_TOKEN","A_TOKEN"]})");
  auto repeated = convert_plugin_mcp_server("s", server, nullptr);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(repeated.error().text(), "工具 x 的凭据环境变量重复");

  server.env_secrets = {"A_TOKEN"};
  auto refused = convert_plugin_mcp_server("s", server, [](const ServerConfig& c) {
    return c.command ? std::optional<std::string>{} : std::optional<std::string>{"缺少命令"};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(refused.error().text(), "工具 x 配置无效：缺少命令");
}

}  // namespace
}  // namespace vlm::records
