/*
 * Reads the public model catalog into providers and models and answers two questions from it:
 * which reasoning levels a model has and how large its context window is. `find_catalog_entries`
 * is the shared core; it picks the entries that speak for a model at a given base URL, and the two
 * `catalog_` functions then combine them, each in its own way. The window functions for a
 * service's own list and for presets work without the catalog. `get_agent_model_metadata`
 * downloads the catalog on each valid query, while the context cache calls the parsing and window
 * functions itself and stores the results.
 */
#include "model/catalog/model_metadata.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "core/json/record.hpp"
#include "core/url/url.hpp"
#include "core/util/text_checks.hpp"
#include "model/catalog/model_list.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/model_base_url.hpp"

namespace vlm::agent {
namespace {

// Stands in for the provider "openai" when its catalog entry has no `api` of its own.
constexpr std::string_view kOpenAiApiBaseUrl = "https://api.openai.com/v1";
constexpr std::string_view kDeepSeekApiBaseUrl = "https://api.deepseek.com";
constexpr std::uint64_t kDeepSeekPresetWindow = 1048576;
constexpr std::array<std::string_view, 4> kDeepSeekPresetModels = {"deepseek-chat", "deepseek-reasoner", "deepseek-v4-flash",
                                                                   "deepseek/deepseek-v4-flash"};
constexpr std::array<std::string_view, 2> kGatewayPresetModels = {"deepseek-v4-flash", "deepseek/deepseek-v4-flash"};
// The order of these names has no effect, since the smallest usable value wins.
constexpr std::array<std::string_view, 5> kServiceWindowMembers = {"context_window", "context_length", "max_context_length",
                                                                   "max_context_tokens", "max_model_len"};

#ifdef VLM_TEST_BUILD
// Guards `g_test_address`, which may be set on one thread while another reads it.
std::mutex g_address_mutex;
std::optional<std::string> g_test_address;
#endif

AppError catalog_format_error() { return AppError::other(std::string(kCatalogLabel) + "失败，响应格式无效"); }

// A member that may be absent or null; present with another type is a format error.
const nlohmann::json* optional_member(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// A wrongly typed `limit` or `reasoning_options` is an error, but `context` is kept as raw JSON
// and judged later by `context_window_value`. A text in its place therefore makes only this
// model's window unknown and does not reject the catalog.
Result<CatalogModel> read_catalog_model(const nlohmann::json& value) {
  if (!value.is_object()) return fail(catalog_format_error());
  CatalogModel model;
  if (const auto* limit = optional_member(value, "limit")) {
    if (!limit->is_object()) return fail(catalog_format_error());
    if (const auto* context = optional_member(*limit, "context")) model.context = *context;
  }
  if (const auto* options = optional_member(value, "reasoning_options")) {
    if (!options->is_array()) return fail(catalog_format_error());
    model.reasoning_options.assign(options->begin(), options->end());
  }
  return model;
}

// Collects the levels in a flag array indexed by enum value, which removes repeats and returns
// them in enum order whatever the order of the options. Each level's value must stay below 8; a
// larger enum needs a larger array.
std::vector<settings::ReasoningEffort> effort_levels(const CatalogModel& model) {
  std::array<bool, 8> named{};
  for (const auto& option : model.reasoning_options) {
    for (const auto level : settings::effort_option_levels(option)) named[static_cast<std::size_t>(level)] = true;
  }
  std::vector<settings::ReasoningEffort> levels;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i]) levels.push_back(static_cast<settings::ReasoningEffort>(i));
  }
  return levels;
}

// Both sides go through `base_url_text`, so a trailing slash on either makes no difference.
bool is_gateway(std::string_view base_url) {
  return base_url_text(base_url) == base_url_text(settings::default_model_base_url());
}

}  // namespace

std::string model_catalog_address() {
#ifdef VLM_TEST_BUILD
  {
    std::lock_guard lock(g_address_mutex);
    if (g_test_address) return *g_test_address;
  }
#endif
  return "https://" VLM_MODEL_CATALOG_HOST "/llm-metadata/api/all.json";
}

#ifdef VLM_TEST_BUILD
void set_model_catalog_address(std::optional<std::string> address) {
  std::lock_guard lock(g_address_mutex);
  g_test_address = std::move(address);
}
#endif

// All or nothing: a single malformed provider or model fails the whole document. `api` may be
// absent or null, but `models` is required, and null there is a format error.
Result<ModelCatalog> read_model_catalog(const nlohmann::json& document) {
  if (!document.is_object()) return fail(catalog_format_error());
  ModelCatalog catalog;
  for (const auto& [provider_id, value] : document.items()) {
    if (!value.is_object()) return fail(catalog_format_error());
    CatalogProvider provider;
    if (const auto* api = optional_member(value, "api")) {
      if (!api->is_string()) return fail(catalog_format_error());
      provider.api = api->get<std::string>();
    }
    const auto models = value.find("models");
    if (models == value.end() || !models->is_object()) return fail(catalog_format_error());
    for (const auto& [model_id, model_value] : models->items()) {
      auto model = read_catalog_model(model_value);
      if (!model) return fail(std::move(model.error()));
      provider.models.insert_or_assign(model_id, std::move(*model));
    }
    catalog.insert_or_assign(provider_id, std::move(provider));
  }
  return catalog;
}

// Gives addresses one comparable form by parsing and writing them out again; text that does not
// parse is only trimmed. The context cache uses the result as its slot key.
std::string base_url_text(std::string_view base_url) {
  const auto parsed = url::parse(base_url);
  return trimmed_base_url(parsed ? parsed->href() : std::string(base_url));
}

// The match runs one way: a provider whose `api` is "X" serves both "X" and "X/v1", but one whose
// `api` is "X/v1" does not serve "X". A provider without `api`, apart from "openai", serves no
// base URL.
bool provider_serves_base_url(std::string_view provider_id, const CatalogProvider& provider, std::string_view base_url) {
  std::string api;
  if (provider.api) {
    api = *provider.api;
  } else if (provider_id == "openai") {
    api = std::string(kOpenAiApiBaseUrl);
  } else {
    return false;
  }
  const auto parsed = url::parse(api);
  if (!parsed) return false;
  const std::string api_text = trimmed_base_url(parsed->href());
  const std::string base_text = base_url_text(base_url);
  return base_text == api_text || base_text == api_text + "/v1";
}

// Tries three steps in order: providers that list the model and serve the base URL, then the
// provider named before the slash in the identifier, then, if `any_provider` is set, whoever lists
// the model. The pointers lead into `catalog`, which must outlive the result.
std::vector<const CatalogModel*> find_catalog_entries(const ModelCatalog& catalog, std::string_view base_url,
                                                      std::string_view model_id, bool any_provider) {
  std::vector<const CatalogModel*> candidates;
  std::vector<const CatalogModel*> served;
  const std::string id(model_id);
  for (const auto& [provider_id, provider] : catalog) {
    const auto model = provider.models.find(id);
    if (model == provider.models.end()) continue;
    candidates.push_back(&model->second);
    if (provider_serves_base_url(provider_id, provider, base_url)) served.push_back(&model->second);
  }
  if (!served.empty()) return served;
  // Splits at the first slash only: "a/b/c" looks for model "b/c" under provider "a". This match
  // is preferred to the unrelated providers gathered in `candidates`.
  if (const auto slash = model_id.find('/'); slash != std::string_view::npos) {
    const auto provider = catalog.find(std::string(model_id.substr(0, slash)));
    if (provider != catalog.end()) {
      const auto model = provider->second.models.find(std::string(model_id.substr(slash + 1)));
      if (model != provider->second.models.end()) return {&model->second};
    }
  }
  if (any_provider) return candidates;
  return {};
}

std::optional<std::vector<settings::ReasoningEffort>> catalog_reasoning_levels(const ModelCatalog& catalog,
                                                                               std::string_view base_url,
                                                                               std::string_view model_id) {
  const auto entries = find_catalog_entries(catalog, base_url, model_id, true);
  // None means that the catalog does not know the model; an empty list means that it does, but
  // that no level is common to its entries.
  if (entries.empty()) return std::nullopt;
  auto levels = effort_levels(*entries.front());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto others = effort_levels(*entries[i]);
    // Keeps only what all entries share: levels 1, 2, 3 in one entry and 2, 3 in the next leave 2,
    // 3.
    std::erase_if(levels, [&](settings::ReasoningEffort level) { return std::ranges::find(others, level) == others.end(); });
  }
  return levels;
}

std::optional<std::uint64_t> context_window_value(const nlohmann::json& value) {
  // Unsigned is tested first because the library's integer test is true for unsigned numbers too,
  // and values above the signed range would not survive the second branch. Zero, negative numbers,
  // fractions such as 8192.0 and texts all give none.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number >= 1) return number;
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 1) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> catalog_context_window(const ModelCatalog& catalog, std::string_view base_url,
                                                    std::string_view model_id) {
  // Only the gateway accepts entries of providers that do not serve its address; for other
  // services a model of the same name elsewhere is ignored.
  const auto entries = find_catalog_entries(catalog, base_url, model_id, is_gateway(base_url));
  if (entries.empty()) return std::nullopt;
  std::optional<std::uint64_t> agreed;
  for (const auto* entry : entries) {
    const auto window = entry->context ? context_window_value(*entry->context) : std::nullopt;
    // One entry without a usable window, or with a different one, makes the answer unknown: 128000
    // twice gives 128000, but 128000 and 64000 give none.
    if (!window || (agreed && *agreed != *window)) return std::nullopt;
    agreed = window;
  }
  return agreed;
}

std::optional<std::uint64_t> service_context_window(const nlohmann::json& extra_members) {
  if (!extra_members.is_object()) return std::nullopt;
  std::optional<std::uint64_t> smallest;
  const auto consider = [&](const nlohmann::json& value) {
    // Takes the smallest instead of demanding agreement: `limit.context` 200000 with
    // `max_model_len` 32768 gives 32768. Unusable values are passed over, and the first usable one
    // is compared with itself.
    if (const auto window = context_window_value(value)) smallest = std::min(smallest.value_or(*window), *window);
  };
  if (const auto limit = extra_members.find("limit"); limit != extra_members.end() && limit->is_object()) {
    if (const auto context = limit->find("context"); context != limit->end()) consider(*context);
  }
  for (const auto name : kServiceWindowMembers) {
    if (const auto member = extra_members.find(name); member != extra_members.end()) consider(*member);
  }
  return smallest;
}

std::optional<std::uint64_t> preset_context_window(std::string_view base_url, std::string_view model_id) {
  const std::string base = base_url_text(base_url);
  const auto listed = [&](const auto& models) { return std::ranges::find(models, model_id) != models.end(); };
  const std::string deepseek(kDeepSeekApiBaseUrl);
  // The identifier must match a listed name exactly, and the address may carry "/v1" or not.
  if ((base == deepseek || base == deepseek + "/v1") && listed(kDeepSeekPresetModels)) return kDeepSeekPresetWindow;
  if (is_gateway(base_url) && listed(kGatewayPresetModels)) return kDeepSeekPresetWindow;
  return std::nullopt;
}

Result<std::vector<ModelMetadata>> get_agent_model_metadata(std::string_view base_url,
                                                            const std::vector<std::string>& model_ids) {
  if (auto ok = settings::validate_model_base_url(base_url); !ok) return fail(std::move(ok.error()));
  // All identifiers are checked before the download, so one invalid identifier refuses the whole
  // query without network traffic.
  if (!std::ranges::all_of(model_ids, [](const std::string& id) { return util::is_valid_identifier_text(id); })) {
    return fail(AppError::invalid(std::string(kInvalidMetadataQueryText)));
  }
  auto document = fetch_catalog_json(model_catalog_address(), std::nullopt, kCatalogLabel, kCatalogRequestTimeout);
  if (!document) return fail(std::move(document.error()));
  auto catalog = read_model_catalog(*document);
  if (!catalog) return fail(std::move(catalog.error()));
  std::vector<ModelMetadata> answer;
  for (const auto& id : model_ids) {
    // Models that the catalog does not know are left out, so the answer can be shorter than
    // `model_ids`; callers must match by identifier, not by position.
    if (auto levels = catalog_reasoning_levels(*catalog, base_url, id))
      answer.push_back(ModelMetadata{id, std::move(*levels)});
  }
  return answer;
}

}  // namespace vlm::agent
