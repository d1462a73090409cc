// Texts the configured model writes for people outside a conversation: the introduction of an
// adapter package for the public catalog (title, summary, description, tags), and the display name
// and tags the mod organiser gives an installed mod. This module fixes what is sent, how the
// replies are read and the rules published texts obey. Only `generate_publication_intro` touches
// the network; everything else is pure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/app_error.hpp"
#include "model/client/model_client.hpp"
#include "records/adapter.hpp"
#include "records/publication.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::agent {

// One line of public text: no surrounding white space, only letters, digits and a small set of
// punctuation, nothing that reads as a URL scheme, a domain name or an HTML character reference.
bool is_plain_publication_text(std::string_view text);

// The words of a text (split at Unicode white space), each with its ASCII letters lower-cased;
// other characters stay as they are.
std::vector<std::string> lowercase_words(std::string_view text);
// The key that tells two tags apart: the lower-cased words joined by "-".
std::string tag_key(std::string_view tag);
// The keys of a tag list, ordered by byte value; tags with the same key count once.
std::set<std::string> tag_key_set(std::span<const std::string> tags);

// The first failing rule among title, summary, description and tags; Invalid with its text.
Status validate_publication_texts(const records::PublicationListing& listing);

// The package's game name as a tag: trimmed, a plain text of at most 256 bytes (Invalid otherwise).
Result<std::string> publication_game_name_tag(std::string_view game_name);

// The game name as the listing's tags hold it. Invalid when the name cannot be a tag; Conflict
// "此预览缺少游戏名称标签，请重新预览后发布" when no tag equals it.
Result<std::string> game_name_label_for_publication(const records::PublicationListing& listing, std::string_view game_name);

// The game name of an adapter as it is published: its `gameName`, else its `name`.
std::string_view adapter_game_name(const records::GameAdapter& adapter);

// Reads the model's introduction into listing texts: the game name leads the tags, at most seven
// of the model's tags follow, and the adapter's cover address is carried over.
Result<records::PublicationListing> parse_publication_intro(std::string_view text, const records::GameAdapter& adapter);

// The denied error for listing texts that carry the model key.
AppError publication_intro_error();

// The model an introduction is written with: the composer's choice when the settings list it,
// else the settings' default (blank: Invalid "请先在设置中选择用于生成发布介绍的模型"), the
// composer's reasoning level only when that listed model declares it, and the key stored under
// the settings' reference ("model.api_key" when none), when `secrets` is given. Reads manager.db
// and the credential store; blocking.
Result<ModelEndpoint> load_intro_model_selection(const db::ManagerDb& db,
                                                 const std::shared_ptr<credentials::SecretBackend>& secrets);

// Asks the model for the adapter's introduction: one streamed exchange of the fixed instructions
// and the facts, the reply checked and parsed. `read_model` gives the service, model and key
// (load_intro_model_selection); its failure is returned unchanged, and a read that ends abnormally
// is Invalid "无法读取发布模型配置". Touches the network;
// cancellable through `cancel`.
Result<records::PublicationListing> generate_publication_intro(const records::GameAdapter& adapter,
                                                               const std::function<Result<ModelEndpoint>()>& read_model,
                                                               std::stop_token cancel);

// The public facts the model receives, keys in ascending order: archiveLayouts and modTypes of
// the first 16 entries, declaresLogPaths, declaresSavePaths, gameName (the label), loadOrder,
// platforms and slug. Nothing else of the adapter.
nlohmann::json build_publication_adapter_facts(const records::GameAdapter& adapter, std::string_view label);

// The organiser's reply: a display name with one to three tags, or the model's statement that the
// evidence is not enough.
struct OrganizedMod {
  std::string display_name;
  std::vector<std::string> tags;

  bool operator==(const OrganizedMod&) const = default;
};
struct InsufficientEvidence {
  bool operator==(const InsufficientEvidence&) const = default;
};
using OrganizerReply = std::variant<OrganizedMod, InsufficientEvidence>;

inline constexpr std::size_t kMaxOrganizerReplyBytes = 4096;
inline constexpr std::size_t kMaxOrganizerReasoningBytes = 262144;
inline constexpr std::string_view kOrganizerReplyTooLongText = "Mod 整理回复过长";
inline constexpr std::string_view kOrganizerMaterialHasKeyText = "整理资料含有模型凭据";

// Reads the organiser model's reply: trimmed, a Markdown code fence around it removed, then one
// JSON object of either form and nothing else. Json error "data did not match any variant of
// untagged enum Reply" when neither form fits; Invalid "Mod 整理模型未返回有效结果" for
// `insufficientEvidence` false.
Result<OrganizerReply> parse_organizer_reply(std::string_view text);

// The model key stands in `text` (no key, or an empty one, never does).
bool contains_key(std::string_view text, const std::optional<std::string>& key);

// The streaming guard of an organiser exchange: ends it with Invalid "Mod 整理回复过长" once the
// text passes 4,096 bytes or the reasoning 256 KiB.
ReplyHooks organizer_reply_hooks();

}  // namespace vlm::agent
