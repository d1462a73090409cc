// The organiser's model exchange for one job: the organiser's model settings, the two messages
// (the organise skill's instructions, then the job's evidence and language), one call of the model
// client with no tools and the reply limits, and the reading of the finished reply. Touches the
// network (the model) and reads the settings and the credential store; holds no lock while the
// model works.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/app_error.hpp"
#include "model/client/model_client.hpp"
#include "model/texts/model_texts.hpp"
#include "mods/organizer/jobs.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mod_organizer {

inline constexpr std::string_view kDefaultApiKeyRef = "model.api_key";
inline constexpr std::string_view kIncompleteReplyText = "Mod 整理模型未返回完整的分类结果";

// One job as the model is asked about it.
struct OrganizerWork {
  OrganizationJob job;
  std::string instructions;
  agent::ModelEndpoint model;
};

// The model settings of the organiser: the composer's model when it is one of the configured
// models, else the settings' model; none when that id is blank. The composer's reasoning level
// only when that model offers it; the API key through the settings' key reference (or
// "model.api_key"), none without a credential store.
Result<std::optional<agent::ModelEndpoint>> load_organizer_model_config(
    const db::ManagerDb& db, const std::shared_ptr<credentials::SecretBackend>& secrets);

// The user message: the compact JSON object {"evidence": <input>, "locale": <locale>}.
std::string organizer_material(const OrganizationJob& job);

using OrganizerOutcome = std::variant<agent::OrganizedMod, agent::InsufficientEvidence>;

// Asks the model about the job. Nothing is sent when the material holds the API key (Denied
// "整理资料含有模型凭据"). Failures of the settings, the client or the exchange (cancellation
// through `stop` included) are errors, and so is a reply the organiser does not accept (cut short
// or carrying the key: Invalid "Mod 整理模型未返回完整的分类结果"; not one of the two reply forms:
// the reading's error); an accepted reply comes back as an outcome.
Result<OrganizerOutcome> request_mod_organization(const OrganizerWork& work, std::stop_token stop);

}  // namespace vlm::mod_organizer
