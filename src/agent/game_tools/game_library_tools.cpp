/*
 * Lists, registers, edits, removes and launches library games for the agent and for MCP hosts,
 * through one tool class steered by a GameLibraryTool value. A call takes two steps: preview reads
 * the arguments, finds the target and writes a typed preview as JSON; execute reads that JSON back
 * and acts on it without looking at the arguments again. Whatever execution needs must therefore
 * be in the preview payload. Listing does its whole work in the preview, and its execution hands
 * the page back. Names, descriptions and effects come from one table indexed by the selector,
 * while the parameter schemas are built per tool.
 */
#include <nlohmann/json.hpp>

#include "agent/game_tools/game_tool_args.hpp"
#include "agent/game_tools/game_tools.hpp"
#include "agent/workspace/game_scope.hpp"
#include "core/logging/guarded.hpp"
#include "games/previews/launch_preview.hpp"
#include "games/previews/preview_records.hpp"
#include "games/previews/registration_preview.hpp"

namespace vlm::agent {

namespace {

using game_previews::read_preview;
using game_previews::write_preview;

// The two texts follow the two schema forms: the agent may leave the id out when its workspace
// holds a single game, an MCP host has to send it.
constexpr std::string_view kGameIdAgentDescription = "已登记游戏的 ID；单选工作区可省略";
constexpr std::string_view kGameIdMcpDescription = "已登记游戏的 ID";

// ?1 is either NULL, which lets every game through, or a JSON array of ids that json_each expands
// to rows. An empty array is not NULL and matches no game. The count and the page query share this
// text, so that the total covers the same games the pages do.
constexpr std::string_view kWorkspaceFilter = "WHERE ?1 IS NULL OR id IN (SELECT value FROM json_each(?1))";

struct ToolText {
  std::string_view name;
  std::string_view description;
  std::uint8_t effect;
};

// Indexed by the numeric value of GameLibraryTool, so the rows must stay in the order of the
// enumerators: List is 0 and Launch is 4. Swapping two rows would give a tool another one's name
// and effect.
constexpr ToolText kTools[] = {
    {"list_games", "列出工作区已登记的游戏、目录、适配包和 ID。可按 next_offset 翻页，批量操作请先取全目标 ID。",
     kReadOnlyEffect},
    {"register_game",
     "将用户明确指定的本地游戏目录添加到游戏库。登记后该目录进入管理器的游戏文件操作范围。返回新登记的游戏 ID 和匹配的适配包。",
     kLocalChangeEffect},
    {"update_game",
     "编辑游戏的显示名称或自定义启动程序，至少提供一项。省略的字段保留原值；launch_path 传 null 可清除自定义启动程序。",
     kLocalChangeEffect},
    {"remove_game",
     "从游戏库移除一项登记并解除其工作区与用户目录关联，保留磁盘文件和历史。存在已安装 Mod、待处理计划或未恢复事务时会返回冲突原因。",
     kLocalChangeEffect},
    {"launch_game", "按已登记游戏的自定义启动程序或 Steam App ID 向系统请求启动游戏。", kLaunchEffect},
};

// Closes the object to undeclared keys, in step with the argument records, which refuse them too.
nlohmann::json object_schema(nlohmann::json properties, nlohmann::json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

nlohmann::json game_id_property(bool mcp_form) {
  return {{"type", "string"}, {"minLength", 1}, {"description", mcp_form ? kGameIdMcpDescription : kGameIdAgentDescription}};
}

// Adds game_id to the tool's own properties and makes it the one required key in the MCP form. The
// agent form requires nothing, so update's need for a name or launcher is checked in preview_value
// instead.
nlohmann::json game_id_schema(nlohmann::json properties, bool mcp_form) {
  properties["game_id"] = game_id_property(mcp_form);
  return object_schema(std::move(properties), mcp_form ? nlohmann::json::array({"game_id"}) : nlohmann::json::array());
}

// Turns the reader's error into an invalid-argument AppError behind the common prefix, keeping the
// reader's own detail for the model to correct its call.
template <class T>
Result<T> read_game_args(const nlohmann::json& arguments) {
  auto read = read_tool_args<T>(arguments);
  if (!read) return fail(AppError::invalid(std::string(kGameToolArgsPrefix) + read.error().display()));
  return std::move(*read);
}

// Last step of the changing tools' previews: a failure passes through unchanged, a success becomes
// the JSON that read_preview takes apart in execute_game_library_change.
template <class T>
Result<nlohmann::json> as_preview_value(Result<T> preview) {
  if (!preview) return fail(std::move(preview.error()));
  return write_preview(*preview);
}

// Parsing runs with exceptions off, so broken metadata yields a discarded value, which is not an
// object. Broken text, an absent key and a value that is not a string thus all read as no custom
// launcher.
std::optional<std::string> metadata_launch_path(const games::GameRecord& game) {
  const nlohmann::json metadata = nlohmann::json::parse(game.metadata.text, nullptr, false);
  if (!metadata.is_object()) return std::nullopt;
  const auto it = metadata.find("launchPath");
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks the range first, then the session, and only then takes the database lock. An out-of-range
// limit is refused, not clamped, while an offset past the end is clamped.
Result<nlohmann::json> list_games_page(const GameToolServices& services, const ToolContext& context, const PageArgs& args) {
  const std::uint64_t limit = args.limit.value_or(kDefaultPageLimit);
  if (limit < 1 || limit > kMaxPageLimit) return fail(AppError::invalid(std::string(kLimitRangeText)));
  auto workspace = require_agent_or_mcp_session(services.db, context);
  if (!workspace) return fail(std::move(workspace.error()));
  std::optional<std::string> filter;
  // The inner optional decides the scope: without a value the filter stays NULL and the whole
  // library is listed.
  if (*workspace) filter = nlohmann::json(**workspace).dump();

  // Held across both queries, so the total and the rows are read without giving up the lock in
  // between.
  auto locked = services.db.lock();
  auto total = locked->query_scalar<std::int64_t>("SELECT count(*) FROM games " + std::string(kWorkspaceFilter), {filter});
  if (!total) return fail(std::move(total.error()));
  const auto count = static_cast<std::uint64_t>(*total);
  // Clamping to the total also keeps the later cast to a signed 64-bit value in range. With 120
  // games, an offset of 500 becomes 120 and gives an empty page with a null next_offset.
  const std::uint64_t offset = std::min(args.offset.value_or(0), count);
  // The id breaks ties between equal names; without it, games of the same name could change places
  // between pages and be repeated or skipped.
  auto rows = locked->query_all(
      "SELECT id, name, root_path, adapter_slug, adapter_version FROM games " + std::string(kWorkspaceFilter) +
          "\n         ORDER BY name COLLATE NOCASE, id LIMIT ?2 OFFSET ?3",
      {filter, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)},
      [](const db::Row& row) -> Result<nlohmann::json> {
        auto id = row.get<std::string>(0);
        auto name = row.get<std::string>(1);
        auto root = row.get<std::string>(2);
        auto slug = row.get<std::optional<std::string>>(3);
        auto version = row.get<std::optional<std::string>>(4);
        // Each column read can fail on its own. The first error in column order is returned before
        // any value is dereferenced below.
        for (const AppError* error :
             {id ? nullptr : &id.error(), name ? nullptr : &name.error(), root ? nullptr : &root.error(),
              slug ? nullptr : &slug.error(), version ? nullptr : &version.error()}) {
          if (error != nullptr) return fail(*error);
        }
        // Paths are shown as stored: a Linux path has no long-path prefix to drop.
        return nlohmann::json{{"id", *id},
                              {"name", *name},
                              {"rootPath", *root},
                              {"adapterSlug", *slug ? nlohmann::json(**slug) : nlohmann::json()},
                              {"adapterVersion", *version ? nlohmann::json(**version) : nlohmann::json()}};
      });
  if (!rows) return fail(std::move(rows.error()));
  // Must be computed before rows is moved into the answer. With 120 games and a limit of 50, next
  // runs 50, 100, 120; the last is not below the total, so next_offset is null and paging ends.
  const std::uint64_t next = offset + rows->size();
  return nlohmann::json{{"games", std::move(*rows)},
                        {"total", count},
                        {"next_offset", next < count ? nlohmann::json(next) : nlohmann::json()}};
}

// One instance serves one tool. Its members are set at construction and its methods are const, so
// nothing is carried from preview to execute except the ToolPreview the caller passes.
class GameLibraryToolObject final : public AgentTool {
 public:
  GameLibraryToolObject(GameLibraryTool tool, GameToolServices services) : tool_(tool), services_(std::move(services)) {}

  ToolDefinition definition() const override { return game_library_tool_definition(tool_, false); }
  ToolDefinition mcp_definition() const override { return game_library_tool_definition(tool_, true); }

  // The effect is taken from the tool's definition, so the preview and the offered tool cannot
  // disagree on it.
  Result<ToolPreview> preview(const ToolContext& context, const nlohmann::json& arguments) const override {
    return run_guarded("game library tool preview", [&]() -> Result<ToolPreview> {
      if (context.cancel.stop_requested()) return fail(AppError::cancelled());
      auto value = preview_value(context, arguments);
      if (!value) return fail(std::move(value.error()));
      return ToolPreview{std::move(*value), definition().effect};
    });
  }

  Result<nlohmann::json> execute(const ToolContext& context, const nlohmann::json& /*arguments*/,
                                 const ToolPreview& preview) const override {
    return run_guarded("game library tool", [&]() -> Result<nlohmann::json> {
      return execute_game_library_change(tool_, preview.payload, services_, context.cancel);
    });
  }

 private:
  // Reads the arguments and produces the payload for the selected tool, changing nothing in the
  // arguments' meaning later: what is decided here is what execution receives.
  Result<nlohmann::json> preview_value(const ToolContext& context, const nlohmann::json& arguments) const {
    const auto& db = services_.db;
    const auto& roots = services_.roots;
    switch (tool_) {
      case GameLibraryTool::List: {
        auto args = read_game_args<PageArgs>(arguments);
        if (!args) return fail(std::move(args.error()));
        // The finished page is itself the payload; execution does not query again.
        return list_games_page(services_, context, *args);
      }
      case GameLibraryTool::Register: {
        auto args = read_game_args<RegisterArgs>(arguments);
        if (!args) return fail(std::move(args.error()));
        return as_preview_value(game_previews::preview_game_registration(db, roots, args->directory));
      }
      case GameLibraryTool::Update: {
        // Absent keeps the launcher, null clears it: only the object itself tells them apart.
        const bool launch_key = arguments.is_object() && arguments.contains("launch_path");
        auto args = read_game_args<UpdateArgs>(arguments);
        if (!args) return fail(std::move(args.error()));
        // A string sets the launcher, an explicit null clears it, and an absent key leaves the
        // edit as constructed.
        game_changes::LaunchPathEdit edit;
        if (args->launch_path) {
          edit = {game_changes::LaunchPathEdit::Kind::Set, *args->launch_path};
        } else if (launch_key) {
          edit.kind = game_changes::LaunchPathEdit::Kind::Clear;
        }
        // {"launch_path": null} passes as a request to clear, while an object with only game_id is
        // refused before any game is looked up.
        if (!args->name && !launch_key) return fail(AppError::invalid(std::string(kUpdateNeedsFieldText)));
        auto target = resolve_tool_target_game(db, context, args->game_id);
        if (!target) return fail(std::move(target.error()));
        return as_preview_value(game_changes::preview_game_update(db, roots, *target, args->name, edit));
      }
      // Both take nothing but the target, so they share reading and resolving and part only at the
      // preview call.
      case GameLibraryTool::Remove:
      case GameLibraryTool::Launch: {
        auto args = read_game_args<TargetArgs>(arguments);
        if (!args) return fail(std::move(args.error()));
        auto target = resolve_tool_target_game(db, context, args->game_id);
        if (!target) return fail(std::move(target.error()));
        if (tool_ == GameLibraryTool::Remove) {
          return as_preview_value(game_changes::preview_game_removal_locked(db, *target));
        }
        return as_preview_value(game_previews::preview_game_launch(db, roots, *target));
      }
    }
    // Reached only by a selector value outside the enumerators, since each case above returns.
    return fail(AppError::other("unknown game library tool"));
  }

  GameLibraryTool tool_;
  GameToolServices services_;
};

}  // namespace

// Precondition: tool is a declared enumerator, because it indexes the table before the switch.
// mcp_form changes only the tools that take a game_id; list and register look the same in both
// forms.
ToolDefinition game_library_tool_definition(GameLibraryTool tool, bool mcp_form) {
  const ToolText& text = kTools[static_cast<std::size_t>(tool)];
  nlohmann::json parameters;
  switch (tool) {
    case GameLibraryTool::List:
      // The literal bounds repeat the range list_games_page enforces through kMaxPageLimit, so a
      // change to one needs the other.
      parameters = object_schema({{"offset", {{"type", "integer"}, {"minimum", 0}}},
                                  {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
                                 nlohmann::json::array());
      break;
    case GameLibraryTool::Register:
      parameters = object_schema(
          {{"directory", {{"type", "string"}, {"minLength", 1}, {"description", "已存在的游戏根目录绝对路径"}}}},
          nlohmann::json::array({"directory"}));
      break;
    case GameLibraryTool::Update:
      // launch_path admits null in its type because null is how a caller clears the launcher.
      parameters = game_id_schema(
          {{"name", {{"type", "string"}, {"minLength", 1}}},
           {"launch_path", {{"type", {"string", "null"}}, {"description", "游戏目录内启动程序的绝对路径"}}}},
          mcp_form);
      break;
    case GameLibraryTool::Remove:
    case GameLibraryTool::Launch: parameters = game_id_schema(nlohmann::json::object(), mcp_form); break;
  }
  return ToolDefinition{std::string(text.name), std::string(text.description), std::move(parameters), text.effect};
}

// Answers registration and update alike. Values that are not set are written as null, so the
// result has the same keys for every game.
nlohmann::json game_change_result(std::string_view status, const games::GameRecord& game) {
  const auto launch_path = metadata_launch_path(game);
  return {{"status", status},
          {"gameId", game.id},
          {"gameName", game.name},
          {"rootPath", game.root_path},
          {"adapterSlug", game.adapter_slug ? nlohmann::json(*game.adapter_slug) : nlohmann::json()},
          {"adapterVersion", game.adapter_version ? nlohmann::json(*game.adapter_version) : nlohmann::json()},
          {"launchPath", launch_path ? nlohmann::json(*launch_path) : nlohmann::json()}};
}

// The stop token is looked at once, before any work, and is not handed to the operations below; a
// stop requested after that does not interrupt them.
Result<nlohmann::json> execute_game_library_change(GameLibraryTool tool, const nlohmann::json& approved,
                                                   const GameToolServices& services, std::stop_token cancel) {
  if (cancel.stop_requested()) return fail(AppError::cancelled());
  const auto& db = services.db;
  const auto& roots = services.roots;
  switch (tool) {
    case GameLibraryTool::List: return approved;
    case GameLibraryTool::Register: {
      auto preview = read_preview<game_previews::RegistrationPreview>(approved);
      if (!preview) return fail(std::move(preview.error()));
      auto game = game_previews::execute_game_registration(db, roots, *preview);
      if (!game) return fail(std::move(game.error()));
      return game_change_result("registered", *game);
    }
    case GameLibraryTool::Update: {
      auto preview = read_preview<game_previews::UpdatePreview>(approved);
      if (!preview) return fail(std::move(preview.error()));
      std::optional<std::string> name;
      // A name is passed on only if the preview changes it. For a launcher-only edit both names
      // are equal and name stays empty, so the call asks for no rename.
      if (preview->target_game_name != preview->game_name) name = preview->target_game_name;
      auto game = game_changes::execute_game_update(db, roots, preview->game_id, name, preview->launch_path_edit, *preview);
      if (!game) return fail(std::move(game.error()));
      return game_change_result("updated", *game);
    }
    case GameLibraryTool::Remove: {
      auto preview = read_preview<game_previews::RemovalPreview>(approved);
      if (!preview) return fail(std::move(preview.error()));
      if (auto removed = game_changes::remove_game_locked(db, preview->game_id, *preview); !removed) {
        return fail(removed.error());
      }
      // Removal returns no game record, so the id and name come from the approved preview.
      return nlohmann::json{{"status", "removed"}, {"gameId", preview->game_id}, {"gameName", preview->game_name}};
    }
    case GameLibraryTool::Launch: {
      auto preview = read_preview<game_previews::LaunchPreview>(approved);
      if (!preview) return fail(std::move(preview.error()));
      if (auto launched = game_previews::execute_game_launch(db, roots, *preview, services.open); !launched) {
        return fail(launched.error());
      }
      // The status says that a launch was requested; it makes no claim that the game started.
      return nlohmann::json{{"status", "launch_requested"}, {"gameId", preview->game_id}, {"gameName", preview->game_name}};
    }
  }
  return fail(AppError::other("unknown game library tool"));
}

std::vector<std::shared_ptr<const AgentTool>> make_game_tools(const GameToolServices& services) {
  std::vector<std::shared_ptr<const AgentTool>> tools;
  // Written out by hand: a new enumerator needs an entry here, a row in kTools and a case in each
  // switch over the selector.
  for (const auto tool : {GameLibraryTool::List, GameLibraryTool::Register, GameLibraryTool::Update, GameLibraryTool::Remove,
                          GameLibraryTool::Launch}) {
    tools.push_back(std::make_shared<const GameLibraryToolObject>(tool, services));
  }
  tools.push_back(make_game_adapter_tool(services));
  return tools;
}

}  // namespace vlm::agent
