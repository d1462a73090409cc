/*
 * Turns stored settings into a model endpoint and carries one organisation job through a single
 * model exchange. load_organizer_model_config yields the endpoint type that
 * request_mod_organization reads from OrganizerWork, key included. That key has two uses: it
 * travels with the endpoint, and both the outgoing material and the incoming reply are searched
 * for it. A failure at one step is returned at once, so later steps work only on values that were
 * read successfully.
 */
#include "mods/organizer/request.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/util/unicode_text.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/settings/app_settings.hpp"
#include "storage/settings/composer_preferences.hpp"

namespace vlm::mod_organizer {

Result<std::optional<agent::ModelEndpoint>> load_organizer_model_config(
    const db::ManagerDb& db, const std::shared_ptr<credentials::SecretBackend>& secrets) {
  auto loaded = settings::load_app_settings(db);
  if (!loaded) return fail(std::move(loaded.error()));
  auto preferences = settings::read_composer_preferences(db);
  if (!preferences) return fail(std::move(preferences.error()));

  const auto configured = [&](std::string_view id) {
    return std::ranges::find_if(loaded->models, [&](const settings::AgentModelSettings& m) { return m.id == id; });
  };
  std::string model = loaded->model;
  // A preferred id counts only while it is still in the configured list; otherwise the settings'
  // model stands. That fallback is not checked against the list, so the lookup for reasoning
  // levels below can find nothing, which leaves `effort` unset.
  if (preferences->model && configured(*preferences->model) != loaded->models.end()) model = *preferences->model;
  // A blank id is a success holding nothing, which a caller can tell from a failed read; the
  // credential store is not asked in that case.
  if (util::trim_white_space(model).empty()) return std::optional<agent::ModelEndpoint>{};

  std::optional<settings::ReasoningEffort> effort;
  if (const auto chosen = configured(model);
      chosen != loaded->models.end() && preferences->reasoning_effort &&
      std::ranges::find(chosen->reasoning_levels, *preferences->reasoning_effort) != chosen->reasoning_levels.end()) {
    effort = preferences->reasoning_effort;
  }

  std::optional<std::string> key;
  if (secrets) {
    const credentials::SecretService service(db, secrets);
    auto stored = service.get_secret(loaded->api_key_ref.value_or(std::string(kDefaultApiKeyRef)));
    if (!stored) return fail(std::move(stored.error()));
    key = std::move(*stored);
  }
  return std::optional<agent::ModelEndpoint>(agent::ModelEndpoint{loaded->base_url, model, std::move(key), effort});
}

std::string organizer_material(const OrganizationJob& job) {
  // nlohmann's object orders its keys, so "evidence" comes before "locale".
  return json::compact_text(nlohmann::json{{"evidence", job.input}, {"locale", job.locale}});
}

Result<OrganizerOutcome> request_mod_organization(const OrganizerWork& work, std::stop_token stop) {
  const std::string material = organizer_material(work.job);
  const auto& key = work.model.api_key;
  // Searches the finished JSON text, the same string that becomes the user message, so the check
  // spans both evidence and locale.
  if (agent::contains_key(material, key)) return fail(AppError::denied(std::string(agent::kOrganizerMaterialHasKeyText)));
  const nlohmann::json messages = nlohmann::json::array({
      nlohmann::json{{"role", "system"}, {"content", work.instructions}},
      nlohmann::json{{"role", "user"}, {"content", material}},
  });

  // One error value serves the client's hook and the checks after the call, so a truncated, an
  // oversized and a key-bearing reply look the same to the caller.
  const AppError incomplete = AppError::invalid(std::string(kIncompleteReplyText));
  agent::ReplyHooks hooks = agent::organizer_reply_hooks();
  hooks.incomplete_reply_error = incomplete;
  auto reply = agent::request_model_reply(work.model, messages, nlohmann::json::array(), stop, hooks);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->text.size() > agent::kMaxOrganizerReplyBytes || agent::contains_key(reply->text, key)) {
    return fail(incomplete);
  }
  auto parsed = agent::parse_organizer_reply(reply->text);
  if (!parsed) return fail(std::move(parsed.error()));
  if (auto* organized = std::get_if<agent::OrganizedMod>(&*parsed)) return OrganizerOutcome{std::move(*organized)};
  return OrganizerOutcome{agent::InsufficientEvidence{}};
}

}  // namespace vlm::mod_organizer
