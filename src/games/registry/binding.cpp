/*
 * Changes which game a registered folder stands for. Binding takes two steps: apply_adapter_match
 * checks the folder and builds a target without holding the lock during the disk reads, then
 * update_game_record writes that target into the row. register_identified_game is the path without
 * an adapter and refuses rows that have one. The paths share the automatic name in the metadata:
 * while it equals the game's name, update_game_record and rename_game may replace that name, and
 * an explicit or confirmed name removes it.
 */
#include "games/registry/binding.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "games/adapters/registry.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/identify.hpp"
#include "games/registry/registration.hpp"

namespace vlm::games {

namespace {

constexpr double kIdentityConfidenceCap = 0.6;

// ?1 fills both slug columns and ?6 both timestamps, so each pair stays equal. A null ?9 keeps the
// current name through COALESCE.
constexpr std::string_view kFullBindingUpdate =
    "UPDATE games SET slug=?1,platform=?2,adapter_slug=?1,adapter_version=?3,confidence=?4,"
    "steam_app_id=?5,last_scanned_at=?6,metadata_json=?7,updated_at=?6,"
    "name=COALESCE(?9,name) WHERE id=?8";

// The name and its automatic copy are set together, so the next rename still recognizes the game.
// CASE makes sure the JSON functions in the condition run only on valid text; malformed metadata
// in one row would otherwise fail the whole update. Rows that already have the name keep their
// updated_at.
constexpr std::string_view kRenameGames =
    "UPDATE games SET name=?1,metadata_json=json_set(metadata_json,?2,?1),updated_at=?3 "
    "WHERE adapter_slug=?4 AND name<>?1 AND CASE WHEN json_valid(metadata_json) "
    "THEN json_type(metadata_json,?2)='text' AND json_extract(metadata_json,?2)=name "
    "ELSE 0 END";

constexpr std::string_view kIdentityUpsert =
    "INSERT INTO games(id,name,slug,root_path,confidence,metadata_json,created_at,updated_at) "
    "VALUES(?1,?2,'unknown',?3,0,?4,?5,?5) "
    "ON CONFLICT(root_path) DO UPDATE SET name=excluded.name,"
    "confidence=MIN(games.confidence,0.6),metadata_json=excluded.metadata_json,updated_at=excluded.updated_at";
static_assert(kIdentityConfidenceCap == 0.6, "the statement above carries the cap");

}  // namespace

Result<AdapterBindingTarget> apply_adapter_match(const db::ManagerDb& db, std::string_view directory,
                                                 std::string_view slug) {
  auto package = adapters::with_enabled_adapter_registry(db, slug);
  if (!package) return fail(std::move(package.error()));
  // The lock ends with the lambda, before choose_adapter_match starts reading the disk.
  auto adapters = [&] {
    auto locked = db.lock();
    return list_enabled_adapters(locked.conn());
  }();
  if (!adapters) return fail(std::move(adapters.error()));
  const records::DiscoverySource user_source{.kind = records::DiscoveryKind::User};
  auto identification = choose_adapter_match(directory, *adapters, std::span(&user_source, 1));
  if (!identification) return fail(std::move(identification.error()));
  // The match is looked up by slug at any rank, so a package that lost to a better one can still
  // be bound. The marker test rejects a match that rests on an App ID alone.
  const auto match = std::ranges::find_if(
      identification->matches, [&](const AdapterMatch& m) { return m.slug == slug && !m.matched_markers.empty(); });
  if (match == identification->matches.end()) return fail(AppError::invalid(std::string(kNoMatchedMarkerText)));
  return AdapterBindingTarget{std::move(*package), *match, json::write(*identification)};
}

Result<GameRecord> update_game_record(db::Connection& conn, GameRecord existing, const AdapterBindingTarget& target,
                                      const std::optional<std::string>& explicit_name) {
  // This parse throws on bad text. It relies on the record coming from read_game_row, which has
  // already validated and rewritten the metadata.
  nlohmann::json metadata = nlohmann::json::parse(existing.metadata.text);
  const auto automatic = metadata.is_object() ? metadata.find(kAutomaticNameKey) : metadata.end();
  const bool has_automatic = automatic != metadata.end();
  std::optional<std::string> new_name;
  if (explicit_name) {
    // An explicit name equal to the current one is no new name, but it still drops the automatic
    // mark below and so causes a write.
    if (*explicit_name != existing.name) new_name = explicit_name;
  } else if (has_automatic && automatic->is_string() && automatic->get<std::string>() == existing.name &&
             target.package.game_name && *target.package.game_name != existing.name) {
    new_name = target.package.game_name;
  }
  const bool drops_automatic = explicit_name && has_automatic;

  const nlohmann::json identification = nlohmann::json::parse(target.identification_json);
  // These iterators point into the metadata, so the comparison has to finish before the object is
  // changed below.
  const auto registration = metadata.is_object() ? metadata.find("registration") : metadata.end();
  const auto last = metadata.is_object() ? metadata.find("lastIdentification") : metadata.end();
  const bool same_binding = existing.adapter_slug == target.package.slug &&
                            existing.adapter_version == target.package.version && existing.slug == target.package.slug &&
                            existing.platform == platform_text(target.match.platform) &&
                            existing.confidence == target.match.confidence &&
                            existing.steam_app_id == target.package.steam_app_id && registration != metadata.end() &&
                            registration->is_object() && registration->contains("kind") &&
                            registration->at("kind") == "explicit" && last != metadata.end() && *last == identification;
  if (same_binding && !new_name && !drops_automatic) return existing;

  // Erasing or setting a key on an array or a scalar would throw, hence the check.
  if (metadata.is_object()) {
    if (explicit_name) {
      metadata.erase(std::string(kAutomaticNameKey));
    } else if (new_name) {
      metadata[std::string(kAutomaticNameKey)] = *new_name;
    }
  }
  // Only the name or its mark changes here, so last_scanned_at and the registration data keep
  // their values.
  if (same_binding) {
    auto updated = conn.execute("UPDATE games SET name=COALESCE(?1,name),metadata_json=?2,updated_at=?3 WHERE id=?4",
                                {new_name, metadata.dump(), util::now_timestamp(), existing.id});
    if (!updated) return fail(std::move(updated.error()));
    return load_registered_game(conn, existing.id);
  }
  const std::string now = util::now_timestamp_offset();
  // Stamping comes before the dump in the statement below, and a failure here leaves the row
  // untouched. The metadata and the columns share one timestamp.
  if (auto stamped = stamp_registration_metadata(metadata, identification, now, std::nullopt); !stamped) {
    return fail(stamped.error());
  }
  auto updated = conn.execute(kFullBindingUpdate,
                              {target.package.slug, platform_text(target.match.platform), target.package.version,
                               target.match.confidence, target.package.steam_app_id, now, metadata.dump(), existing.id,
                               new_name});
  if (!updated) return fail(std::move(updated.error()));
  return load_registered_game(conn, existing.id);
}

Status rename_game(db::Connection& conn, const records::GameAdapter& package) {
  if (!package.game_name) return {};
  auto renamed = conn.execute(kRenameGames, {*package.game_name, std::string("$.") + std::string(kAutomaticNameKey),
                                             util::now_timestamp(), package.slug});
  if (!renamed) return fail(std::move(renamed.error()));
  return {};
}

Result<GameRecord> register_identified_game(db::Connection& conn, std::string_view directory, std::string_view name,
                                            const nlohmann::json& identity) {
  auto existing = find_game_by_root(conn, directory);
  if (!existing) return fail(std::move(existing.error()));
  nlohmann::json metadata = nlohmann::json::object();
  if (*existing) {
    // The upsert itself would overwrite the name of a bound game without complaint, so the check
    // has to come first. Either column alone is enough to refuse.
    if ((*existing)->adapter_slug || (*existing)->adapter_version) {
      return fail(AppError::invalid(std::string(kIdentityReplacesAdapterText)));
    }
    metadata = nlohmann::json::parse((*existing)->metadata.text);
    if (!metadata.is_object()) return fail(AppError::invalid(std::string(kIdentityMetadataNotObjectText)));
  }
  // The confirmed name counts as the user's own. Without the mark, a later binding does not
  // replace it with the package's game name.
  metadata.erase(std::string(kAutomaticNameKey));
  metadata["onlineIdentity"] = identity;
  const std::string id = *existing ? (*existing)->id : util::new_prefixed_id("game");
  auto inserted = conn.execute(kIdentityUpsert, {id, name, directory, metadata.dump(), util::now_timestamp_offset()});
  if (!inserted) return fail(std::move(inserted.error()));
  return query_game_row(conn, " FROM games WHERE root_path=?1", directory);
}

}  // namespace vlm::games
