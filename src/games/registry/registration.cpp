/*
 * Turns a folder and a wish for an adapter into a stored game row. Each road validates the root,
 * lists the enabled adapters and matches the disk markers, then hands the result to
 * register_scanned_game, which decides binding, name and metadata without writing.
 * insert_game_record stores the prepared record, unless it is marked unchanged. Decision and write
 * must share one transaction, because the record is built from the row that find_game_by_root saw.
 */
#include "games/registry/registration.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/time.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/uuid.hpp"
#include "games/adapters/validate.hpp"
#include "games/registry/adapter_match.hpp"
#include "games/registry/game_root.hpp"
#include "games/registry/identify.hpp"
#include "storage/location/file_transaction_lock.hpp"

namespace vlm::games {

namespace {

using Kind = AdapterSelection::Kind;

// The placeholders follow the argument order in insert_game_record, so a new column must be added
// in both places. The cover path and the two mod counts are not written here.
constexpr std::string_view kInsertGame =
    "INSERT INTO games (id,name,slug,root_path,platform,adapter_slug,adapter_version,confidence,steam_app_id,"
    "last_scanned_at,metadata_json,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
// The id, created_at, cover path and mod counts are left out on purpose of this list: an existing
// row keeps them when its folder is registered again. The leading space separates the clause from
// the INSERT text.
constexpr std::string_view kUpsertTail =
    " ON CONFLICT(root_path) DO UPDATE SET name=excluded.name,slug=excluded.slug,platform=excluded.platform,"
    "adapter_slug=excluded.adapter_slug,adapter_version=excluded.adapter_version,confidence=excluded.confidence,"
    "steam_app_id=excluded.steam_app_id,last_scanned_at=excluded.last_scanned_at,"
    "metadata_json=excluded.metadata_json,updated_at=excluded.updated_at";

// An empty result means no adapter is bound by this request. For Cloud a slug can come back
// together with a failed `refusal`, so the caller must test `refusal` before using the slug.
std::optional<std::string> choose_slug(const AdapterSelection& selection, const GameCandidate& identification,
                                       Status& refusal) {
  const auto& suggested = identification.suggested_adapter_slug;
  switch (selection.kind) {
    case Kind::Automatic: return suggested;
    case Kind::Explicit: return selection.slug;
    case Kind::Discovery:
      // A discovery choice counts only while the fresh identification still suggests the same
      // package; otherwise the folder is registered without it instead of being refused.
      if (selection.slug && suggested == selection.slug) return selection.slug;
      return std::nullopt;
    case Kind::Cloud:
      if (!suggested || suggested != selection.slug) refusal = fail(AppError::conflict(std::string(kCloudNotUniqueText)));
      return selection.slug;
  }
  return std::nullopt;
}

// The last component of the folder, or the whole text when it has none.
std::string directory_display_name(std::string_view directory) {
  const auto last = final_component(directory);
  return last.empty() || last == "/" ? std::string(directory) : std::string(last);
}

}  // namespace

// Without an automatic name, an "automaticName" already in the document stays as it was; the other
// two keys are overwritten each time.
Status stamp_registration_metadata(nlohmann::json& metadata, const nlohmann::json& identification, std::string_view at,
                                   const std::optional<std::string>& automatic_name) {
  if (!metadata.is_object()) return fail(AppError::invalid(std::string(kMetadataNotObjectText)));
  metadata["registration"] = {{"kind", "explicit"}, {"at", at}};
  metadata["lastIdentification"] = identification;
  if (automatic_name) metadata[std::string(kAutomaticNameKey)] = *automatic_name;
  return {};
}

// Works in order: choose the slug, prove it by an enabled package and a matched marker, look up
// the existing row, then settle binding, name and metadata. A refusal at any step leaves the
// database as it was.
Result<PreparedGame> register_scanned_game(db::Connection& conn, std::string_view directory,
                                           std::span<const records::GameAdapter> adapters,
                                           const GameCandidate& identification, const AdapterSelection& selection,
                                           const std::optional<std::string>& caller_id) {
  Status refusal;
  const std::optional<std::string> slug = choose_slug(selection, identification, refusal);
  if (!refusal) return fail(refusal.error());

  const records::GameAdapter* package = nullptr;
  const AdapterMatch* match = nullptr;
  if (slug) {
    if (auto valid = adapters::validate_adapter_slug(*slug); !valid) return fail(valid.error());
    const auto found = std::ranges::find(adapters, *slug, &records::GameAdapter::slug);
    if (found == adapters.end()) return fail(AppError::not_found(std::string(kAdapterNotEnabledPrefix) + *slug));
    package = &*found;
    // Even an explicitly chosen package needs at least one marker found on disk; a match entry
    // with an empty marker list does not count.
    const auto matched = std::ranges::find_if(
        identification.matches, [&](const AdapterMatch& m) { return m.slug == *slug && !m.matched_markers.empty(); });
    if (matched == identification.matches.end()) return fail(AppError::invalid(std::string(kNoMatchedMarkerText)));
    match = &*matched;
  }

  auto text = directory_name_to_utf8(directory);
  if (!text) return fail(std::move(text.error()));
  const std::string now = util::now_timestamp_offset();

  auto existing = find_game_by_root(conn, *text);
  if (!existing) return fail(std::move(existing.error()));
  const std::optional<GameRecord>& found = *existing;

  // A caller that brings its own id expects a new game, and an existing row would keep its old id
  // instead.
  if (caller_id && found) return fail(AppError::conflict(std::string(kAlreadyRegisteredText)));
  if (selection.kind == Kind::Cloud && found) {
    // Cloud never rebinds an existing game. The same slug and version return the stored row
    // untouched, without even a new scan time; a different slug or version, or no binding at all,
    // is a conflict.
    if (found->adapter_slug == slug && match != nullptr && found->adapter_version == match->version) {
      return PreparedGame{*found, true};
    }
    return fail(AppError::conflict(std::string(kCloudOtherBindingText)));
  }

  GameRecord game;
  // Automatic and Discovery do not replace a binding that exists: a game bound to package A stays
  // on A, with its version and confidence, even if the markers now suggest B. Explicit does
  // replace it, and so does any kind when the row has no adapter yet.
  const bool keep_binding = found && (selection.kind == Kind::Automatic || selection.kind == Kind::Discovery) &&
                            found->adapter_slug;
  if (keep_binding) {
    game.slug = found->slug;
    game.adapter_slug = found->adapter_slug;
    game.adapter_version = found->adapter_version;
    game.platform = found->platform;
    game.confidence = found->confidence;
    game.steam_app_id = found->steam_app_id;
  } else {
    // An unbound game carries the slug "unknown" while adapter_slug stays empty, so adapter_slug
    // is the field that tells whether a package is bound.
    game.slug = package != nullptr ? package->slug : "unknown";
    if (package != nullptr) {
      game.adapter_slug = package->slug;
      game.adapter_version = package->version;
      game.steam_app_id = package->steam_app_id;
    }
    game.platform = match != nullptr ? std::string(platform_text(match->platform)) : "unknown";
    game.confidence = match != nullptr ? match->confidence : 0;
  }

  std::optional<std::string> automatic_name;
  nlohmann::json metadata = nlohmann::json::object();
  if (!found) {
    // The package's game name comes first. Failing that, Cloud takes the caller's fallback name
    // and the other kinds the package's own name; with no package, "/games/foo" is named "foo".
    if (selection.kind == Kind::Cloud) {
      automatic_name = package != nullptr && package->game_name ? *package->game_name : selection.fallback_name;
    } else if (package != nullptr) {
      automatic_name = package->game_name ? *package->game_name : package->name;
    } else {
      automatic_name = directory_display_name(*text);
    }
    game.name = *automatic_name;
  } else {
    // parse throws on malformed text, so this relies on the rule that a GameRecord holds checked
    // JSON. Starting from the stored document keeps its other keys.
    metadata = nlohmann::json::parse(found->metadata.text);
    game.name = found->name;
    if (!keep_binding && package != nullptr && package->game_name) {
      const auto it = metadata.is_object() ? metadata.find(kAutomaticNameKey) : metadata.end();
      // A game is renamed only while it still bears the name given automatically. With
      // "automaticName" and name both "Foo", a package naming it "Foo 2" renames it; if the user
      // had changed the name to "Mine", it stays "Mine".
      if (it != metadata.end() && it->is_string() && it->get<std::string>() == found->name) {
        automatic_name = *package->game_name;
        game.name = *automatic_name;
      }
    }
  }

  game.id = found ? found->id : caller_id ? *caller_id : util::new_prefixed_id("game");
  // This is also where stored metadata that is valid JSON but not an object, such as an array, is
  // refused.
  if (auto stamped = stamp_registration_metadata(metadata, json::to_value(identification), now, automatic_name); !stamped) {
    return fail(stamped.error());
  }
  game.metadata.text = metadata.dump();
  game.root_path = *text;
  game.cover_path = found ? found->cover_path : std::nullopt;
  game.last_scanned_at = now;
  game.created_at = found ? found->created_at : now;
  game.updated_at = now;
  // Not stored by insert_game_record; carried over so that the prepared record agrees with the
  // existing row.
  game.installed_mod_count = found ? found->installed_mod_count : 0;
  game.enabled_mod_count = found ? found->enabled_mod_count : 0;
  return PreparedGame{std::move(game), false};
}

Result<GameRecord> insert_game_record(db::Connection& conn, const GameRecord& game, bool upsert) {
  std::string sql(kInsertGame);
  if (upsert) sql += kUpsertTail;
  auto inserted = conn.execute(sql, {game.id, game.name, game.slug, game.root_path, game.platform, game.adapter_slug,
                                     game.adapter_version, game.confidence, game.steam_app_id, game.last_scanned_at,
                                     game.metadata.text, game.created_at, game.updated_at});
  if (!inserted) return fail(std::move(inserted.error()));
  // Read back rather than returning `game`, because after a conflict the row keeps its own id,
  // creation time, cover path and counts. The lookup goes by root_path, the key on which the
  // upsert conflicts.
  return query_game_row(conn, " FROM games WHERE root_path=?1", game.root_path);
}

Result<GameRecord> register_game_root(const db::ManagerDb& db, std::string_view directory, const AdapterSelection& selection,
                                      std::span<const records::DiscoverySource> launcher_sources) {
  auto root = validate_game_root(directory);
  if (!root) return fail(std::move(root.error()));
  // For a canonical absolute path the parent is empty only for "/" itself.
  if (parent_path(*root).empty()) return fail(AppError::invalid(std::string(kFilesystemRootText)));
  auto adapters = [&] {
    auto locked = db.lock();
    return list_enabled_adapters(locked.conn());
  }();
  if (!adapters) return fail(std::move(adapters.error()));
  // The user's own choice comes first, followed by the launcher records in the order given.
  std::vector<records::DiscoverySource> sources{records::DiscoverySource{.kind = records::DiscoveryKind::User}};
  sources.insert(sources.end(), launcher_sources.begin(), launcher_sources.end());
  auto identification = choose_adapter_match(*root, *adapters, sources);
  if (!identification) return fail(std::move(identification.error()));
  // Immediate mode takes the write lock at the start, so no other connection can register the
  // folder between the lookup in register_scanned_game and the upsert.
  return db.transaction(
      [&](db::Connection& conn) -> Result<GameRecord> {
        auto prepared = register_scanned_game(conn, *root, *adapters, *identification, selection, std::nullopt);
        if (!prepared) return fail(std::move(prepared.error()));
        if (prepared->unchanged) return std::move(prepared->record);
        return insert_game_record(conn, prepared->record, true);
      },
      db::Transaction::Mode::Immediate);
}

Result<GameRecord> revalidate_game_directory(const records::CatalogGameRegistration& registration, db::Connection& conn,
                                             const storage_location::ManagedRoots& roots, std::string_view slug) {
  auto root = validate_game_root(registration.root);
  if (!root) return fail(std::move(root.error()));
  // The canonical path is compared with the one recorded earlier: if the folder has since been
  // replaced by a link to another place, the two differ and the registration stops.
  if (!paths::path_components_equal(std::filesystem::path(*root), std::filesystem::path(registration.root)) ||
      storage_location::overlaps_manager_data(roots, *root) || parent_path(*root).empty()) {
    return fail(AppError::conflict(std::string(kGameRootChangedText)));
  }
  // Read on the caller's connection, so a package stored earlier in the same open transaction is
  // already visible.
  auto adapters = list_enabled_adapters(conn);
  if (!adapters) return fail(std::move(adapters.error()));
  const records::DiscoverySource user_source{.kind = records::DiscoveryKind::User};
  auto identification = choose_adapter_match(*root, *adapters, std::span(&user_source, 1));
  if (!identification) return fail(std::move(identification.error()));
  // Cloud makes register_scanned_game demand that the markers suggest exactly this slug, and keeps
  // it from changing the adapter of a game that is already registered.
  const AdapterSelection selection{.kind = Kind::Cloud, .slug = std::string(slug), .fallback_name = registration.name};
  auto prepared = register_scanned_game(conn, *root, *adapters, *identification, selection, std::nullopt);
  if (!prepared) return fail(std::move(prepared.error()));
  if (prepared->unchanged) return std::move(prepared->record);
  return insert_game_record(conn, prepared->record, true);
}

Result<std::string> canonical_game_dir_outside_data(const storage_location::ManagedRoots& roots,
                                                    std::string_view directory) {
  // A relative path would be resolved against whatever folder the program happens to run in,
  // which the user never chose; only an absolute folder is taken.
  if (!directory.starts_with('/')) return fail(AppError::invalid(std::string(kNotAbsoluteRootText)));
  auto canonical = canonicalize(directory);
  if (!canonical) return canonical;
  // Tested on the resolved path, so a link that leads into the manager's data is caught as well.
  if (storage_location::overlaps_manager_data(roots, *canonical)) {
    return fail(AppError::denied(std::string(kOverlapsManagerDataText)));
  }
  return canonical;
}

Result<NewGameRoot> check_new_game_root(const storage_location::ManagedRoots& roots, std::string_view directory,
                                        std::optional<std::string_view> name) {
  auto canonical = validate_game_root(directory);
  if (!canonical) return fail(std::move(canonical.error()));
  if (parent_path(*canonical).empty() || storage_location::overlaps_manager_data(roots, *canonical)) {
    return fail(AppError::denied(std::string(kNewRootRefusedText)));
  }
  // The folder name stands in only when no name was given; a given name of blanks is trimmed to
  // nothing and refused below. The copy into `chosen` matters because the fallback is a view into
  // `canonical`, which is moved out at the end.
  std::string chosen(util::trim_white_space(name.value_or(final_component(*canonical))));
  if (chosen.empty() || util::contains_control_character(chosen)) {
    return fail(AppError::invalid(std::string(kNewGameNameInvalidText)));
  }
  return NewGameRoot{std::move(*canonical), std::move(chosen)};
}

Result<GameRecord> register_game_locally(const db::ManagerDb& db, const storage_location::ManagedRoots& roots,
                                         const RegisterGameRequest& request) {
  // Taken before the database lock that register_game_root acquires, and held until that call has
  // returned.
  const auto global = storage_location::lock_global_state();
  auto canonical = canonical_game_dir_outside_data(roots, request.directory);
  if (!canonical) return fail(std::move(canonical.error()));
  AdapterSelection selection;
  // from_discovery outranks an adapter slug given alone, so a stale slug from a scan is dropped
  // quietly, whereas an explicit one without markers is an error. With neither, the selection
  // stays Automatic.
  if (request.from_discovery) {
    selection = {.kind = Kind::Discovery, .slug = request.adapter_slug};
  } else if (request.adapter_slug) {
    selection = {.kind = Kind::Explicit, .slug = request.adapter_slug};
  }
  return register_game_root(db, *canonical, selection, request.launcher_sources);
}

}  // namespace vlm::games
