// What the public model catalog says about models: a document mapping providers to the models
// they offer, with each model's context window and reasoning-effort options. This file reads that
// document, matches a service's base URL to its providers, and answers the settings page's
// question of which reasoning levels each configured model accepts. It also holds the two other
// sources of a context window: the service's own model list entries and a small built-in table.
// Only `get_agent_model_metadata` touches the network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "storage/settings/reasoning_effort.hpp"

namespace vlm::agent {

inline constexpr std::string_view kCatalogLabel = "读取 BaseLLM 模型元数据";
inline constexpr std::string_view kInvalidMetadataQueryText = "模型元数据查询参数无效";

struct CatalogModel {
  std::optional<nlohmann::json> context;  // `limit.context` as the document gives it
  std::vector<nlohmann::json> reasoning_options;
};

struct CatalogProvider {
  std::optional<std::string> api;
  std::map<std::string, CatalogModel> models;
};

// By provider identifier, in ascending byte order.
using ModelCatalog = std::map<std::string, CatalogProvider>;

// Reads the catalog document. Other "读取 BaseLLM 模型元数据失败，响应格式无效" when it is not of
// the expected shape.
Result<ModelCatalog> read_model_catalog(const nlohmann::json& document);

// The catalog document's address: a build setting; test builds may point it elsewhere.
std::string model_catalog_address();
#ifdef VLM_TEST_BUILD
void set_model_catalog_address(std::optional<std::string> address);
#endif

// The text a base URL is compared by: its serialised form without trailing "/".
std::string base_url_text(std::string_view base_url);

// Whether the provider's API address is the base URL (or the base URL is that address plus "/v1").
// A provider without `api` serves only OpenAI's official API, and only when it is "openai".
bool provider_serves_base_url(std::string_view provider_id, const CatalogProvider& provider, std::string_view base_url);

// The catalog entries that describe `model_id` for the service at `base_url`: those of providers
// serving the base URL, else the one named by a "provider/model" identifier, else (with
// `any_provider`) every provider's entry of that name.
std::vector<const CatalogModel*> find_catalog_entries(const ModelCatalog& catalog, std::string_view base_url,
                                                      std::string_view model_id, bool any_provider);

// The levels every matching entry offers, ascending; none when the catalog does not know the model.
std::optional<std::vector<settings::ReasoningEffort>> catalog_reasoning_levels(const ModelCatalog& catalog,
                                                                               std::string_view base_url,
                                                                               std::string_view model_id);

// A JSON integer from 1 to 2^64 - 1, as a context window.
std::optional<std::uint64_t> context_window_value(const nlohmann::json& value);

// The window all matching entries agree on; any provider's entry counts only for the gateway.
std::optional<std::uint64_t> catalog_context_window(const ModelCatalog& catalog, std::string_view base_url,
                                                    std::string_view model_id);

// The smallest window among a service model entry's extra members.
std::optional<std::uint64_t> service_context_window(const nlohmann::json& extra_members);

// The built-in windows of known endpoints.
std::optional<std::uint64_t> preset_context_window(std::string_view base_url, std::string_view model_id);

struct ModelMetadata {
  std::string id;
  std::vector<settings::ReasoningEffort> reasoning_levels;

  bool operator==(const ModelMetadata&) const = default;
};

// The settings page's reasoning levels: the catalog fetched anew, one element per identifier the
// catalog knows, in the order asked.
Result<std::vector<ModelMetadata>> get_agent_model_metadata(std::string_view base_url,
                                                            const std::vector<std::string>& model_ids);

}  // namespace vlm::agent

template <>
struct vlm::json::Record<vlm::agent::ModelMetadata> {
  using T = vlm::agent::ModelMetadata;
  static constexpr std::string_view name = "ModelMetadata";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("reasoningLevels", &T::reasoning_levels)};
};
