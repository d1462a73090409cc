// The models an OpenAI-compatible service offers: one bounded GET of "<base URL>/models", read
// as the service's model list and filtered to usable identifiers. Touches the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

inline constexpr std::string_view kModelListLabel = "读取模型列表";
inline constexpr std::size_t kMaxCatalogReplyBytes = 8388608;
inline constexpr std::chrono::seconds kCatalogRequestTimeout{12};

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(long status);

// A bounded JSON download: GET `address` (with the key as a bearer token when given), no
// redirects, at most 8 MiB, within `timeout`. Failures are Other texts that begin with `label`;
// Cancelled once `cancel` fires.
Result<nlohmann::json> fetch_catalog_json(const std::string& address, const std::optional<std::string>& api_key,
                                          std::string_view label, std::chrono::milliseconds timeout,
                                          std::stop_token cancel = {});

// The base URL's text without its trailing "/".
std::string trimmed_base_url(std::string_view base_url);

// The identifiers of a service's model list (`{"data":[{"id":...},...]}`): valid identifiers only,
// none that contains the key, sorted by byte order without repeats.
Result<std::vector<std::string>> filter_service_model_ids(const nlohmann::json& list,
                                                          const std::optional<std::string>& api_key);

// Lists the models of the service at `base_url` with `api_key` (none: keyless).
Result<std::vector<std::string>> list_service_models(std::string_view base_url, const std::optional<std::string>& api_key);

// The settings page's model list: with no key given, the saved key is used only when `base_url`
// names the saved service.
Result<std::vector<std::string>> list_agent_models(const db::ManagerDb& db,
                                                   std::shared_ptr<credentials::SecretBackend> secrets,
                                                   std::string_view base_url, const std::optional<std::string>& api_key);

}  // namespace vlm::agent
