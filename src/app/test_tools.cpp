#include "app/test_tools.hpp"

#ifdef VLM_TEST_BUILD
#include <cstdlib>

#include "model/catalog/model_metadata.hpp"

namespace vlm::app {
namespace {

// A stand-in for an install tool: it changes nothing, but like the real ones its effect class
// asks for approval under the default permission mode.
class EndToEndInstallTool final : public agent::AgentTool {
 public:
  agent::ToolDefinition definition() const override {
    return {"e2e_install_mod", "Installs a mod (end-to-end tests only).",
            {{"type", "object"}, {"properties", {{"mod", {{"type", "string"}}}}}}, 2};
  }
  Result<nlohmann::json> execute(const agent::ToolContext&, const nlohmann::json& arguments,
                                 const agent::ToolPreview&) const override {
    return nlohmann::json{{"installed", arguments}};
  }
};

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

}  // namespace vlm::app
#endif
