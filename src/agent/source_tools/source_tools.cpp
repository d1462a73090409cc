#include "agent/source_tools/source_tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/source_tools/arguments.hpp"
#include "agent/source_tools/definitions.hpp"
#include "agent/source_tools/download_preparation.hpp"
#include "agent/source_tools/download_target.hpp"
#include "agent/source_tools/results.hpp"
#include "core/json/record.hpp"
#include "core/logging/guarded.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "web/download/engine.hpp"
#include "web/download_tasks/download_commands.hpp"
#include "web/sources/mod_source.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kVersionArgsObjectText = "版本列表参数必须是对象";
constexpr std::string_view kGraphArgsObjectText = "依赖图参数必须是对象";
constexpr std::string_view kDownloadMismatchText = "下载与审批预览不一致";
constexpr std::string_view kRetryMismatchText = "重试回执或游戏与审批预览不一致";

// One tool object per name; every operation switches on it.
class SourceTool final : public AgentTool {
 public:
  SourceTool(std::string_view name, SourceToolServices services) : name_(name), services_(std::move(services)) {}

  ToolDefinition definition() const override {
    // The six names are fixed at registration; every one has a definition.
    return *source_tool_definition(name_);
  }
  ToolDefinition mcp_definition() const override { return *source_tool_mcp_definition(name_); }
  std::optional<std::string> normalize_arguments(std::string_view raw) const override {
    if (name_ != "retry_mod_library_download") return std::nullopt;
    return normalize_retry_arguments(raw);
  }
  Result<ToolPreview> preview(const ToolContext& context, const json& arguments) const override {
    return run_guarded("source tool preview", [&]() -> Result<ToolPreview> {
      const std::uint8_t effect = definition().effect;
      if (name_ == "download_mod") {
        auto prepared = prepare_download_mod(*services_.resolutions, services_.db, context, arguments);
        if (!prepared) return fail(std::move(prepared.error()));
        return ToolPreview{std::move(prepared->preview), effect};
      }
      if (name_ == "retry_mod_library_download") {
        auto prepared = prepare_library_download_retry(services_.db, context, arguments);
        if (!prepared) return fail(std::move(prepared.error()));
        return ToolPreview{std::move(prepared->preview), effect};
      }
      return ToolPreview{arguments, effect};
    });
  }
  Result<json> execute(const ToolContext& context, const json& arguments, const ToolPreview& preview) const override {
    return run_guarded("source tool", [&]() -> Result<json> {
      if (context.cancel.stop_requested()) return fail(AppError::cancelled());
      if (name_ == "search_mods") return search(context, arguments);
      if (name_ == "list_mod_versions") return list_versions(context, arguments);
      if (name_ == "resolve_mod") return resolve(context, arguments);
      if (name_ == "resolve_modrinth_dependency_graph") return graph(context, arguments);
      if (name_ == "download_mod") return download(context, arguments, preview);
      if (name_ == "retry_mod_library_download") return retry(context, arguments, preview);
      return fail(AppError::not_found(name_));
    });
  }

 private:
  Result<sources::ModSourceRegistry> keyed_registry() const {
    const credentials::SecretService secrets(services_.db, services_.secrets);
    return sources::load_source_credentials(secrets);
  }

  // A call cancelled while a source answered ends without its partial result.
  template <typename T>
  static Result<T> unless_cancelled(const ToolContext& context, Result<T> result) {
    if (context.cancel.stop_requested()) return fail(AppError::cancelled());
    return result;
  }

  Result<json> search(const ToolContext& context, const json& arguments) const {
    auto query = vlm::json::record_from_value<records::SearchQuery>(arguments);
    if (!query) return fail(std::move(query.error()));
    auto registry = keyed_registry();
    if (!registry) return fail(std::move(registry.error()));
    auto result = unless_cancelled(context, sources::search_mod_sources(*registry, *query, context.cancel));
    if (!result) return fail(std::move(result.error()));
    return mod_search_result_json(*result);
  }

  Result<json> list_versions(const ToolContext& context, const json& arguments) const {
    if (!arguments.is_object()) return fail(AppError::invalid(std::string(kVersionArgsObjectText)));
    auto request = read_version_list_request(arguments);
    if (!request) return fail(std::move(request.error()));
    // Modrinth and Thunderstore list versions without keys.
    auto registry = sources::build_mod_source_registry(std::nullopt, std::nullopt, std::nullopt);
    if (!registry) return fail(std::move(registry.error()));
    auto list = unless_cancelled(context, sources::list_mod_versions_checked(*registry, *request, context.cancel));
    if (!list) return fail(std::move(list.error()));
    return vlm::json::to_value(*list);
  }

  Result<json> resolve(const ToolContext& context, const json& arguments) const {
    auto request = vlm::json::record_from_value<records::ResolveRequest>(arguments);
    if (!request) return fail(std::move(request.error()));
    auto registry = keyed_registry();
    if (!registry) return fail(std::move(registry.error()));
    auto resolution = unless_cancelled(context, sources::resolve_mod_checked(*registry, *request, context.cancel));
    if (!resolution) return fail(std::move(resolution.error()));
    auto view = sources::record_download_resolution(*services_.resolutions, resolution_owner(context),
                                                    std::move(*resolution));
    if (!view) return fail(std::move(view.error()));
    return mod_resolve_result_json(*view);
  }

  Result<json> graph(const ToolContext& context, const json& arguments) const {
    if (!arguments.is_object()) return fail(AppError::invalid(std::string(kGraphArgsObjectText)));
    auto request = read_dependency_graph_request(arguments);
    if (!request) return fail(std::move(request.error()));
    auto registry = sources::build_mod_source_registry(std::nullopt, std::nullopt, std::nullopt);
    if (!registry) return fail(std::move(registry.error()));
    auto graph = unless_cancelled(context, sources::run_modrinth_dependency_graph(*registry, *request, context.cancel));
    if (!graph) return fail(std::move(graph.error()));
    return vlm::json::to_value(*graph);
  }

  static bool approved(const ToolPreview& approved, const json& prepared) {
    return approved.effect == kLocalChangeEffect && approved.payload == prepared;
  }

  download_tasks::ReceiptContext receipts() const {
    return download_tasks::ReceiptContext{services_.roots, services_.db, services_.library ? services_.library() : nullptr};
  }

  Result<json> download(const ToolContext& context, const json& arguments, const ToolPreview& preview) const {
    auto prepared = prepare_download_mod(*services_.resolutions, services_.db, context, arguments);
    if (!prepared) return fail(std::move(prepared.error()));
    if (!approved(preview, prepared->preview)) return fail(AppError::denied(std::string(kDownloadMismatchText)));
    auto file = services_.resolutions->take(prepared->resolution_id, resolution_owner(context));
    if (!file) return fail(std::move(file.error()));
    auto root = download_tasks::resolve_downloads_dir(services_.roots, download_tasks::DownloadLimits{});
    if (!root) return fail(std::move(root.error()));
    download::ProgressSink sink;
    if (context.progress) {
      sink = std::make_shared<std::function<void(const download::DownloadProgress&)>>(
          [progress = context.progress](const download::DownloadProgress& update) {
            report_download_progress(progress, update);
          });
    }
    auto artifact = download::download_resolved_file(*file, *root, sink, context.cancel);
    if (!artifact) return fail(std::move(artifact.error()));
    const auto context_of_receipts = receipts();
    if (!prepared->classification) {
      // No game named (an MCP call): the file stays in the downloads folder as a plain receipt.
      download_tasks::ReceiptRecord record{file->source_id, file->project_id,   file->version_id, file->name,
                                           file->version,   file->homepage_url, std::nullopt};
      if (auto saved = download_tasks::save_download_receipt(context_of_receipts, *artifact, record); !saved) {
        return fail(std::move(saved.error()));
      }
      return download_artifact_json(*artifact);
    }
    auto finished = download_tasks::ingest_downloaded_artifact(context_of_receipts, *file, *artifact,
                                                               *prepared->classification);
    if (!finished) return fail(std::move(finished.error()));
    return library_import_json(*finished);
  }

  Result<json> retry(const ToolContext& context, const json& arguments, const ToolPreview& preview) const {
    auto prepared = prepare_library_download_retry(services_.db, context, arguments);
    if (!prepared) return fail(std::move(prepared.error()));
    if (!approved(preview, prepared->preview)) return fail(AppError::denied(std::string(kRetryMismatchText)));
    // The retry files under the receipt's own game; author and page stay what the download recorded.
    records::NativeDownloadIntent intent = prepared->classification;
    intent.project_page = prepared->receipt.receipt.native_library_intent->project_page;
    intent.author_hint = prepared->receipt.receipt.native_library_intent->author_hint;
    auto finished = download_tasks::finish_download_to_library(receipts(), prepared->receipt, intent, context.cancel);
    if (!finished) return fail(std::move(finished.error()));
    return library_import_json(*finished);
  }

  std::string name_;
  SourceToolServices services_;
};

}  // namespace

std::vector<std::shared_ptr<const AgentTool>> make_source_tools(const SourceToolServices& services) {
  std::vector<std::shared_ptr<const AgentTool>> tools;
  for (const auto name : kSourceToolNames) tools.push_back(std::make_shared<const SourceTool>(name, services));
  return tools;
}

Status register_source_tools(ToolRegistry& registry, const SourceToolServices& services) {
  return register_agent_tools(registry, make_source_tools(services));
}

}  // namespace vlm::agent
