// The maker platform's attachment download in real turns: the platform's MCP server is the SDK
// fixture over HTTPS under the test CA at the platform's fixed address (reached through the
// resolver seam), the signed link points at an HTTPS file host. What is checked: which of the
// platform's tools the agent is offered, the approval, what the platform and the file host
// received, the library file by its digest, and every refusal before anything is signed.
#include <cstdlib>
#include <fstream>

#include "../mcp/client/interop_peer.hpp"
#include "core/url/ip_address.hpp"
#include "core/util/digest.hpp"
#include "fakes/file_server_fake.hpp"
#include "fakes/https_setup.hpp"
#include "game_tools_fixture.hpp"
#include "mcp/catalog/catalog.hpp"
#include "mcp/connections/bridged_tool.hpp"
#include "mcp/connections/connect.hpp"
#include "mcp/marrowick_download/platform_download.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/mcp_presets/definitions.hpp"
#include "storage/mcp_servers/registry.hpp"
#include "web/sources/download_dns.hpp"

namespace vlm::app::testing {
namespace {

using nlohmann::json;

constexpr const char* kServerId = "marrowick_http";
constexpr const char* kSignedLink = "https://files.example/files/Lush%20Forests.zip";
// The path of kSignedLink with %20 decoded to a space, which is the form the file host serves and
// records it under.
constexpr const char* kServedPath = "/files/Lush Forests.zip";

// Joins an app with two local HTTPS servers, the platform's fixture and the file host. Their
// certificates come from one test CA, and the resolver seam leads both host names to this machine.
class PlatformDownloadTurns : public GameToolTurns {
 protected:
  PlatformDownloadTurns() : https_({"files.example"}), files_(https_.server()) {}

  // The order matters: the base makes the app, the servers start and give their ports, the seams
  // are set with those ports, and connect_platform comes last because it already needs the
  // platform's name to resolve.
  void SetUp() override {
    GameToolTurns::SetUp();
    archive_ = vlm::testing::read_file(fs::path(VLM_FIXTURES_DIR) / "sources" / "modrinth" / "sodium-small.zip");
    files_.serve(kServedPath, vlm::testing::ServedFile{.body = archive_, .etag = "\"lush-1\""});
    https_.server().start();
    // Issued for the platform's real host name, since the app connects by that name and not by the
    // fixture's local address.
    const auto cert = https_.ca().issue({"www.marrowick.com"});
    platform_.emplace(std::vector<std::string>{"--mode", "platform", "--tls", cert.cert_pem.string(), cert.key_pem.string(),
                                               "--call-log", call_log().string(), "--download-url", kSignedLink});
    const std::string platform_url = platform_->url();
    // Takes what follows the last colon; stoi stops at the first character that is no digit, so
    // ":8443/mcp" would give 8443.
    const int platform_port = std::stoi(platform_url.substr(platform_url.rfind(':') + 1));
    sources::set_test_resolver([this, platform_port](const std::string& host) -> std::optional<sources::TestResolvedHost> {
      sources::TestResolvedHost out;
      out.addresses.push_back(*url::parse_ip_literal("127.0.0.1"));
      if (host == "files.example") {
        out.connect_port = static_cast<std::uint16_t>(https_.port());
      } else if (host == "www.marrowick.com") {
        out.connect_port = static_cast<std::uint16_t>(platform_port);
      } else {
        return std::nullopt;
      }
      return out;
    });
    // Admits the one address the resolver hands out and no other.
    sources::set_test_address_policy([](const url::IpAddress& ip) { return ip == *url::parse_ip_literal("127.0.0.1"); });
    insert_game("g1", "Skyrim", root_ / "Skyrim");
    connect_platform();
  }
  // The app ends first, while its servers still answer. The seams are reset last but must not
  // outlive the fixture, because the resolver's lambda holds this.
  void TearDown() override {
    GameToolTurns::TearDown();
    platform_.reset();
    https_.server().stop();
    sources::reset_test_network_seams();
  }

  const mcp::McpConnections& connections() { return *app_->try_state<mcp::McpConnections>(); }

  // The platform's preset, seeded at start at its fixed address, as the user switches it on with
  // their key and confirms it.
  void connect_platform() {
    // Stored before connecting. Since platform_key_ is read here, inside SetUp, a derived fixture
    // has to change it before it calls this SetUp.
    ASSERT_TRUE(connections().secrets->set_secret_value("mcp.marrowick_http.api_key", platform_key_));
    records::ServerConfig config;
    {
      // The block gives the database lock back before connect_mcp_server runs, so the lock is not
      // held during the network exchange.
      auto locked = state().db.lock();
      ASSERT_TRUE(mcp_servers::set_mcp_server_enabled(locked.conn(), kServerId, true));
      auto stored = mcp_servers::select_mcp_servers(locked.conn(), kServerId);
      ASSERT_TRUE(stored) << stored.error().display();
      config = std::move(*stored);
    }
    // Guards the fixture itself: if the seeded address were missing or different, the resolver's
    // entry for the platform would not be the one in use.
    ASSERT_EQ(config.url, std::optional<std::string>(mcp_presets::kMarrowickMcpUrl));
    auto ready = mcp::connect_mcp_server(connections(), config, mcp::StartMode::User, false);
    ASSERT_TRUE(ready) << ready.error().display();
  }

  static std::string bridged(const char* remote) { return mcp::bridged_mcp_tool_name(kServerId, remote); }
  // Null means the agent's registry has no tool under the bridged name, which is how the tests see
  // that a tool is not offered or is gone.
  std::shared_ptr<const agent::AgentTool> registered(const char* remote) {
    const auto* runtime = app_->try_state<agent::AgentRuntime>();
    auto found = agent::get_tool(*runtime->tool_registry, bridged(remote));
    return found ? *found : nullptr;
  }

  fs::path call_log() const { return fs::path(dir_.path()) / "platform-calls.txt"; }
  // The platform's tool calls so far: "name {arguments}" per line.
  std::vector<std::string> platform_calls() const {
    // A log that does not exist yet reads as no calls, so the tests can ask before the platform
    // has been called.
    std::vector<std::string> lines;
    std::ifstream in(call_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  agent::ToolContext agent_context() const {
    return agent::ToolContext{.caller = agent::ToolCaller::Agent, .caller_id = conversation_};
  }

  // The n-th tool-progress event whose download is downloading with bytes written; waits for it.
  bool wait_for_download_bytes() {
    // Looks at one event per round: with n = 1 it may see "connecting", and then it waits for a
    // second event. Fewer than n events means the wait gave up. The byte count is read after the
    // phase has matched, since converting a null would throw.
    for (std::size_t n = 1;; ++n) {
      const auto payloads = app_->wait_for_events("agent://tool-progress", n);
      if (payloads.size() < n) return false;
      const json download = json::parse(payloads[n - 1])["payload"]["download"];
      if (download["phase"] == "downloading" && download["downloaded"].get<std::uint64_t>() > 0) return true;
    }
  }

  std::string platform_key_ = "platform-key";
  // Must stay ahead of files_, whose constructor takes this object's server.
  vlm::testing::HttpsSetup https_;
  vlm::testing::FileServerFake files_;
  // Optional because it can start only once SetUp has issued its certificate.
  std::optional<vlm::testing::HttpFixture> platform_;
  std::string archive_;
};

// The casts tell the two kinds of tool apart: list_work_files is the ordinary bridge, while the
// signing tool is registered under its bridged name but as the download class with its own checks.
TEST_F(PlatformDownloadTurns, ThePlatformsPublishingToolsAreNeverOfferedAndItsSigningToolIsTheCheckedDownload) {
  EXPECT_EQ(registered("publish_manager_plugin"), nullptr);
  EXPECT_EQ(registered("publish_manager_plugin_release"), nullptr);
  ASSERT_NE(registered("list_work_files"), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const mcp::BridgedMcpTool>(registered("list_work_files")), nullptr);

  const auto download = registered("get_work_file_download");
  ASSERT_NE(download, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const mcp::PlatformAttachmentDownloadTool>(download), nullptr);
  const agent::ToolDefinition definition = download->definition();
  EXPECT_EQ(definition.name, bridged("get_work_file_download"));
  EXPECT_EQ(definition.effect, 6);
  EXPECT_TRUE(
      definition.description.starts_with("[Marrowick MCP: marrowick_http] get_work_file_download — 下载 "
                                         "list_work_files 中已选定的附件。"))
      << definition.description;
  EXPECT_EQ(download->host_tool_kind(), std::optional<std::string_view>("marrowick_attachment_download"));
}

TEST_F(PlatformDownloadTurns, AnApprovedDownloadIsSignedOnceAndFiledInTheLibrary) {
  // The arguments are given in another order than the stored text checked at the end. That text is
  // not in alphabetical order either, so it shows the order the tool itself gives them.
  start_call(bridged("get_work_file_download"), {{"gameId", "g1"}, {"file_id", 1}, {"work_id", 7}}, "auto_approve");
  // The call asks even under "auto_approve", so the platform's log can be checked while the
  // request is still open.
  const json request = approval();
  const json& preview = request["preview"];
  EXPECT_EQ(preview["tool"], "get_work_file_download");
  EXPECT_EQ(preview["destination"], "Mods/");
  EXPECT_EQ(preview["serverId"], kServerId);
  EXPECT_EQ(preview["endpoint"], mcp_presets::kMarrowickMcpUrl);
  EXPECT_EQ(preview["work_id"], 7);
  EXPECT_EQ(preview["file_id"], 1);
  EXPECT_EQ(preview["classification"], json({{"gameId", "g1"}, {"gameName", "Skyrim"}}));
  EXPECT_TRUE(platform_calls().empty()) << "nothing is signed before the approval";
  answer(request, true);
  const json done = result();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["hostToolKind"], "marrowick_attachment_download");

  const json& filed = done["result"];
  EXPECT_EQ(filed["cataloged"], true);
  EXPECT_EQ(filed["work_id"], 7);
  EXPECT_EQ(filed["file_id"], 1);
  ASSERT_TRUE(filed["artifactId"].is_string());
  EXPECT_EQ(filed["artifactId"], filed["artifact"]["artifactId"]);
  // One digest ties the steps together: it is compared with the reported artifact, with the bytes
  // on disk and with the library's row.
  const std::string digest = util::hex_encode(util::sha256(archive_));
  EXPECT_EQ(filed["artifact"]["sha256"], digest);
  EXPECT_EQ(filed["artifact"]["gameId"], "g1");
  const fs::path path = filed["artifact"]["path"].get<std::string>();
  EXPECT_EQ(util::hex_encode(util::sha256(vlm::testing::read_file(path))), digest);
  // A file at <root>/Mods/x.zip gives "Mods/x.zip", whose first part is "Mods"; one outside the
  // root would begin with "..". The root is made canonical so that a symbolic link in it does not
  // spoil the comparison.
  EXPECT_EQ(fs::relative(path, fs::canonical(state().roots.data_root)).begin()->string(), "Mods") << path;
  EXPECT_EQ(done.dump().find("files.example"), std::string::npos) << "the signed link stays out of the result";
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_library_entries WHERE sha256=?1 AND state='ready'", {digest}), 1);

  const auto calls = platform_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("get_work_file_download ")) << calls[0];
  // The log line is cut at its first space. The platform receives the two ids alone; gameId is
  // used locally and is not sent.
  EXPECT_EQ(json::parse(calls[0].substr(calls[0].find(' ') + 1)), json({{"work_id", 7}, {"file_id", 1}}));
  EXPECT_EQ(files_.seen(kServedPath).size(), 1u);
  // The call is stored with its canonical arguments.
  EXPECT_EQ(text("SELECT arguments_json FROM tool_calls"),
            std::optional<std::string>(R"({"work_id":7,"file_id":1,"gameId":"g1"})"));
}

struct PlatformRefusal {
  const char* name;
  // Selects the platform fixture's reply, and with it the refusal expected.
  int file_id;
  AppError error;
  bool downloads;  // whether the file host is reached
};

// GoogleTest finds this by argument lookup and prints the case's name, where it would otherwise
// dump the struct's bytes.
void PrintTo(const PlatformRefusal& c, std::ostream* out) { *out << c.name; }

class PlatformReplyRefusals : public PlatformDownloadTurns, public ::testing::WithParamInterface<PlatformRefusal> {};

// A refused reply must not lead to a second signing request, and nothing may be filed. With
// downloads false, the file host must have seen no request at all.
TEST_P(PlatformReplyRefusals, EndTheCallAfterOneSigningRequest) {
  const json done = run_approved(bridged("get_work_file_download"),
                                 {{"work_id", 7}, {"file_id", GetParam().file_id}, {"gameId", "g1"}});
  ASSERT_EQ(done["status"], "error") << done.dump();
  EXPECT_EQ(error_of(done), GetParam().error.display());
  EXPECT_EQ(platform_calls().size(), 1u);
  EXPECT_EQ(files_.seen().empty(), !GetParam().downloads);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_library_entries"), 0);
}

// The texts are compared whole. The last one repeats work_id=7 and file_id=4, so it holds for
// exactly the arguments the test sends.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformReplyRefusals,
    ::testing::Values(
        PlatformRefusal{"NotSigned", 2, AppError::other("Marrowick未签发所选附件，请核对文件状态和账号权限"), false},
        PlatformRefusal{"NumericName", 3, AppError::invalid("Marrowick未返回可下载的附件信息"), false},
        PlatformRefusal{"UnresolvableHost", 4,
                        AppError::download_dns(
                            "Marrowick 已签发所选附件（work_id=7，file_id=4），但本机 DNS 解析失败，附件未保存。不要重新签发"
                            "或先用 ask_user 询问。若 Playwright MCP 已连接，按正常审批流程打开已核实的 Marrowick 官方作品页"
                            "或文件页，从正常入口下载同一附件。不要将本次签发的 URL 转交浏览器。"),
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformDownloadTurns, CallsOutsideTheDesktopAgentOrUnlikeTheApprovalSignNothing) {
  const auto download = registered("get_work_file_download");
  ASSERT_NE(download, nullptr);
  const json arguments = {{"work_id", 7}, {"file_id", 1}, {"gameId", "g1"}};
  const AppError desktop_only = AppError::denied("此附件下载只供桌面 Agent 审批");
  auto from_mcp = download->preview(mcp_context(), arguments);
  ASSERT_FALSE(from_mcp);
  EXPECT_EQ(from_mcp.error(), desktop_only);

  // Called before agent_context(), which takes its caller id from conversation_.
  conversation();
  auto preview = download->preview(agent_context(), arguments);
  ASSERT_TRUE(preview) << preview.error().display();
  // The preview is a valid one made for the agent, so the caller is the one thing wrong with this
  // call.
  auto executed_from_mcp = download->execute(mcp_context(), arguments, *preview);
  ASSERT_FALSE(executed_from_mcp);
  EXPECT_EQ(executed_from_mcp.error(), desktop_only);

  const AppError mismatch = AppError::denied("下载的作品或附件与审批不一致");
  // Each copy departs from the valid preview in one point, so each of the four refusals can be put
  // down to that point.
  agent::ToolPreview other_file = *preview;
  other_file.payload["file_id"] = 2;
  agent::ToolPreview other_class = *preview;
  other_class.effect = 3;
  agent::ToolPreview with_plan = *preview;
  with_plan.plan_id = "p";
  agent::ToolPreview fraction = *preview;
  // The JSON library finds 7.0 equal to 7, so a plain comparison would let this through; the
  // approval has to match in number type as well.
  fraction.payload["work_id"] = 7.0;
  for (const auto& approved : {other_file, other_class, with_plan, fraction}) {
    auto executed = download->execute(agent_context(), arguments, approved);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error(), mismatch);
  }
  EXPECT_TRUE(platform_calls().empty());

  // Objects compare by members, not by the order they were written in.
  agent::ToolPreview reordered = *preview;
  // Parsing into json sorts the members by name, so the payload keeps its values while its written
  // order may change.
  reordered.payload = json::parse(nlohmann::ordered_json::parse(preview->payload.dump()).dump());
  auto executed = download->execute(agent_context(), arguments, reordered);
  ASSERT_TRUE(executed) << executed.error().display();
  // The earlier attempts left the log empty, so this one entry belongs to the matching approval.
  EXPECT_EQ(platform_calls().size(), 1u);
}

TEST_F(PlatformDownloadTurns, DisconnectingThePlatformStopsTheDownload) {
  // Replaces the file served by SetUp. The host sends 1024 bytes and then stalls for 8 seconds,
  // which leaves the download unfinished while the connection is closed.
  files_.serve(kServedPath, vlm::testing::ServedFile{
                                .body = archive_, .stall_after = std::size_t{1024}, .stall_for = std::chrono::seconds(8)});
  // Under "full_trust" the call goes ahead without an answer from the test, unlike the approved
  // download above.
  start_call(bridged("get_work_file_download"), {{"work_id", 7}, {"file_id", 1}, {"gameId", "g1"}}, "full_trust");
  // Bytes must have arrived first, so that the disconnection meets a running transfer and not a
  // call still being signed.
  ASSERT_TRUE(wait_for_download_bytes());
  ASSERT_TRUE(mcp::close_mcp_connection(connections(), kServerId));
  const json done = result();
  ASSERT_EQ(done["status"], "error") << done.dump();
  EXPECT_EQ(error_of(done), "Cancelled");  // the cancelled label of the app's locale, English here
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_library_entries"), 0);
  EXPECT_EQ(registered("get_work_file_download"), nullptr) << "the connection's tools went with it";
}

// The platform chooses the transfer, so what it controls of the progress (the sizes) can carry
// the connection's key: here the key is the archive's length in bytes, a ZIP that 7-Zip stores.
class PlatformDownloadProgress : public PlatformDownloadTurns {
 protected:
  // The archive is made before the base SetUp, which stores platform_key_ as the connection's key.
  // It is served after it, because the base puts its own small archive at the same path.
  void SetUp() override {
    const fs::path source = archive_dir_.path() / "Data";
    fs::create_directories(source);
    std::string noise(1500000, '\0');
    // Fills the file with the same scattered bytes on every run: i = 0 gives 0 and i = 1 gives
    // 187, the low eight bits of 2654435761 >> 13.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    vlm::testing::write_file(source / "noise.bin", noise);
    const fs::path zip = archive_dir_.path() / "big.zip";
    // -mx0 stores without compressing, so the archive is slightly longer than the 1,500,000 bytes
    // of noise.
    const std::string command = "cd '" + archive_dir_.path().string() + "' && 7zz a -tzip -mx0 '" + zip.string() +
                                "' Data/noise.bin >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    big_ = vlm::testing::read_file(zip);
    platform_key_ = std::to_string(big_.size());
    // The key is searched for as plain text, and a short number could turn up by chance inside
    // another value.
    ASSERT_GE(platform_key_.size(), 7u);
    PlatformDownloadTurns::SetUp();
    files_.serve(kServedPath, vlm::testing::ServedFile{.body = big_, .etag = "\"big-1\""});
  }

  vlm::testing::TempDir archive_dir_;
  std::string big_;
};

TEST_F(PlatformDownloadProgress, NoProgressEventCarriesTheConnectionsKey) {
  // The download has to succeed even though the archive's size equals the key; hiding the size
  // must not stop the transfer.
  const json done = run_approved(bridged("get_work_file_download"), {{"gameId", "g1"}, {"file_id", 1}, {"work_id", 7}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM mod_library_entries WHERE sha256=?1 AND state='ready'",
                  {util::hex_encode(util::sha256(big_))}),
            1);

  std::vector<json> recorded;
  {
    // Progress is checked both as stored here and as emitted to the window below, since either
    // could carry the key.
    auto locked = state().db.lock();
    auto rows = locked->query_all("SELECT payload_json FROM agent_events WHERE kind='tool-progress' ORDER BY seq", {},
                                  [](const db::Row& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(rows) << rows.error().display();
    for (const auto& text : *rows) {
      // The search runs over the raw text, so it finds the key as a number, as a string or within
      // a longer value, in whatever field it stands.
      EXPECT_EQ(text.find(platform_key_), std::string::npos) << text;
      recorded.push_back(json::parse(text));
    }
  }
  // The download was reported as it began, before any size was known.
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front()["download"]["phase"], "connecting");
  EXPECT_TRUE(recorded.front()["download"]["total"].is_null());
  for (const auto& [name, payload] : app_->events()) {
    if (name == "agent://tool-progress") EXPECT_EQ(payload.find(platform_key_), std::string::npos) << payload;
  }
}

}  // namespace
}  // namespace vlm::app::testing
