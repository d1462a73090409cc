/*
 * Binds an installed adapter package to a registered game in two steps. preview turns the
 * arguments into a concrete binding and stores it as the preview payload; execute reads that
 * payload back, applies it and reports the resulting game. The agent and MCP forms share this code
 * and differ in their definitions.
 */
#include <nlohmann/json.hpp>

#include "agent/game_tools/game_tool_args.hpp"
#include "agent/game_tools/game_tools.hpp"
#include "agent/workspace/game_scope.hpp"
#include "core/logging/guarded.hpp"

namespace vlm::agent {

namespace {

constexpr std::string_view kAgentDescription =
    "为已登记的游戏绑定已安装且启用的适配包。为当前游戏创建并部署适配包后，调用此工具完成绑定；若包已安装，可直接调用。游戏会话默认"
    "使用当前游戏，通用会话须提供目标登记 ID。仅在用户要求更改游戏库显示名称时传入 game_name，与绑定一并提交；这不会改名适配包。";
constexpr std::string_view kMcpDescription = "为指定登记游戏绑定已安装且启用的适配包；game_name 可同时更新游戏库显示名称。";
constexpr std::string_view kGameNameDescription =
    "可选的游戏库显示名称；仅在用户要求改名时提供。省略时，自动名称可随绑定采用适配包声明的游戏名，自定义和来源不明的名称会保留";

// An absent text becomes JSON null, so the reply keeps its adapterSlug and adapterVersion keys
// either way.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// The preview payload is the contract between the two steps: whatever write_game_adapter_binding
// produces, read_game_adapter_binding must be able to read.
class GameAdapterTool final : public AgentTool {
 public:
  explicit GameAdapterTool(GameToolServices services) : services_(std::move(services)) {}

  ToolDefinition definition() const override { return set_game_adapter_definition(false); }
  ToolDefinition mcp_definition() const override { return set_game_adapter_definition(true); }

  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    return run_guarded("set_game_adapter preview", [&]() -> Result<ToolPreview> {
      if (context.cancel.stop_requested()) return fail(AppError::cancelled());
      // The reader's own error is replaced by one fixed text, so a bad slug type and a missing
      // field look alike to the caller.
      auto args = read_tool_args<BindingArgs>(arguments);
      if (!args) return fail(AppError::invalid(std::string(kBindingArgsText)));
      // game_id may be left out in the agent form, so the target is worked out from the context
      // and the argument together. The steps below use this resolved id, not the raw argument.
      auto game_id = resolve_tool_target_game(services_.db, context, args->game_id);
      if (!game_id) return fail(std::move(game_id.error()));
      auto binding = game_changes::preview_game_adapter_binding(services_.db, services_.roots, *game_id, args->slug,
                                                                args->game_name);
      if (!binding) return fail(std::move(binding.error()));
      return ToolPreview{game_changes::write_game_adapter_binding(*binding), definition().effect};
    });
  }

  // The arguments are ignored on purpose of the two-step design: the game and slug come from the
  // previewed binding, so what runs cannot drift from what was shown. Reading the arguments again
  // could resolve to another target.
  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& /*arguments*/,
                                 const ToolPreview& preview) const override {
    return run_guarded("set_game_adapter", [&]() -> Result<nlohmann::json> {
      if (context.cancel.stop_requested()) return fail(AppError::cancelled());
      auto approved = game_changes::read_game_adapter_binding(preview.payload);
      if (!approved) return fail(std::move(approved.error()));
      // The whole approved binding goes along with the id and slug taken from it, so the three
      // must come from the same payload.
      auto game = game_changes::set_game_adapter_locked(services_.db, services_.roots, approved->game_id,
                                                        approved->target_adapter_slug, services_.run_under_plugin_locks,
                                                        *approved);
      if (!game) return fail(std::move(game.error()));
      // Names and versions come from the returned game, not from the preview, so the reply shows
      // the state after the change.
      return nlohmann::json{{"status", "bound"},
                            {"gameId", game->id},
                            {"gameName", game->name},
                            {"adapterSlug", optional_text(game->adapter_slug)},
                            {"adapterVersion", optional_text(game->adapter_version)}};
    });
  }

 private:
  GameToolServices services_;
};

}  // namespace

// The form changes three things: the tool description, the game_id description and the required
// list. Without a conversation game to fall back on, the MCP form requires both slug and game_id;
// the agent form requires slug alone. The effect class is the same for both, and preview relies on
// that when it takes the effect from the agent definition.
ToolDefinition set_game_adapter_definition(bool mcp_form) {
  nlohmann::json properties = {
      {"slug", {{"type", "string"}, {"description", "已安装适配包的 slug"}}},
      {"game_id", {{"type", "string"}, {"description", mcp_form ? "已登记游戏的 ID" : "已登记游戏的 ID，游戏会话可省略"}}},
      {"game_name", {{"type", "string"}, {"description", kGameNameDescription}}}};
  return {"set_game_adapter",
          std::string(mcp_form ? kMcpDescription : kAgentDescription),
          {{"type", "object"},
           {"properties", std::move(properties)},
           {"required", mcp_form ? nlohmann::json::array({"slug", "game_id"}) : nlohmann::json::array({"slug"})},
           {"additionalProperties", false}},
          kLocalChangeEffect};
}

// The tool keeps its own copy of the services struct, so it does not refer to the caller's object
// afterwards.
std::shared_ptr<const AgentTool> make_game_adapter_tool(const GameToolServices& services) {
  return std::make_shared<const GameAdapterTool>(services);
}

}  // namespace vlm::agent
