#include "mcp/credentials/credentials.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/schema/open.hpp"

namespace vlm::mcp {
namespace {

using records::ServerConfig;

// A real manager.db and credential store in a temporary folder.
class McpCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = schema::open_manager_db(tmp_ / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    std::filesystem::create_directories(tmp_ / "app");
    auto store = credentials::credential_store_open(tmp_ / "app");
    ASSERT_TRUE(store) << store.error().display();
    secrets_.emplace(std::move(*db), *store);
  }

  void store(std::string_view key, std::string_view value) {
    auto stored = secrets_->set_secret_value(key, value);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  static ServerConfig http(std::string_view url, std::string ref = "mcp.remote.bearer") {
    ServerConfig config = records::new_http_server_config("remote", "Remote", std::string(url));
    config.bearer_secret_ref = std::move(ref);
    return config;
  }

  testing::TempDir tmp_;
  std::optional<credentials::SecretService> secrets_;
};

TEST_F(McpCredentials, AnyEndpointButOruvoGetsABearerHeader) {
  store("mcp.remote.bearer", "tok-1");
  auto user = build_mcp_http_headers(*secrets_, http("https://mcp.example.com/mcp"));
  ASSERT_TRUE(user) << user.error().display();
  ASSERT_TRUE(user->authorization);
  EXPECT_EQ(user->authorization->first, "Authorization");
  EXPECT_EQ(user->authorization->second, "Bearer tok-1");
  EXPECT_EQ(user->credential, "tok-1");

  auto oruvo = build_mcp_http_headers(*secrets_, http(mcp_presets::kOruvoMcpUrl));
  ASSERT_TRUE(oruvo) << oruvo.error().display();
  EXPECT_EQ(oruvo->authorization->second, "tok-1");
}

TEST_F(McpCredentials, WithoutABearerReferenceNoHeaderIsSent) {
  ServerConfig config = http("https://mcp.example.com/mcp");
  config.bearer_secret_ref.reset();
  auto headers = build_mcp_http_headers(*secrets_, config);
  ASSERT_TRUE(headers);
  EXPECT_FALSE(headers->authorization);
  EXPECT_FALSE(headers->credential);
}

TEST_F(McpCredentials, OnlyTheBuiltinEndpointsMayGoWithoutAStoredCredential) {
  for (const std::string_view url : {mcp_presets::kMarrowickMcpUrl, mcp_presets::kOruvoMcpUrl}) {
    auto headers = build_mcp_http_headers(*secrets_, http(url));
    ASSERT_TRUE(headers) << url;
    EXPECT_FALSE(headers->authorization) << url;
  }
  auto user = build_mcp_http_headers(*secrets_, http("https://mcp.example.com/mcp"));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), AppError::invalid("请先在「设置 → 工具」中配置该工具所需的凭据"));
}

struct CredentialCase {
  std::string name;
  std::string value;
  std::optional<AppError> refusal;
};

class StoredCredential : public McpCredentials, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(StoredCredential, IsCheckedBeforeItBecomesAHeader) {
  store("mcp.remote.bearer", GetParam().value);
  auto headers = build_mcp_http_headers(*secrets_, http("https://mcp.example.com/mcp"));
  if (!GetParam().refusal) {
    ASSERT_TRUE(headers) << headers.error().display();
    EXPECT_EQ(headers->authorization->second, "Bearer " + GetParam().value);
    return;
  }
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error(), *GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredCredential,
    ::testing::Values(CredentialCase{"Exactly8192Bytes", std::string(8192, 'k'), std::nullopt},
                      CredentialCase{"Over8192Bytes", std::string(8193, 'k'), AppError::invalid("Invalid MCP credential")},
                      CredentialCase{"WithANul", std::string("a\0b", 3), AppError::invalid("Invalid MCP credential")},
                      CredentialCase{"WithATab", "a\tb", AppError::invalid("MCP HTTP 凭据包含无效字符")},
                      CredentialCase{"WithALineFeed", "a\nb", AppError::invalid("MCP HTTP 凭据包含无效字符")},
                      CredentialCase{"WithAC1Control",
                                     "a\xc2\x85"
                                     "b",
                                     AppError::invalid("MCP HTTP 凭据包含无效字符")},
                      CredentialCase{"NonAsciiLetters", "密钥é", std::nullopt}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

TEST_F(McpCredentials, EnvironmentSecretsAreRequiredButForTheNexusModsKey) {
  store("mcp.tool.api_key", "env-secret");
  ServerConfig tool = records::new_stdio_server_config("tool", "Tool", "/usr/bin/tool", {});
  EXPECT_EQ(resolve_mcp_env_secret(*secrets_, tool, "TOOL_API_KEY", "mcp.tool.api_key").value(), "env-secret");

  ServerConfig nexus = records::new_stdio_server_config("nexusmods", "Nexus Mods", "uvx", {});
  nexus.builtin = true;
  auto unset = resolve_mcp_env_secret(*secrets_, nexus, "NEXUSMODS_API_KEY", "mcp.nexusmods.api_key");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, std::nullopt);
  auto other_key = resolve_mcp_env_secret(*secrets_, nexus, "NEXUSMODS_API_KEY", "mcp.nexusmods.other");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().text(), "请先在「设置 → 工具」中配置该工具所需的凭据");
  nexus.builtin = false;
  EXPECT_FALSE(resolve_mcp_env_secret(*secrets_, nexus, "NEXUSMODS_API_KEY", "mcp.nexusmods.api_key"));
}

TEST_F(McpCredentials, AnUnreadableCredentialHidesTheReason) {
  auto bad_key = read_mcp_credential(*secrets_, "mcp.bad key");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), AppError::other("Cannot read encrypted MCP credential"));
}

TEST(HandshakeText, NamesTheHttpRefusalsAndFallsBackToTheHint) {
  using Kind = McpHandshakeFailure::Kind;
  EXPECT_EQ(mcp_handshake_error_text({Kind::UnexpectedResponse, "HTTP 401 Unauthorized"}, "hint"),
            "HTTP 401，身份验证失败，请检查此连接的密钥。");
  EXPECT_EQ(mcp_handshake_error_text({Kind::UnexpectedResponse, "HTTP 403 Forbidden"}, "hint"),
            "HTTP 403，服务拒绝访问，请检查密钥权限。");
  EXPECT_EQ(mcp_handshake_error_text({Kind::UnexpectedResponse, "HTTP 4010 x"}, "hint"), "hint");
  EXPECT_EQ(mcp_handshake_error_text({Kind::AuthRequired}, "hint"), "HTTP 401，身份验证失败，请检查此连接的密钥。");
  EXPECT_EQ(mcp_handshake_error_text({Kind::InsufficientRights}, "hint"), "HTTP 403，服务拒绝访问，请检查密钥权限。");
  EXPECT_EQ(mcp_handshake_error_text({Kind::ResponseTooLarge}, "hint"), "握手 HTTP 响应超过 SDK 传输上限。");
  EXPECT_EQ(mcp_handshake_error_text({Kind::MemoryBudget}, "hint"),
            "MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。");
  EXPECT_EQ(mcp_handshake_error_text({Kind::Other}, "hint"), "hint");
}

}  // namespace
}  // namespace vlm::mcp
