#include "mcp/manager_publication_remote/remote_session.hpp"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/tool_helpers/tool_helpers.hpp"
#include "mcp/client/request.hpp"
#include "mcp/client/session.hpp"
#include "mcp/plugin_publish_remote/transport.hpp"
#include "mcp/plugin_publish_remote/uncertain.hpp"
#include "model/manager_publication/checks.hpp"
#include "storage/credentials/envelope.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

constexpr std::string_view kReadScope = "manager_plugins.read";
constexpr std::string_view kPublishScope = "manager_plugins.publish";

constexpr std::string_view kNotFoundText = "该管理器插件不存在或不属于当前账号，请核对本人插件 ID";
constexpr std::string_view kInputRefusedText = "Marrowick拒绝插件输入，请核对插件 ID、原文及标签后重新预览";
constexpr std::string_view kSlugChangeText = "新版 adapter.json 的 slug 必须与目标插件保持一致，请核对目标和原文";
constexpr std::string_view kForbiddenText = "Marrowick拒绝发布，请确认创作者身份已审核且有效";
constexpr std::string_view kAlreadyExistsText =
    "插件标识或新版本已存在。请重新预览，确认当前账号的更新权限和远端版本后再发布";
constexpr std::string_view kFilesRefusedText = "Marrowick未通过插件文件校验，请检查 adapter.json 与 SKILL.md 后重新预览";

bool is_publish_tool(std::string_view tool) { return tool == kPublishPluginTool || tool == kPublishReleaseTool; }

bool is_known_tool(std::string_view tool) {
  return tool == kListOwnPluginsTool || tool == kOwnPluginTextsTool || is_publish_tool(tool);
}

bool carries_key(const nlohmann::json& value, std::string_view key) {
  return !key.empty() && download_tasks::json_contains_text(value, key);
}

AppError uncertain() { return plugin_publish::platform_request_uncertain_error(); }

// A refusal the platform stated in words, by its exact text; anything else cannot be trusted.
AppError stated_refusal(std::string_view tool, std::string_view text) {
  const bool publish = is_publish_tool(tool);
  if (text == "manager plugin not found" && (tool == kOwnPluginTextsTool || tool == kPublishReleaseTool)) {
    return AppError::not_found(std::string(kNotFoundText));
  }
  if (publish) {
    if (text == "invalid manager plugin input" ||
        text == "invalid manager plugin input: 标签必须采用 UTF-8 编码且不能包含空字符（NUL）") {
      return AppError::invalid(std::string(kInputRefusedText));
    }
    if (text == "invalid manager plugin input: cannot change a plugin slug") {
      return AppError::invalid(std::string(kSlugChangeText));
    }
    if (text == "manager plugin action forbidden") return AppError::denied(std::string(kForbiddenText));
    if (text == "manager plugin slug or release version already exists") {
      return AppError::conflict(std::string(kAlreadyExistsText));
    }
  }
  if (text == "this api key does not have the required scope") {
    return AppError::denied("Marrowick API Key 缺少 " + std::string(publish ? kPublishScope : kReadScope) + " 权限");
  }
  if (publish && (text.starts_with("adapter.json：") || text.starts_with("SKILL.md："))) {
    return AppError::invalid(std::string(kFilesRefusedText));
  }
  return unverifiable_manager_response_error();
}

class PlatformManagerRemote final : public ManagerPluginRemote {
 public:
  explicit PlatformManagerRemote(plugin_publish::PublicationTransport transport) : transport_(std::move(transport)) {}
  ~PlatformManagerRemote() override { credentials::wipe(transport_.api_key); }

  Result<nlohmann::json> run_manager_plugin_tool(std::string_view tool, const nlohmann::json& arguments,
                                                 std::stop_token cancel) override {
    if (!is_known_tool(tool)) return fail(unverifiable_manager_response_error());
    const std::string& key = transport_.api_key;
    if (carries_key(arguments, key)) return fail(AppError::denied(std::string(kKeyAsDataText)));
    if (!is_publish_tool(tool)) {
      std::string text;
      try {
        text = arguments.dump();
      } catch (const nlohmann::json::exception& e) {
        return fail(AppError::json(e.what()));
      }
      if (text.size() > kMaxReadArgumentBytes) return fail(uncertain());
    }
    if (!arguments.is_object()) return fail(uncertain());

    nlohmann::json params = {{"name", tool}, {"arguments", arguments}};
    auto result = mcp::run_session_request(
        *transport_.session, cancel,
        std::chrono::duration_cast<std::chrono::milliseconds>(plugin_publish::kToolCallDeadline), "tools/call",
        std::move(params));
    if (!result) return fail(plugin_publish::uncertain_unless_cancelled(result.error()));
    if (!result->is_object() || carries_key(*result, key)) return fail(uncertain());
    auto measured = remote_publication_uncertain_error(*result);
    if (!measured) return fail(std::move(measured.error()));
    if (measured->size() > transport_.response_limit) return fail(uncertain());

    const auto structured = result->find("structuredContent");
    if (const auto error = result->find("isError"); error != result->end() && error->is_boolean() && error->get<bool>()) {
      const auto text = structured == result->end() ? agent::single_text_content(*result) : std::nullopt;
      if (!text) return fail(unverifiable_manager_response_error());
      return fail(stated_refusal(tool, *text));
    }
    nlohmann::json payload;
    if (structured != result->end()) {
      payload = *structured;
    } else {
      const auto text = agent::single_text_content(*result);
      if (!text) return fail(unverifiable_manager_response_error());
      payload = nlohmann::json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
    }
    if (!payload.is_object() || carries_key(payload, key)) return fail(unverifiable_manager_response_error());
    return payload;
  }

 private:
  plugin_publish::PublicationTransport transport_;
};

}  // namespace

Result<std::string> remote_publication_uncertain_error(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(uncertain());
  }
}

Result<std::unique_ptr<ManagerPluginRemote>> connect_manager_plugin_remote(const credentials::SecretService& secrets,
                                                                           std::stop_token cancel) {
  auto transport = plugin_publish::open_platform_publication_session(secrets, cancel, kManagerReplyLimit);
  if (!transport) return fail(std::move(transport.error()));
  return std::unique_ptr<ManagerPluginRemote>(std::make_unique<PlatformManagerRemote>(std::move(*transport)));
}

ManagerRemoteConnector platform_manager_remote_connector() { return connect_manager_plugin_remote; }

}  // namespace vlm::manager_publication
