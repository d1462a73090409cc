#include "agent/tools/archive_preview.hpp"

#include <tuple>

#include "agent/tools/read_tools.hpp"
#include "core/json/record.hpp"
#include "files/archive/listing.hpp"

namespace vlm::agent {
namespace {

// The object form of the arguments; keys it does not list are ignored.
struct RequestForm {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

}  // namespace
}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::RequestForm> {
  using T = vlm::agent::RequestForm;
  static constexpr std::string_view name = "ArchivePreviewRequest";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("offset", &T::offset), field("limit", &T::limit)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};

namespace vlm::agent {
namespace {

constexpr std::string_view kRequestKeys[] = {"path", "offset", "limit"};

AppError unreadable(std::string_view text) { return AppError::invalid("归档预览参数无效: " + std::string(text)); }

// The archive's catalogue, for the agent and outside MCP hosts alike; outside hosts reach only
// managed folders, agent conversations any local path (judged by the preview's class).
class ExtractPreviewTool final : public AgentTool {
 public:
  ToolDefinition definition() const override {
    return {"extract_preview",
            "只读检查归档并列出内部条目；RAR 仅支持非加密单卷。分析 Mod 样本时传 limit 分页，按 next_offset "
            "继续；省略分页参数返回完整目录。",
            {{"type", "object"},
             {"additionalProperties", false},
             {"required", {"path"}},
             {"properties",
              {{"path", {{"type", "string"}}},
               {"offset", {{"type", "integer"}, {"minimum", 0}}},
               {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxArchivePageEntries}}}}}},
            0};
  }
  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    if (context.caller == ToolCaller::Mcp) return ToolPreview{arguments, kReadOnlyEffect};
    return preview_agent_path(context, arguments);
  }
  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& arguments,
                                 const ToolPreview&) const override {
    auto request = read_archive_preview_request(arguments);
    if (!request) return fail(std::move(request.error()));
    const PathResolver& resolve = context.caller == ToolCaller::Mcp ? context.services.managed_paths
                                                                    : context.services.any_local_path;
    if (!resolve) return fail(AppError::other("path resolver missing"));
    auto path = resolve(request->path);
    if (!path) return fail(std::move(path.error()));
    auto listing = archive::list_archive_page(*path, context.cancel);
    if (!listing) return fail(std::move(listing.error()));
    return nlohmann::json::parse(archive::archive_listing_page(*listing, request->offset, request->limit).dump());
  }
};

}  // namespace

Result<ArchivePreviewRequest> read_archive_preview_request(const nlohmann::json& arguments) {
  nlohmann::json object = arguments;
  if (arguments.is_array()) {
    if (arguments.size() != std::size(kRequestKeys)) {
      return fail(unreadable("invalid length " + std::to_string(arguments.size()) +
                             ", expected struct ArchivePreviewRequest with 3 elements"));
    }
    object = nlohmann::json::object();
    for (std::size_t i = 0; i < arguments.size(); ++i) object[std::string(kRequestKeys[i])] = arguments[i];
  }
  auto form = json::from_value<RequestForm>(object);
  if (!form) return fail(unreadable(form.error().display()));
  const std::uint64_t limit = form->limit.value_or(kDefaultArchivePageEntries);
  if (limit < 1 || limit > kMaxArchivePageEntries) {
    return fail(AppError::invalid("归档预览 limit 必须在 1 到 " + std::to_string(kMaxArchivePageEntries) + " 之间"));
  }
  return ArchivePreviewRequest{std::move(form->path), form->offset, form->limit};
}

std::shared_ptr<const AgentTool> make_extract_preview_tool() { return std::make_shared<ExtractPreviewTool>(); }

}  // namespace vlm::agent
