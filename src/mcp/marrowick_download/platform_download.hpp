// The maker platform's attachment download as an agent tool. The platform's own MCP tool
// `get_work_file_download` signs a one-time link for one attachment of a work (each signing counts
// as a download there); the agent never calls it directly. This tool checks the arguments and the
// game the archive is filed under, runs only the call the user approved, asks the platform for the
// link, downloads the archive into the downloads folder with progress and files it in the Mods
// library. The signed link never appears in the preview or the result.
//
// Preview and execution block their thread; the execution's download stops when the turn is
// cancelled or the platform's connection closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/agent_tool.hpp"
#include "core/error/app_error.hpp"
#include "mcp/client/session.hpp"
#include "records/download.hpp"
#include "records/mcp_server.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "web/download/download_types.hpp"
#include "web/download_tasks/receipts.hpp"

namespace vlm::mcp {

inline constexpr std::string_view kWorkFileDownloadTool = "get_work_file_download";
inline constexpr std::string_view kPlatformDownloadToolKind = "marrowick_attachment_download";
inline constexpr std::uint8_t kPlatformDownloadEffect = agent::kDownloadEffect;

inline constexpr std::string_view kPlatformDownloadArgsText = "下载参数无效；只接受该工具所列字段及公开项目页";
inline constexpr std::string_view kPlatformDownloadDesktopOnlyText = "此附件下载只供桌面 Agent 审批";
inline constexpr std::string_view kPlatformDownloadMismatchText = "下载的作品或附件与审批不一致";
inline constexpr std::string_view kAttachmentNotSignedText = "Marrowick未签发所选附件，请核对文件状态和账号权限";
inline constexpr std::string_view kAttachmentReplyText = "Marrowick未返回可下载的附件信息";

// What the tool reaches besides its connection: manager.db, the data root and the Mods library
// (asked on every call; none makes the hand-over fail and the receipt wait).
struct PlatformDownloadServices {
  db::ManagerDb db;
  storage_location::ManagedRoots roots;
  std::function<std::shared_ptr<download_tasks::DownloadLibrary>()> library;
};

// The checked arguments with the game the archive is filed under.
struct WorkFileDownloadRequest {
  records::WorkAttachment attachment;
  records::NativeDownloadIntent classification;
};

// The signed download the platform answered with.
struct SignedAttachment {
  std::string url;
  std::string name;
};

// The arguments as read: both ids (1 to 2^64-1, integers only), the hints as text or null, any
// other key collected aside. Nothing when the value is not such an object.
std::optional<records::PlatformDownloadArgs> read_platform_download_args(const nlohmann::json& arguments);
// No other keys and hints that pass the classification checks; nothing otherwise.
std::optional<records::PlatformDownloadArgs> check_platform_download_args(records::PlatformDownloadArgs args);
// Reading and checking; every refusal is Invalid "下载参数无效；只接受该工具所列字段及公开项目页".
Result<records::PlatformDownloadArgs> validate_work_file_download_args(const nlohmann::json& arguments);
// The arguments text stored for the call: the ids, then the hints that are present; "{}" when the
// arguments are refused or the game they name cannot be resolved (an unknown game id, a game id
// and a name both given). Arguments that name no game are kept: the conversation's workspace may
// give it, which the preview checks. Reads manager.db under its lock.
std::string normalize_platform_download_args(std::string_view arguments, const db::ManagerDb& db);

// Cancelled, then Denied "此附件下载只供桌面 Agent 审批" outside a desktop agent conversation, then
// the argument check, then the game the conversation allows. Changes nothing.
Result<WorkFileDownloadRequest> describe_work_file_download(const db::ManagerDb& db, const agent::ToolContext& context,
                                                            const nlohmann::json& arguments);
// The platform's reply: Other "Marrowick未签发所选附件，请核对文件状态和账号权限" when "isError" is
// true; else the non-empty text "url" and the text "name" of "structuredContent"; else Invalid
// "Marrowick未返回可下载的附件信息".
Result<SignedAttachment> platform_attachment_error(const nlohmann::json& reply);

// The progress sink the tool's download reports to: each update goes to `sink` as
// {"download": <progress record>}, dropped when its compact JSON exceeds 64 KiB or cannot be
// redacted, with every credential of `filter` replaced, since the transfer is one the platform
// chose. Nothing without a sink.
download::ProgressSink platform_download_progress_sink(const std::function<void(const nlohmann::json&)>& sink,
                                                       const credential_filter::McpCredentialFilter& filter);

// The nine-member approval payload (keys in byte order).
nlohmann::json platform_download_preview_json(const records::ServerConfig& server, const WorkFileDownloadRequest& request);
// The tool's parameters: the two ids and the classification hints, no other key.
nlohmann::json build_platform_download_schema();

class PlatformAttachmentDownloadTool final : public agent::AgentTool {
 public:
  PlatformAttachmentDownloadTool(records::ServerConfig config, McpSession session, std::string name,
                                 PlatformDownloadServices services);

  agent::ToolDefinition definition() const override;
  std::optional<std::string_view> host_tool_kind() const override { return kPlatformDownloadToolKind; }
  std::optional<std::string> normalize_arguments(std::string_view raw) const override {
    return normalize_platform_download_args(raw, services_.db);
  }
  Result<agent::ToolPreview> preview(const agent::ToolContext& context, const nlohmann::json& arguments) const override;
  Result<nlohmann::json> execute(const agent::ToolContext& context, const nlohmann::json& arguments,
                                 const agent::ToolPreview& approved) const override;

  const records::ServerConfig& config() const { return config_; }

 private:
  records::ServerConfig config_;
  McpSession session_;
  std::string name_;
  PlatformDownloadServices services_;
};

}  // namespace vlm::mcp
