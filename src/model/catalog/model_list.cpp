/*
 * Downloads a service's model list and turns it into sorted identifiers. `list_agent_models`
 * decides which key goes along, `list_service_models` checks the address and the key before
 * anything is sent, `fetch_catalog_json` does the transfer and `filter_service_model_ids` checks
 * and filters the reply. The last two also serve the context cache, and the metadata code
 * downloads the public catalog the same way, so label and time limit come from the caller.
 */
#include "model/catalog/model_list.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/util/text_checks.hpp"
#include "model/client/model_client.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/model_base_url.hpp"
#include "web/http/client.hpp"

namespace vlm::agent {
namespace {

// The reason phrases HTTP gives its status codes.
constexpr std::array<std::pair<long, std::string_view>, 46> kReasonPhrases = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
}};

}  // namespace

// Removes all trailing slashes, not just one: "x/v1//" becomes "x/v1", so that callers can append
// "/models" without doubling the slash.
std::string trimmed_base_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string status_with_reason(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

Result<nlohmann::json> fetch_catalog_json(const std::string& address, const std::optional<std::string>& api_key,
                                          std::string_view label, std::chrono::milliseconds timeout,
                                          std::stop_token cancel) {
  const std::string heading(label);
  http::Request request;
  request.url = address;
  if (api_key) request.headers.add("Authorization", "Bearer " + *api_key, true);
  http::ClientOptions options;
  options.total_timeout = timeout;
  options.proxy = http::ProxyMode::Environment;
  // The callbacks below return only placeholder errors and note the real cause in these two
  // variables, which choose the message once the transfer has ended.
  std::optional<long> refused_status;
  bool too_large = false;
  std::string body;
  http::ResponseHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) -> Status {
    // Only 2xx passes, so a redirect status such as 302 that arrives here is reported as a
    // refusal.
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return fail(AppError::other("refused"));
    }
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Status {
    // Tested before the append, so `body` stays within the limit: with 8388600 bytes held, a chunk
    // of 8 still fits and a chunk of 9 is refused.
    if (body.size() + chunk.size() > kMaxCatalogReplyBytes) {
      too_large = true;
      return fail(AppError::other("too large"));
    }
    body.append(chunk);
    return {};
  };
  auto performed = http::perform(options, request, handler, cancel);
  // Cancellation comes first and keeps its own error kind, because the context cache remembers
  // other failures for a while but must not remember this one.
  if (!performed && performed.error().failure == http::TransferFailure::Cancelled) return fail(AppError::cancelled());
  // The noted causes are tested before the general failure below; otherwise a refusal or an
  // oversized reply could be reported as an interrupted transfer.
  if (refused_status) return fail(AppError::other(heading + "失败 (HTTP " + status_with_reason(*refused_status) + ")"));
  if (too_large) return fail(AppError::other(heading + "失败，响应超过大小限制"));
  if (!performed) {
    // With no response head, the message points to the network and the address; once a head has
    // arrived, the transfer broke off midway.
    if (!performed.error().head_received) return fail(AppError::other(heading + "失败，请检查网络和 API 地址"));
    return fail(AppError::other(heading + "中断"));
  }
  auto parsed = json::read_json_value(body);
  if (!parsed) return fail(AppError::other(heading + "失败，响应格式无效"));
  return std::move(*parsed);
}

// Strict about shape, lenient about content: one entry that is not an object or has no string `id`
// fails the whole list, while an unusable identifier is merely skipped. An empty `data` array
// succeeds with an empty result.
Result<std::vector<std::string>> filter_service_model_ids(const nlohmann::json& list,
                                                          const std::optional<std::string>& api_key) {
  // For a non-object, `end()` only fills the variable; the test below asks `is_object()` first, so
  // it is not dereferenced.
  const auto data = list.is_object() ? list.find("data") : list.end();
  if (!list.is_object() || data == list.end() || !data->is_array()) {
    return fail(AppError::other(std::string(kModelListLabel) + "失败，响应格式无效"));
  }
  std::vector<std::string> ids;
  for (const auto& model : *data) {
    const auto id = model.is_object() ? model.find("id") : model.end();
    if (!model.is_object() || id == model.end() || !id->is_string()) {
      return fail(AppError::other(std::string(kModelListLabel) + "失败，响应格式无效"));
    }
    const std::string& text = id->get_ref<const std::string&>();
    if (!util::is_valid_identifier_text(text)) continue;
    // A service that echoes the key into a model name must not carry it onto the settings page.
    if (api_key && !api_key->empty() && text.find(*api_key) != std::string::npos) continue;
    ids.push_back(text);
  }
  // Sorting must come first because `unique` only drops equal neighbours: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  return ids;
}

// Both checks run before the request is built, so a key that may not travel to this address is
// never sent. No stop token is passed on; the call ends by its 12 s limit at the latest.
Result<std::vector<std::string>> list_service_models(std::string_view base_url, const std::optional<std::string>& api_key) {
  if (auto ok = settings::validate_model_base_url(base_url); !ok) return fail(std::move(ok.error()));
  if (api_key && !key_may_travel_to(base_url)) return fail(AppError::invalid(std::string(kKeyOverPlainHttpText)));
  auto list = fetch_catalog_json(trimmed_base_url(base_url) + "/models", api_key, kModelListLabel, kCatalogRequestTimeout);
  if (!list) return fail(std::move(list.error()));
  return filter_service_model_ids(*list, api_key);
}

Result<std::vector<std::string>> list_agent_models(const db::ManagerDb& db,
                                                   std::shared_ptr<credentials::SecretBackend> secrets,
                                                   std::string_view base_url, const std::optional<std::string>& api_key) {
  if (auto ok = settings::validate_model_base_url(base_url); !ok) return fail(std::move(ok.error()));
  std::optional<std::string> key;
  // An empty key counts as not given and leads to the saved settings.
  if (api_key && !api_key->empty()) {
    key = api_key;
  } else {
    auto saved = settings::load_app_settings(db);
    if (!saved) return fail(std::move(saved.error()));
    if (auto ok = settings::validate_model_base_url(saved->base_url); !ok) return fail(std::move(ok.error()));
    // Keeps the saved key from going to a different service. The texts are compared after trimming
    // slashes only, so another spelling of the same address does not match and the list is
    // requested without a key.
    if (trimmed_base_url(saved->base_url) == trimmed_base_url(base_url) && saved->api_key_ref && secrets) {
      auto stored = credentials::SecretService(db, std::move(secrets)).get_secret(*saved->api_key_ref);
      // An unreadable saved key ends the call instead of falling back to a keyless request.
      if (!stored) return fail(std::move(stored.error()));
      key = std::move(*stored);
    }
  }
  return list_service_models(base_url, key);
}

}  // namespace vlm::agent
