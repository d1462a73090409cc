// Turning a chat document into text for the turn request: plain text files (md, markdown, txt)
// are read directly; every other file is written to a temporary file and converted by the built-in
// MarkItDown MCP server through its tool `convert_to_markdown`. Each conversion holds its slot in
// the window's conversions, so the page can cancel it. Blocking; reads manager.db (the stored
// MarkItDown record) under its lock, writes and removes one file in the system's temporary folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/attachments/attachment_conversions.hpp"
#include "core/error/app_error.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::attachments {

inline constexpr std::string_view kMarkitdownServerId = "markitdown";
inline constexpr std::string_view kConvertToolName = "convert_to_markdown";
inline constexpr std::string_view kNameHeader = "x-attachment-name";
inline constexpr std::string_view kConversionIdHeader = "x-attachment-conversion-id";

inline constexpr std::string_view kRawBodyText = "请通过二进制附件上传接口传入文件内容（ArrayBuffer）。";
inline constexpr std::string_view kNameEncodingText =
    "附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。";
inline constexpr std::string_view kNameUnusableText =
    "附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。";
inline constexpr std::string_view kEmptyFileText = "附件为空，请选择包含内容的文件。";
inline constexpr std::string_view kNoTextText = "附件未提取到文本，请选择含可读取文字的文件后重试。";
inline constexpr std::string_view kMarkitdownMissingText =
    "缺少内置 MarkItDown MCP，请重启应用恢复预设后，在「设置 → 工具」中启动它。";
inline constexpr std::string_view kMarkitdownNotBuiltinText =
    "聊天附件需要内置的 stdio MarkItDown MCP。请在「设置 → 工具」中恢复该预设并启动。";
inline constexpr std::string_view kConsentRequiredText =
    "此 MarkItDown MCP 配置需要启动授权。请确认 stdio 进程使用当前用户的系统权限，或前往「设置 → 工具」启动它。";
inline constexpr std::string_view kConnectionFailedText = "无法使用 MarkItDown MCP。请在「设置 → 工具」中检查连接后重试。";
inline constexpr std::string_view kToolMissingText =
    "MarkItDown MCP 未提供 convert_to_markdown。请在「设置 → 工具」中检查内置预设并重新启动。";
inline constexpr std::string_view kTempWriteText = "无法写入附件临时文件。请检查系统临时目录的权限和剩余空间后重试。";
inline constexpr std::string_view kTempFolderText = "附件临时目录必须是本机的绝对路径，请检查系统临时目录设置。";
inline constexpr std::string_view kTempRemoveText = "无法清理附件临时文件。请检查系统临时目录权限及文件占用后重试。";
inline constexpr std::string_view kTempRemoveWarning = "无法清理转换失败后的附件临时文件";
inline constexpr std::string_view kConvertFailedText =
    "MarkItDown 未能转换此文件。请检查文件格式、是否损坏或加密，再重新选择附件。";
inline constexpr std::string_view kMergeMemoryText = "内存不足，无法合并附件文本。请拆分源文档后重试。";
inline constexpr std::string_view kNoPagingText =
    "MarkItDown 不支持转换结果分页。请按页或章节拆分源文档，或另存为 UTF-8 文本。";
inline constexpr std::string_view kCallFailedText = "MarkItDown MCP 调用失败。";
inline constexpr std::string_view kRestartHintText = "也可在「设置 → 工具」中重新启动 MarkItDown 后重试。";
inline constexpr std::string_view kConnectionClosedText = "MCP 连接已关闭；远端工具可能已经产生外部影响";
inline constexpr std::string_view kCancelledMessage = "附件转换已取消。";
inline constexpr std::string_view kTempFilePrefix = "vlm-attachment-";

// What the page receives when a conversion fails: {"code","message"}.
struct AttachmentConversionError {
  std::string code;  // "consent_required", "cancelled" or "conversion_failed"
  std::string message;

  bool operator==(const AttachmentConversionError&) const = default;
};
AttachmentConversionError to_attachment_error(const AppError& error);
std::string attachment_error_json(const AttachmentConversionError& error);

// A live connection to the MarkItDown server, as the MCP connections offer it.
class MarkitdownSession {
 public:
  virtual ~MarkitdownSession() = default;
  // Whether the server's tool list holds convert_to_markdown.
  virtual bool offers_convert_to_markdown() const = 0;
  // Calls convert_to_markdown within the client's budgets: {"content": [...], "isError": ...}.
  virtual Result<nlohmann::json> call_convert_to_markdown(const nlohmann::json& arguments, std::stop_token cancel) = 0;
  // The session or its transport has ended.
  virtual bool is_closed() const = 0;
  virtual Status shut_down() = 0;
};

// The live MarkItDown connection, reused or started under `cancel` (a connection that ended is
// removed and shut down first). Denied when the stored configuration has no start authorisation.
using MarkitdownConnector = std::function<Result<std::shared_ptr<MarkitdownSession>>(std::stop_token cancel)>;

struct AttachmentRequest {
  std::string window;
  bool raw = false;  // the body holds the file's bytes
  std::string body;
  std::map<std::string, std::string> headers;
};

// begin_agent_attachment and cancel_agent_attachment.
Status begin_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                              std::string_view conversion_id);
Status cancel_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                               std::string_view conversion_id);

// convert_agent_attachment: the text of the file.
std::expected<std::string, AttachmentConversionError> convert_agent_attachment(const AttachmentConversions& conversions,
                                                                               const db::ManagerDb& db,
                                                                               const MarkitdownConnector& connect,
                                                                               const AttachmentRequest& request);

// The text items of a convert_to_markdown result joined by a blank line.
Result<std::string> extract_markitdown_text(const nlohmann::json& result);

}  // namespace vlm::attachments
