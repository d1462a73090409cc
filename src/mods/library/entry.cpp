/*
 * Reads rows of the entry table, chooses and records category directories, and turns stored
 * relative paths back into checked absolute ones. A free-form name passes through
 * sanitize_library_name before it becomes a directory, and ensure_library_category ties that
 * directory to a category key, so later calls with the key return the recorded name. The entry
 * loaders share query_entry and read_entry_row, which depend on kEntryColumns and the added
 * columns keeping their order. resolve_library_layout accepts just the path shape that an import
 * writes, so the two must change together.
 */
#include "mods/library/entry.hpp"

#include <set>

#include "core/json/record.hpp"
#include "core/paths/paths.hpp"
#include "core/safe_fs/dir_listing.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::mod_library {

namespace {

// Digest suffixes grow from 8 to 64 digits in steps of 4, which makes 15 of them; the bare name is
// the sixteenth candidate. 64 is the full hex length of a SHA-256, so the last suffix carries the
// whole digest.
constexpr std::size_t kFirstDigestDigits = 8;
constexpr std::size_t kDigestDigitStep = 4;
constexpr std::size_t kDigestDigits = 64;

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool is_forbidden_name_char(char32_t c) {
  switch (c) {
    case U'/':
    case U'\\':
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'|':
    case U'?':
    case U'*': return true;
    default: return false;
  }
}

void append_utf8(std::string& out, std::string_view text, std::size_t pos, std::size_t len) {
  out.append(text.substr(pos, len));
}

// The names of what the library root holds now, lower-cased; names that are not valid text are
// left out (no candidate could equal them).
Result<std::set<std::string>> names_under_root(const storage_location::ManagedRoots& roots) {
  const std::string root = roots.mods_dir().string();
  // The root's identity is read first and passed to the listing, so a missing root ends in an
  // error here and not in an empty set that would make every name look free.
  auto identity = safe_fs::stat_path(root);
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(AppError::io("library root missing: " + root, "not found"));
  auto listing = safe_fs::open_verified_dir_listing(root, **identity);
  if (!listing) return fail(std::move(listing.error()));
  std::set<std::string> names;
  for (;;) {
    auto next = safe_fs::read_dir_batch(listing->reader);
    if (!next) return fail(std::move(next.error()));
    // No value means the end of the listing. A failed read is kept apart from it above, because a
    // list cut short would hide names that are taken.
    if (!*next) break;
    if (!util::is_valid_utf8((*next)->name)) continue;
    names.insert(util::lower_case_full((*next)->name));
  }
  return names;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// fixed part count in resolve_library_layout relies on that. The parts are views into `text` and
// must not outlive it.
std::vector<std::string_view> split_on_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto cut = text.find('/', start);
    parts.push_back(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

// `rest` starts at the FROM clause and binds `id` as ?1. `extra` both adds columns to the SQL and
// tells read_entry_row how many to read, which keeps the two in step. A missing row is no error:
// *found becomes false and a blank entry is returned, so callers check the result first and then
// `found`.
Result<LibraryEntry> query_entry(db::Connection& conn, std::string_view rest, std::string_view id, int extra, bool* found) {
  std::string sql(kEntryColumns);
  if (extra >= 1) sql += ",game_name_key";
  if (extra >= 2) sql += ",sha512";
  sql += rest;
  auto row = conn.query_optional(sql, {id}, [extra](const db::Row& r) { return read_entry_row(r, extra); });
  if (!row) return fail(std::move(row.error()));
  *found = row->has_value();
  if (!*row) return LibraryEntry{};
  return std::move(**row);
}

}  // namespace

// "Space  GAME" and "space game" both give "space game", so names that differ only in case or
// spacing share one key.
std::string game_name_key(std::string_view name) { return util::lower_case_words(name); }

Result<NormalizedGameName> normalize_game_name(std::string_view name) {
  const auto trimmed = util::trim_white_space(name);
  std::string key = game_name_key(trimmed);
  bool control = false;
  // Steps by the decoded length, so whole characters are tested and not their single bytes. A tab
  // at either end was already trimmed off, while a tab between two words is refused here.
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = 0;
    if (util::is_control_character(util::decode_utf8_at(trimmed, i, len))) control = true;
    i += len;
  }
  if (key.empty() || control) return fail(AppError::invalid(std::string(kGameNameText)));
  return NormalizedGameName{std::string(trimmed), std::move(key)};
}

// The id becomes the tail of the entry's directory name. With no slash, backslash or dot allowed,
// it cannot add a path component or change one.
bool is_valid_library_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxLibraryIdBytes) return false;
  if (id[0] == '_' || id[0] == '-') return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

// The prefixes keep the two kinds of key apart: game id "x" gives "game:x" and name key "x" gives
// "name:x", so they never share a category row.
std::string library_category_key(const std::optional<std::string>& game_id, std::string_view name_key) {
  if (game_id) return "game:" + *game_id;
  return "name:" + std::string(name_key);
}

std::string sanitize_library_name(std::string_view text, std::string_view fallback) {
  const auto trimmed = util::trim_white_space(text);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = 0;
    const char32_t c = util::decode_utf8_at(trimmed, i, len);
    // Control and forbidden characters turn into one dash each, and other white space into a plain
    // space, so "A:B?" becomes "A-B-". The dash test goes first, which makes a tab inside the name
    // a dash and not a space.
    const bool dash = util::is_control_character(c) || is_forbidden_name_char(c);
    const bool space = !dash && c != U' ' && util::is_unicode_white_space(c);
    const std::size_t add = (dash || space) ? 1 : len;
    // The limit counts output bytes and stops before a character that would not fit whole. With 79
    // bytes written, a three-byte character ends the loop at 79 and is not split.
    if (out.size() + add > kMaxLibraryNameBytes) break;
    if (dash) {
      out.push_back('-');
    } else if (space) {
      out.push_back(' ');
    } else {
      append_utf8(out, trimmed, i, len);
    }
    i += len;
  }
  // The ends are stripped after the length cut, since the cut can leave a space or dot at the end.
  // A tilde is stripped only at the front: "~.mod~." becomes "mod~".
  std::size_t start = 0;
  while (start < out.size() && (out[start] == ' ' || out[start] == '.' || out[start] == '~')) ++start;
  std::size_t end = out.size();
  while (end > start && (out[end - 1] == ' ' || out[end - 1] == '.')) --end;
  out = out.substr(start, end - start);
  if (out.empty()) return std::string(fallback);
  const bool one_component = out.find('/') == std::string::npos && out.find('\\') == std::string::npos;
  if (one_component && paths::validate_relative_path_text({}, out)) return out;
  return std::string(fallback) + "-" + out;
}

Result<std::string> ensure_library_category(db::Connection& conn, const storage_location::ManagedRoots& roots,
                                            std::string_view key, std::string_view game_name) {
  // A recorded key returns at once, without a look at the disk, so a category keeps its directory
  // even when the game's name has changed since.
  auto existing = conn.query_optional("SELECT directory FROM mod_library_categories WHERE key=?1", {key},
                                      [](const db::Row& row) { return row.get<std::string>(0); });
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  // A library root that vanished or was swapped for a link is reported as what it is.
  if (auto intact = storage_location::check_dir_not_relinked(roots, roots.mods_dir()); !intact) {
    return fail(std::move(intact.error()));
  }
  auto taken = names_under_root(roots);
  if (!taken) return fail(std::move(taken.error()));
  auto recorded = conn.query_all("SELECT directory FROM mod_library_categories", {},
                                 [](const db::Row& row) { return row.get<std::string>(0); });
  if (!recorded) return fail(std::move(recorded.error()));
  // Recorded directories count as taken even when they are not on disk, so another category cannot
  // claim the name of one that has not been created yet.
  for (const auto& directory : *recorded) taken->insert(util::lower_case_full(directory));

  const std::string base = sanitize_library_name(game_name, kCategoryFallback);
  // The digest is taken from the category key and not from the name, so two games whose names
  // sanitize to the same base get different suffixes, and the same key yields the same candidates
  // on each attempt.
  const std::string digest = util::hex_encode(util::sha256(key));
  std::vector<std::string> candidates{base};
  for (std::size_t n = kFirstDigestDigits; n <= kDigestDigits; n += kDigestDigitStep) {
    candidates.push_back(base + "--" + digest.substr(0, n));
  }
  for (const auto& candidate : candidates) {
    if (taken->contains(util::lower_case_full(candidate))) continue;
    // Asks the file system about this very name as well, because it may hold an entry that the set
    // does not show, such as one made after the listing.
    auto on_disk = safe_fs::stat_path((roots.mods_dir() / candidate).string());
    if (!on_disk) return fail(std::move(on_disk.error()));
    if (*on_disk) continue;
    // Only the row is written; the directory itself is not created here.
    auto inserted = conn.execute("INSERT INTO mod_library_categories(key,directory) VALUES (?1,?2)", {key, candidate});
    if (!inserted) return fail(std::move(inserted.error()));
    return candidate;
  }
  return fail(AppError::conflict(std::string(kNoFreeCategoryText)));
}

// With id "m1" and file "a.zip", the archive must be "Mods/<category>/<name>--m1/archive/a.zip"
// and the payload "Mods/<category>/<name>--m1/payload". The text is compared before any path is
// built, so a row whose id, file name and paths disagree is refused.
Result<LibraryLayout> resolve_library_layout(const storage_location::ManagedRoots& roots, const LibraryEntry& entry) {
  const auto invalid = [] { return fail(AppError::conflict(std::string(kLayoutInvalidText))); };
  if (!sources::check_download_file_name(entry.filename)) return invalid();
  const auto parts = split_on_slash(entry.archive_relative_path);
  if (parts.size() != 5 || parts[0] != kLibraryRootName || parts[3] != "archive" || parts[4] != entry.filename) {
    return invalid();
  }
  // Splitting cuts only at "/", so a backslash would still sit inside a part and could act as a
  // separator where the platform treats it as one.
  if (parts[1].find('\\') != std::string_view::npos || parts[2].find('\\') != std::string_view::npos) return invalid();
  if (!is_valid_library_id(entry.id) || !parts[2].ends_with("--" + entry.id)) return invalid();
  const std::string payload = "Mods/" + std::string(parts[1]) + "/" + std::string(parts[2]) + "/payload";
  if (entry.payload_relative_path != payload) return invalid();

  auto archive = paths::validate_relative_path_text(roots.data_root, entry.archive_relative_path);
  if (!archive) return fail(std::move(archive.error()));
  auto payload_path = paths::validate_relative_path_text(roots.data_root, entry.payload_relative_path);
  if (!payload_path) return fail(std::move(payload_path.error()));
  const auto mods = roots.mods_dir();
  // Last barrier after both paths are built: each must lie under the Mods directory itself, not
  // just under the data root.
  if (!paths::path_starts_with_components_exact(mods, *archive) ||
      !paths::path_starts_with_components_exact(mods, *payload_path)) {
    return fail(AppError::conflict(std::string(kLayoutEscapeText)));
  }
  return LibraryLayout{std::move(*archive), std::move(*payload_path)};
}

// Columns are read by position, so the indexes below must follow kEntryColumns exactly. Index 17
// is game_name_key and 18 is sha512, which is why `extra` 2 implies 1.
Result<LibraryEntry> read_entry_row(const db::Row& row, int extra) {
  LibraryEntry e;
  auto text = [&](int i, std::string& out) -> Status {
    auto v = row.get<std::string>(i);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  auto optional = [&](int i, std::optional<std::string>& out) -> Status {
    auto v = row.get<std::optional<std::string>>(i);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  // The first failed read stops all later ones, and its error is returned at the end. The integer
  // and boolean columns return their error directly.
  Status ok = text(0, e.id);
  if (ok) ok = text(1, e.game_name);
  if (ok) ok = optional(2, e.game_id);
  if (ok) ok = text(3, e.name);
  if (ok) ok = text(4, e.filename);
  if (ok) ok = text(5, e.archive_relative_path);
  if (ok) ok = text(6, e.payload_relative_path);
  if (ok) {
    auto size = row.get<std::int64_t>(7);
    if (!size) return fail(std::move(size.error()));
    e.size = *size;
  }
  if (ok) ok = text(8, e.sha256);
  if (ok) ok = text(9, e.source_id);
  if (ok) ok = optional(10, e.project_id);
  if (ok) ok = optional(11, e.version_id);
  if (ok) ok = text(12, e.version);
  if (ok) ok = text(13, e.created_at);
  if (ok) {
    auto verified = row.get<bool>(14);
    if (!verified) return fail(std::move(verified.error()));
    e.integrity_verified = *verified;
  }
  if (ok) ok = optional(15, e.project_page);
  if (ok) ok = optional(16, e.author_hint);
  if (ok && extra >= 1) ok = text(17, e.game_name_key);
  if (ok && extra >= 2) ok = optional(18, e.sha512);
  if (!ok) return fail(std::move(ok.error()));
  return e;
}

Result<std::optional<LibraryEntry>> load_library_entry(db::Connection& conn, std::string_view id) {
  bool found = false;
  auto entry = query_entry(conn, " FROM mod_library_entries WHERE id=?1", id, 2, &found);
  if (!entry) return fail(std::move(entry.error()));
  if (!found) return std::optional<LibraryEntry>{};
  return std::optional<LibraryEntry>{std::move(*entry)};
}

// The state is part of the WHERE clause, so a pending entry gives the same NotFound as an id that
// does not exist.
Result<LibraryEntry> load_ready_library_entry(db::Connection& conn, std::string_view id) {
  bool found = false;
  auto entry = query_entry(conn, " FROM mod_library_entries WHERE state='ready' AND id=?1", id, 2, &found);
  if (!entry) return fail(std::move(entry.error()));
  if (!found) return fail(AppError::not_found(std::string(kEntryNotFoundPrefix) + std::string(id)));
  return entry;
}

// sha512 stays empty in the result even when the row has one, so do not read its absence as "no
// SHA-512 recorded".
Result<std::optional<LibraryEntry>> load_library_entry_binding(db::Connection& conn, std::string_view id) {
  bool found = false;
  auto entry = query_entry(conn, " FROM mod_library_entries WHERE id=?1", id, 1, &found);
  if (!entry) return fail(std::move(entry.error()));
  if (!found) return std::optional<LibraryEntry>{};
  return std::optional<LibraryEntry>{std::move(*entry)};
}

Result<std::optional<std::string>> find_ready_entry_by_archive_path(db::Connection& conn, std::string_view relative) {
  return conn.query_optional("SELECT id FROM mod_library_entries WHERE archive_relative_path=?1 AND state='ready'",
                             {relative}, [](const db::Row& row) { return row.get<std::string>(0); });
}

// An entry bound to another game is left out even if its name key matches, because the key is
// tried only where game_id is NULL. The id breaks ties between equal creation times and keeps the
// order stable. game_name_key and sha512 are not read and stay empty.
Result<std::vector<LibraryEntry>> query_library_entries_for_game(db::Connection& conn, std::string_view game_id,
                                                                 std::string_view name_key) {
  std::string sql(kEntryColumns);
  sql +=
      " FROM mod_library_entries WHERE state='ready' AND NOT EXISTS (SELECT 1 FROM removed_mod_items h WHERE "
      "h.game_id=?1 AND h.kind='archive' AND h.item_id=mod_library_entries.id) AND (game_id=?1 OR (game_id IS NULL "
      "AND game_name_key=?2)) ORDER BY created_at DESC,id";
  return conn.query_all(sql, {game_id, name_key}, [](const db::Row& row) { return read_entry_row(row, 0); });
}

// The members come from the Record in the header, which leaves out game_name_key and sha512, so
// entries from any of the readers serialize alike.
std::string library_entry_json(const LibraryEntry& entry) { return json::write(entry); }
std::string library_entries_json(const std::vector<LibraryEntry>& entries) { return json::write(entries); }

}  // namespace vlm::mod_library
