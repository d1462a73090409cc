// The install tools on a real start-up: the registered game folder, adapter row and 7-Zip archives
// of the install commands' fixture, archives filed in the game's Mods library, the tools taken
// from the agent runtime's registry and called as a local MCP session or inside a conversation,
// and agent turns against the chat-completions fake answered through respond_approval.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/runtime.hpp"
#include "agent/tools/registry.hpp"
#include "agent/workspace/workspace.hpp"
#include "core/util/digest.hpp"
#include "core/util/uuid.hpp"
#include "fakes/chat_completions_fake.hpp"
#include "mod_install_fixture.hpp"
#include "model/catalog/model_metadata.hpp"
#include "mods/library/ingest.hpp"

namespace vlm::app::testing {

using vlm::testing::ChatCompletionsFake;
using vlm::testing::ToolCallPiece;

inline std::string digest_of(const fs::path& path) { return util::hex_encode(util::sha256(read_file(path))); }
inline std::string digest_text(const std::string& text) { return util::hex_encode(util::sha256(text)); }

class InstallToolsTest : public ModInstallCommands {
 protected:
  void SetUp() override {
    ModInstallCommands::SetUp();
    if (HasFatalFailure()) return;
    agent::set_model_catalog_address(fake_.catalog_address());
    json settings = json::parse(ok("get_settings", json::object()).dump());
    settings["base_url"] = fake_.base_url();
    settings["model"] = "m";
    ok("set_settings", json{{"settings", settings}});
    runtime_state_ = app_->try_state<agent::AgentRuntime>();
    ASSERT_NE(runtime_state_, nullptr);
  }
  void TearDown() override {
    ModInstallCommands::TearDown();
    agent::set_model_catalog_address(std::nullopt);
  }

  std::shared_ptr<const agent::AgentTool> tool(const std::string& name) {
    auto found = agent::get_tool(*runtime_state_->tool_registry, name);
    EXPECT_TRUE(found) << name;
    return found ? *found : nullptr;
  }
  static agent::ToolContext mcp() { return agent::ToolContext{.caller = agent::ToolCaller::Mcp, .caller_id = "mcp-1"}; }
  static agent::ToolContext in_conversation(const std::string& id) {
    return agent::ToolContext{.caller = agent::ToolCaller::Agent, .caller_id = id};
  }

  // The tool's preview and, when it succeeds, its execution with that preview (no approval asked).
  Result<json> run(const std::string& name, const json& arguments, const agent::ToolContext& context = mcp()) {
    auto preview = tool(name)->preview(context, arguments);
    if (!preview) return fail(std::move(preview.error()));
    return tool(name)->execute(context, arguments, *preview);
  }
  json done(const std::string& name, const json& arguments, const agent::ToolContext& context = mcp()) {
    auto result = run(name, arguments, context);
    EXPECT_TRUE(result) << name << ": " << result.error().debug();
    return result.value_or(json());
  }
  AppError error(const std::string& name, const json& arguments, const agent::ToolContext& context = mcp()) {
    auto result = run(name, arguments, context);
    EXPECT_FALSE(result) << name << " succeeded: " << (result ? result->dump() : "");
    return result ? AppError::other("succeeded") : result.error();
  }

  // `files` packed by 7-Zip as `name` and filed in the library of the game as a committed desktop
  // import would be; the entry id.
  std::string file_in_library(const std::map<std::string, std::string>& files, const std::string& name,
                              const std::string& game_name = "Test Game", const std::string& game_id = std::string(kGame)) {
    const fs::path archive = pack(files, name);
    const std::string bytes = read_file(archive);
    const std::string folder = util::new_uuid_v4();
    const fs::path staged_path = state_->roots.staging_dir() / "imports" / folder / name;
    write_file(staged_path, bytes);
    const mod_library::StagedImport staged{"lib_" + folder.substr(0, 8), staged_path, name, digest_text(bytes),
                                           static_cast<std::int64_t>(bytes.size())};
    auto entry = mod_library::import_local_archive_to_library({state_->db, state_->roots}, staged, game_name, game_id);
    EXPECT_TRUE(entry) << entry.error().debug();
    return staged.id;
  }

  // A second registered game without an adapter, in its own folder.
  fs::path add_bare_game(const std::string& id = "bare", const std::string& name = "Bare Game") {
    const fs::path root = fs::canonical(dir_.path()) / id;
    write_file(root / "Bare.exe", "MZ bare");
    exec("INSERT INTO games (id,name,slug,root_path,platform,created_at,updated_at) VALUES (?1,?2,?1,?3,'windows','t','t')",
         {id, name, root.native()});
    return root;
  }

  std::string new_conversation(const std::vector<std::string>& workspace) {
    const json created = ok("create_conversation", json{{"title", ""}});
    const std::string id = created["id"];
    auto set = agent::set_conversation_workspace_games(state_->db, id, workspace);
    EXPECT_TRUE(set) << set.error().debug();
    return id;
  }

  // Starts a turn in a new conversation in which the model makes `calls`, then answers "完成".
  void start_turn(const std::string& mode, const std::vector<ToolCallPiece>& calls) {
    fake_.push(ChatCompletionsFake::tool_calls_reply(calls));
    fake_.push(ChatCompletionsFake::text_reply({"完成"}));
    conversation_ = json::parse(ok("create_conversation", json{{"title", ""}}).dump())["id"];
    ok("start_turn", json{{"request", {{"conversationId", conversation_}, {"content", "安装"}, {"permissionMode", mode}}}});
  }
  std::vector<json> events(const std::string& kind) {
    std::vector<json> found;
    for (const auto& [name, payload] : app_->events()) {
      if (name == "agent://" + kind) found.push_back(json::parse(payload));
    }
    return found;
  }
  // Waits for the first agent event of `kind` (the turn runs on its own thread).
  json wait_for(const std::string& kind) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 4000; ++i) {
      if (auto found = events(kind); !found.empty()) return found.front();
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no agent event " << kind;
    return {};
  }
  void respond(const json& request, bool approved) {
    ok("respond_approval", json{{"conversationId", conversation_},
                                {"approvalId", request["payload"]["approvalId"]},
                                {"response", {{"approved", approved}}}});
  }
  // The payload of the turn's only tool result.
  json tool_result() {
    wait_for("done");
    const auto results = events("tool-result");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? json() : results.front()["payload"];
  }

  ChatCompletionsFake fake_;
  const agent::AgentRuntime* runtime_state_ = nullptr;
  std::string conversation_;
};

}  // namespace vlm::app::testing
