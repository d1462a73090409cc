#include "app/test_tools.hpp"

#ifdef VLM_TEST_BUILD
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/platform/io_events.hpp"
#include "core/util/program_stop.hpp"
#include "core/util/stop_wait.hpp"
#include "mcp/plugin_publish_remote/transport.hpp"
#include "model/catalog/model_metadata.hpp"
#include "model/manager_catalog/catalog_client.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "web/http/client.hpp"

namespace vlm::app {
namespace {

// A stand-in for an install tool: it changes nothing, but like the real ones its effect class
// asks for approval under the default permission mode.
class EndToEndInstallTool final : public agent::AgentTool {
 public:
  agent::ToolDefinition definition() const override {
    return {"e2e_install_mod",
            "Installs a mod (end-to-end tests only).",
            {{"type", "object"}, {"properties", {{"mod", {{"type", "string"}}}}}},
            agent::kLocalChangeEffect};
  }
  Result<nlohmann::json> execute(const agent::ToolContext&, const nlohmann::json& arguments,
                                 const agent::ToolPreview&) const override {
    return nlohmann::json{{"installed", arguments}};
  }
};

// The port of the loopback address in the variable `name`, "https://127.0.0.1:<port>": only a
// loopback fake may stand in for the platform. None when unset or of another form.
std::optional<std::uint16_t> loopback_port(const char* name) {
  const char* address = std::getenv(name);
  if (address == nullptr) return std::nullopt;
  constexpr std::string_view kPrefix = "https://127.0.0.1:";
  const std::string_view text(address);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  unsigned port = 0;
  const auto digits = text.substr(kPrefix.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Status register_test_tools(agent::ToolRegistry& registry) {
  if (std::getenv("VLM_TEST_AGENT_TOOLS") == nullptr) return {};
  return agent::register_agent_tools(registry, {std::make_shared<EndToEndInstallTool>()});
}

void apply_test_model_catalog() {
  if (const char* address = std::getenv("VLM_TEST_MODEL_CATALOG"); address != nullptr) {
    agent::set_model_catalog_address(std::string(address));
  }
}

void apply_test_manager_catalog() {
  if (const char* bundle = std::getenv("VLM_TEST_CA_BUNDLE"); bundle != nullptr) http::set_test_ca_bundle(bundle);
  if (const auto port = loopback_port("VLM_TEST_MANAGER_CATALOG")) manager_catalog::set_test_catalog_port(*port);
  if (const auto port = loopback_port("VLM_TEST_MAKER_PLATFORM")) plugin_publish::set_test_platform_port(*port);
}

void apply_test_dialog_answers() {
  const char* folder = std::getenv("VLM_TEST_DIALOG_ANSWERS");
  if (folder == nullptr) return;
  const std::filesystem::path dir(folder);
  shell::set_dialog_open_answerer([dir](std::string_view options_json) -> std::string {
    {
      std::ofstream calls(dir / "calls.jsonl", std::ios::app);
      calls << options_json << '\n';
    }
    std::ifstream in(dir / "answers.json");
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json queue = nlohmann::json::parse(text.str(), nullptr, false);
    if (!queue.is_array() || queue.empty()) return "null";
    const nlohmann::json answer = queue.front();
    queue.erase(queue.begin());
    std::ofstream(dir / "answers.json", std::ios::trunc) << queue.dump();
    return answer.dump();
  });
}

void apply_test_restart() {
  if (std::getenv("VLM_TEST_RESTART_EXITS") != nullptr) shell::set_restart_relaunches(false);
}

namespace {

// The name of the new file whose creator is held, and whether it has been met.
struct NewFileHold {
  std::string name;
  std::atomic<bool> met{false};
};

// A bound on the hold, so that a test that never ends the program leaves no process behind for good.
constexpr auto kLongestHold = std::chrono::minutes(2);

void hold_at_new_file(void* context, platform::IoChange change, std::string_view path, std::string_view) {
  auto* hold = static_cast<NewFileHold*>(context);
  if (change != platform::IoChange::Create || std::filesystem::path(path).filename() != hold->name) return;
  if (hold->met.exchange(true)) return;
  (void)util::sleep_until_stopped(std::chrono::steady_clock::now() + kLongestHold, util::program_stop());
}

}  // namespace

void apply_test_new_file_hold() {
  const char* name = std::getenv("VLM_TEST_HOLD_NEW_FILE");
  if (name == nullptr || *name == '\0') return;
  // Lives as long as the process: the watcher is never taken away.
  static NewFileHold hold{std::string(name)};
  platform::set_io_change_watcher(hold_at_new_file, &hold);
}

std::optional<std::filesystem::path> test_script_runtime_folder() {
  const char* folder = std::getenv("VLM_TEST_SCRIPT_RUNTIME");
  if (folder == nullptr) return std::nullopt;
  return std::filesystem::path(folder);
}

}  // namespace vlm::app
#endif
