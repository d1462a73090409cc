/*
 * Turns raw arguments into checked, normalised fields and derives the archive kind, the target
 * game and the receipt identity from them. read_fields takes the JSON shape apart and
 * read_received_args applies the rules for each field. The lookup of the game relies on the result
 * having exactly one of game id and game name, and reads the name without asking again when the id
 * is absent. The steps share no state; each works from its parameters.
 */
#include "agent/received_download/received_args.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "agent/workspace/game_scope.hpp"
#include "core/json/value.hpp"
#include "core/url/url.hpp"
#include "core/util/ascii_text.hpp"
#include "core/util/digest.hpp"
#include "core/util/unicode_text.hpp"
#include "games/registry/game_record.hpp"

namespace vlm::agent {
namespace {

using nlohmann::json;

// Limits here count bytes, not characters: 170 characters of three bytes each make 510 and fit,
// one more makes 513 and is refused.
constexpr std::size_t kMaxLimitedNameBytes = 512;
constexpr std::size_t kMaxProjectPageBytes = 2048;
// The order is part of the contract: an array argument is read by position, and read_fields picks
// the fields by index, with `filename` at 2.
constexpr std::array kArgKeys = {std::string_view("gameId"), std::string_view("gameName"), std::string_view("filename"),
                                 std::string_view("modName"), std::string_view("projectPage")};

AppError invalid(std::string_view text) { return AppError::invalid(std::string(text)); }

// Controls (C0, DEL, C1) and the bidirectional embeddings, overrides and isolates.
bool is_refused_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

template <typename Pred>
bool any_character(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (pred(util::decode_utf8_at(text, i, len))) return true;
    // A decoded length of zero still moves on by one byte, so the loop ends on every input.
    i += len == 0 ? 1 : len;
  }
  return false;
}

// A game or mod name: at most `limit` bytes as given, not blank, no refused character.
Result<std::string> normalize_name(std::string_view text, std::optional<std::size_t> limit) {
  // Measured before trimming: 510 letters with two blanks on each side are 514 bytes and are
  // refused, though the trimmed name would fit.
  if (limit && text.size() > *limit) return fail(invalid(kReceivedNameText));
  // Trimming comes before the character check, so a tab at either end is dropped while a tab
  // inside the name is refused.
  const auto trimmed = util::trim_white_space(text);
  if (trimmed.empty() || any_character(trimmed, is_refused_character)) return fail(invalid(kReceivedNameText));
  return std::string(trimmed);
}

Result<std::string> normalize_project_page(std::string_view text) {
  const auto refuse = [] { return fail(invalid(kReceivedProjectPageText)); };
  // White space is refused on the raw text, so the outcome does not depend on what the URL reader
  // would do with it.
  if (text.size() > kMaxProjectPageBytes || any_character(text, util::is_unicode_white_space)) return refuse();
  auto page = sources::validate_web_download_url(text);
  // Beyond the general link check, the page must use https, have a domain name and not an IP
  // address as its host, and carry no query.
  if (!page || page->query() || page->scheme() != "https" || !page->host() || page->host()->kind != url::HostKind::Domain) {
    return refuse();
  }
  std::string normalised = page->href();
  // Measured again because normalising can lengthen the text: a three-byte character in the path
  // becomes nine bytes once percent-encoded.
  if (normalised.size() > kMaxProjectPageBytes) return refuse();
  return normalised;
}

// The value of one field: absent, null or a string; anything else breaks the record.
Result<std::optional<std::string>> string_field(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(invalid(kReceivedArgsText));
  return std::optional<std::string>(value.get<std::string>());
}

Result<ReceivedArgs> read_fields(const json& arguments) {
  std::array<std::optional<std::string>, kArgKeys.size()> fields;
  if (arguments.is_array()) {
    // The array form needs all five places, with null for a field that is not given, as in [null,
    // "My Game", "a.zip", null, null].
    if (arguments.size() != kArgKeys.size()) return fail(invalid(kReceivedArgsText));
    for (std::size_t i = 0; i < kArgKeys.size(); ++i) {
      auto value = string_field(arguments[i]);
      if (!value) return fail(std::move(value.error()));
      fields[i] = std::move(*value);
    }
  } else if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      const auto at = std::ranges::find(kArgKeys, key);
      // An unknown key ends the call instead of being ignored, so a source path passed along is
      // never silently dropped.
      if (at == kArgKeys.end()) return fail(invalid(kReceivedArgsText));
      auto text = string_field(value);
      if (!text) return fail(std::move(text.error()));
      fields[static_cast<std::size_t>(at - kArgKeys.begin())] = std::move(*text);
    }
  } else {
    return fail(invalid(kReceivedArgsText));
  }
  // The file name is the one field required here. An empty text gets past this test and is refused
  // by read_received_args, at the latest for lacking an archive ending.
  if (!fields[2]) return fail(invalid(kReceivedArgsText));
  return ReceivedArgs{fields[0], fields[1], std::move(*fields[2]), fields[3], fields[4]};
}

// Names compared after every run of white space became one blank.
std::string collapsed(std::string_view text) {
  std::string out;
  for (const auto piece : util::split_white_space(text)) {
    // Neighbouring blanks can yield empty pieces; skipping them turns "My \t Game " into "My
    // Game". Letter case is kept, so it still counts in the comparison.
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

}  // namespace

std::optional<sources::WebArchiveKind> received_archive_kind(std::string_view filename) {
  const std::string lower = util::ascii_lowercase(filename);
  // JAR and MRPACK files are ZIP containers under another ending, so they share its kind.
  for (const auto ending : {".zip", ".jar", ".mrpack"}) {
    if (lower.ends_with(ending)) return sources::WebArchiveKind::Zip;
  }
  if (lower.ends_with(".7z")) return sources::WebArchiveKind::SevenZip;
  if (lower.ends_with(".rar")) return sources::WebArchiveKind::Rar;
  // The ending `.gz` also covers `.tar.gz`. The name alone cannot show whether a gzip file holds a
  // TAR, so `mod.gz` gets this kind too.
  if (lower.ends_with(".gz") || lower.ends_with(".tgz")) return sources::WebArchiveKind::TarGz;
  return std::nullopt;
}

Result<ReceivedArgs> read_received_args(const json& arguments) {
  auto args = read_fields(arguments);
  if (!args) return fail(std::move(args.error()));
  // Equal presence means both or neither, and either case is refused.
  if (args->game_id.has_value() == args->game_name.has_value()) return fail(invalid(kReceivedOneGameText));
  if (args->game_id) {
    auto id = normalize_name(*args->game_id, kMaxLimitedNameBytes);
    if (!id) return fail(std::move(id.error()));
    args->game_id = std::move(*id);
  } else {
    // Unlike the id and the mod name, the game name has no length limit here.
    auto name = normalize_name(*args->game_name, std::nullopt);
    if (!name) return fail(std::move(name.error()));
    args->game_name = std::move(*name);
  }
  const std::string& filename = args->filename;
  // A name with outer white space is refused, not trimmed, because it has to match a file that
  // already exists and a changed name would point to another one.
  if (util::trim_white_space(filename) != filename || any_character(filename, is_refused_character) ||
      !sources::check_download_file_name(filename)) {
    return fail(invalid(kReceivedFileNameText));
  }
  if (!received_archive_kind(filename)) return fail(AppError::unsupported(std::string(kReceivedKindText)));
  if (args->mod_name) {
    auto name = normalize_name(*args->mod_name, kMaxLimitedNameBytes);
    if (!name) return fail(std::move(name.error()));
    args->mod_name = std::move(*name);
  }
  if (args->project_page) {
    auto page = normalize_project_page(*args->project_page);
    if (!page) return fail(std::move(page.error()));
    args->project_page = std::move(*page);
  }
  return args;
}

std::string received_args_text(const ReceivedArgs& args) {
  // The ordered type keeps the order of insertion, where plain json would sort the keys by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (args.game_id) out["gameId"] = *args.game_id;
  if (args.game_name) out["gameName"] = *args.game_name;
  out["filename"] = args.filename;
  if (args.mod_name) out["modName"] = *args.mod_name;
  if (args.project_page) out["projectPage"] = *args.project_page;
  return out.dump();
}

Result<TargetGame> resolve_received_target_game(const db::ManagerDb& db, const ReceivedArgs& args,
                                                const conversation_workspace::GameIds& workspace) {
  if (args.game_id) {
    auto chosen = resolve_target_game_id(workspace, args.game_id);
    if (!chosen) return fail(std::move(chosen.error()));
    auto game = games::load_registered_game_locked(db, *chosen);
    if (!game) return fail(std::move(game.error()));
    // The name is the registered one, so details and identity do not depend on how the caller
    // refers to the game.
    return TargetGame{game->name, game->id};
  }
  // A name is accepted only without a workspace or in one of exactly one game; an empty workspace
  // is refused like one with several.
  if (workspace && workspace->size() != 1) return fail(invalid(kReceivedWorkspaceIdText));
  const std::string key = collapsed(*args.game_name);
  auto games = games::list_games_sorted(db);
  if (!games) return fail(std::move(games.error()));
  std::optional<TargetGame> found;
  for (const auto& game : *games) {
    if (!contains_text(workspace, game.id) || collapsed(game.name) != key) continue;
    // The scan goes on after the first match, so a second game with the same collapsed name leads
    // to a conflict instead of the first one winning.
    if (found) return fail(AppError::conflict(std::string(kReceivedDuplicateNameText)));
    found = TargetGame{game.name, game.id};
  }
  if (found) return std::move(*found);
  if (workspace) return fail(invalid(kReceivedWorkspaceNameText));
  // With no workspace to restrict the choice, an unmatched name stands for an unregistered game
  // and the id stays empty.
  return TargetGame{*args.game_name, std::nullopt};
}

std::string receipt_identity(const TargetGame& game, std::string_view folder, std::string_view filename,
                             std::string_view mod_name, const std::optional<std::string>& project_page,
                             std::string_view sha256) {
  // The tag keeps a registered game with the id "abc" apart from an unregistered one named "abc".
  const json key = game.id ? json::array({"gameId", *game.id}) : json::array({"gameName", game.name});
  // JSON quoting marks where each field ends, so "a" and "bc" do not hash like "ab" and "c", and
  // null holds the place of a missing page. Any change to the order or form gives the same receipt
  // a different identity.
  const json material = json::array({key, folder, filename, mod_name, project_page ? json(*project_page) : json(), sha256});
  return "received-" + util::hex_encode(util::sha256(vlm::json::compact_text(material)));
}

}  // namespace vlm::agent
