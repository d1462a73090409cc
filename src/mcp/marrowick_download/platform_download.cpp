#include "mcp/marrowick_download/platform_download.hpp"

#include <functional>
#include <stop_token>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/events/agent_event.hpp"
#include "agent/source_tools/download_target.hpp"
#include "agent/source_tools/results.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/logging/guarded.hpp"
#include "mcp/client/tools.hpp"
#include "web/download/mcp_receipt.hpp"
#include "web/download_tasks/classification.hpp"
#include "web/download_tasks/download_commands.hpp"
#include "web/download_tasks/tool_schemas.hpp"

namespace vlm::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kSizePolicyText = "按实际可用磁盘空间执行，未声明大小的响应使用较小预算";
constexpr std::string_view kSigningWarningText =
    "由 Marrowick 签发选定附件的下载地址，并将归档保存到本机。成功签发会计一次下载；安装需另行审核。";
constexpr std::string_view kDescriptionText =
    "[Marrowick MCP: {}] {} — 下载 list_work_files 中已选定的附件。聊天未关联游戏时提供登记游戏 ID "
    "或明确的游戏名称，作为 Mods 库游戏分类。按当前权限模式一次完成签发并归档，成功返回 Mods 库 "
    "artifact.path、大小和 SHA-256。签发计入下载次数，只在确需下载时调用。";
constexpr std::string_view kDnsFailureText =
    "Marrowick 已签发所选附件（work_id={}，file_id={}），但本机 DNS 解析失败，附件未保存。不要重新签发或先用 "
    "ask_user 询问。若 Playwright MCP 已连接，按正常审批流程打开已核实的 Marrowick 官方作品页或文件页，从正常入口"
    "下载同一附件。不要将本次签发的 URL 转交浏览器。";

AppError arguments_error() { return AppError::invalid(std::string(kPlatformDownloadArgsText)); }

}  // namespace

download::ProgressSink platform_download_progress_sink(const std::function<void(const json&)>& sink,
                                                       const credential_filter::McpCredentialFilter& filter) {
  if (!sink) return nullptr;
  const auto relay = [sink, filter](const json& progress) { agent::emit_tool_progress_event(sink, progress, filter); };
  return std::make_shared<std::function<void(const download::DownloadProgress&)>>(
      [relay](const download::DownloadProgress& update) { agent::report_download_progress(relay, update); });
}

std::optional<records::PlatformDownloadArgs> read_platform_download_args(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto read = vlm::json::from_value<records::PlatformDownloadArgs>(arguments);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<records::PlatformDownloadArgs> check_platform_download_args(records::PlatformDownloadArgs args) {
  if (!args.other.empty()) return std::nullopt;
  if (!download_tasks::validate_classification_input(args.hints)) return std::nullopt;
  return args;
}

Result<records::PlatformDownloadArgs> validate_work_file_download_args(const json& arguments) {
  auto read = read_platform_download_args(arguments);
  if (!read) return fail(arguments_error());
  auto checked = check_platform_download_args(std::move(*read));
  if (!checked) return fail(arguments_error());
  return std::move(*checked);
}

std::string normalize_platform_download_args(std::string_view arguments, const db::ManagerDb& db) {
  auto parsed = vlm::json::read_json_value(arguments);
  if (!parsed) return "{}";
  auto checked = validate_work_file_download_args(*parsed);
  if (!checked) return "{}";
  // A call that names no game leaves it to the conversation's workspace, which the preview
  // consults; a game that is named must be one the library can file the archive under.
  const auto& hints = checked->hints;
  if ((hints.game_id || hints.game_name) && !download_tasks::resolve_download_game(hints, db)) return "{}";
  return vlm::json::write(*checked);
}

Result<WorkFileDownloadRequest> describe_work_file_download(const db::ManagerDb& db, const agent::ToolContext& context,
                                                            const json& arguments) {
  if (context.cancel.stop_requested()) return fail(AppError::cancelled());
  if (context.caller != agent::ToolCaller::Agent) {
    return fail(AppError::denied(std::string(kPlatformDownloadDesktopOnlyText)));
  }
  auto args = validate_work_file_download_args(arguments);
  if (!args) return fail(std::move(args.error()));
  auto classification = agent::resolve_download_target_game(db, args->hints, context);
  if (!classification) return fail(std::move(classification.error()));
  return WorkFileDownloadRequest{args->attachment, std::move(*classification)};
}

Result<SignedAttachment> platform_attachment_error(const json& reply) {
  if (reply.is_object()) {
    const auto flag = reply.find("isError");
    if (flag != reply.end() && flag->is_boolean() && flag->get<bool>()) {
      return fail(AppError::other(std::string(kAttachmentNotSignedText)));
    }
    const auto content = reply.find("structuredContent");
    if (content != reply.end() && content->is_object()) {
      const auto url = content->find("url");
      const auto name = content->find("name");
      if (url != content->end() && url->is_string() && !url->get_ref<const std::string&>().empty() &&
          name != content->end() && name->is_string()) {
        return SignedAttachment{url->get<std::string>(), name->get<std::string>()};
      }
    }
  }
  return fail(AppError::invalid(std::string(kAttachmentReplyText)));
}

json platform_download_preview_json(const records::ServerConfig& server, const WorkFileDownloadRequest& request) {
  return json{{"classification", agent::download_classification_json(request.classification)},
              {"destination", agent::kModsDestination},
              {"endpoint", server.url ? json(*server.url) : json()},
              {"file_id", request.attachment.file_id.value},
              {"serverId", server.id},
              {"sizePolicy", kSizePolicyText},
              {"tool", kWorkFileDownloadTool},
              {"warning", kSigningWarningText},
              {"work_id", request.attachment.work_id.value}};
}

json build_platform_download_schema() {
  const json id_schema = {{"type", "integer"}, {"minimum", 1}};
  auto schema = download_tasks::build_download_tool_schema({{"work_id", id_schema}, {"file_id", id_schema}},
                                                           {"work_id", "file_id"});
  // Both properties are objects, so the frame cannot be refused.
  return schema ? std::move(*schema) : json::object();
}

PlatformAttachmentDownloadTool::PlatformAttachmentDownloadTool(records::ServerConfig config, McpSession session,
                                                               std::string name, PlatformDownloadServices services)
    : config_(std::move(config)), session_(std::move(session)), name_(std::move(name)), services_(std::move(services)) {}

agent::ToolDefinition PlatformAttachmentDownloadTool::definition() const {
  return agent::ToolDefinition{name_, fmt::format(fmt::runtime(kDescriptionText), config_.id, kWorkFileDownloadTool),
                               build_platform_download_schema(), kPlatformDownloadEffect};
}

Result<agent::ToolPreview> PlatformAttachmentDownloadTool::preview(const agent::ToolContext& context,
                                                                   const json& arguments) const {
  return run_guarded("platform attachment download preview", [&]() -> Result<agent::ToolPreview> {
    auto request = describe_work_file_download(services_.db, context, arguments);
    if (!request) return fail(std::move(request.error()));
    return agent::ToolPreview{platform_download_preview_json(config_, *request), kPlatformDownloadEffect, std::nullopt};
  });
}

Result<json> PlatformAttachmentDownloadTool::execute(const agent::ToolContext& context, const json& arguments,
                                                     const agent::ToolPreview& approved) const {
  return run_guarded("platform attachment download", [&]() -> Result<json> {
    auto request = describe_work_file_download(services_.db, context, arguments);
    if (!request) return fail(std::move(request.error()));
    // Only the attachment, server and game the user saw are signed for.
    if (approved.effect != kPlatformDownloadEffect || approved.plan_id ||
        !vlm::json::json_values_equal(approved.payload, platform_download_preview_json(config_, *request))) {
      return fail(AppError::denied(std::string(kPlatformDownloadMismatchText)));
    }
    auto reply = call_mcp_tool_budgeted(session_, kWorkFileDownloadTool, vlm::json::to_value(request->attachment),
                                        context.cancel);
    if (!reply) return fail(std::move(reply.error()));
    if (auto open = ensure_mcp_session_open(session_); !open) return fail(std::move(open.error()));
    auto signed_attachment = platform_attachment_error(*reply);
    if (!signed_attachment) return fail(std::move(signed_attachment.error()));

    auto root = download_tasks::resolve_downloads_dir(services_.roots, download_tasks::DownloadLimits{});
    if (!root) return fail(std::move(root.error()));
    // The download stops when the turn is cancelled or the platform's connection closes; either
    // way its own outcome is the answer.
    std::stop_source download_stop;
    const auto stop_download = [&download_stop] { download_stop.request_stop(); };
    std::stop_callback on_cancel(context.cancel, stop_download);
    std::stop_callback on_closed(session_.shared->closed_token(), stop_download);
    auto artifact = download::accept_mcp_receipt_download(
        download::ReceiptDownloadRequest{std::nullopt, signed_attachment->url, signed_attachment->name}, *root,
        platform_download_progress_sink(context.progress, session_.shared->credential_filter), download_stop.get_token());
    if (!artifact) {
      if (artifact.error().kind() == ErrorKind::DownloadDns) {
        return fail(AppError::download_dns(fmt::format(fmt::runtime(kDnsFailureText), request->attachment.work_id.value,
                                                       request->attachment.file_id.value)));
      }
      return fail(std::move(artifact.error()));
    }
    const download_tasks::ReceiptContext receipts{services_.roots, services_.db,
                                                  services_.library ? services_.library() : nullptr};
    auto finished = download_tasks::ingest_downloaded_artifact(
        receipts,
        download_tasks::PlatformOrigin{request->attachment.work_id.value, request->attachment.file_id.value,
                                       signed_attachment->url},
        *artifact, request->classification);
    if (!finished) return fail(std::move(finished.error()));
    return json{{"artifact", agent::library_import_json(*finished)},
                {"artifactId", finished->artifact_id},
                {"cataloged", true},
                {"file_id", request->attachment.file_id.value},
                {"work_id", request->attachment.work_id.value}};
  });
}

}  // namespace vlm::mcp
