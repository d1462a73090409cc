/*
 * Holds the rules a publication has to pass before it is sent and the tests that decide whether a
 * platform reply belongs to it. The version to publish is computed from the adapter's version and
 * the platform's, and the preview check recomputes it instead of trusting the stored value.
 * Replies go through a range and format check first, then a comparison with the preview, then a
 * tag comparison. Conflicts come from other stored publications of the same slug, each judged on
 * its own until one refuses.
 */
#include "model/manager_publication/checks.hpp"

#include <algorithm>

#include "core/json/record.hpp"
#include "core/util/text_checks.hpp"
#include "core/util/unicode_text.hpp"
#include "core/util/utf8.hpp"
#include "games/adapters/validate.hpp"
#include "model/texts/model_texts.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

using records::PublicationState;

// Pending and unknown rows come back whatever their version. Completed rows all come back when ?3
// is null; with a plug-in id there, only those of the version being published do. The column order
// is the one read_conflict_row reads by position.
constexpr std::string_view kConflictRowsSql =
    "SELECT state,version,target_plugin_id,json_extract(preview_json,'$.snapshot.credentialBinding'),"
    "json_extract(remote_json,'$.id') FROM manager_publications "
    "WHERE slug=?1 AND id<>?2 AND (state IN ('pending','unknown') "
    "OR (state='completed' AND (?3 IS NULL OR version=?4)))";

bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_version(std::string_view version) { return static_cast<bool>(adapters::validate_adapter_version(version)); }

// Strictly higher: equal versions give false.
bool version_above(std::string_view a, std::string_view b) {
  return download_tasks::compare_versions(a, b) == std::strong_ordering::greater;
}

std::size_t total_bytes(std::span<const std::string> items) {
  std::size_t total = 0;
  for (const auto& item : items) total += item.size();
  return total;
}

// Adds one to a decimal digit string: a trailing 9 carries, all nines gain a leading 1.
std::string increment_digits(std::string digits) {
  // Working on text keeps a long component from overflowing an integer: "199" becomes "200" and
  // "99" becomes "100". The index is compared before it is decremented, so the unsigned counter
  // stops cleanly after position 0.
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and text without a dot gives one part.
std::vector<std::string> split_dots(std::string_view core) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = core.find('.', start);
    parts.emplace_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string join_dots(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += parts[i];
  }
  return out;
}

struct ConflictRow {
  std::string state;
  std::string version;
  std::optional<std::int64_t> target_plugin_id;
  // Empty when the stored preview holds no credential binding at that JSON path.
  std::optional<std::string> binding;
  std::optional<std::int64_t> remote_id;
};

Result<ConflictRow> read_conflict_row(const db::Row& row) {
  auto state = row.get<std::string>(0);
  auto version = row.get<std::string>(1);
  auto target = row.get<std::optional<std::int64_t>>(2);
  auto binding = row.get<std::optional<std::string>>(3);
  auto remote = row.get<std::optional<std::int64_t>>(4);
  if (!state) return fail(std::move(state.error()));
  if (!version) return fail(std::move(version.error()));
  if (!target) return fail(std::move(target.error()));
  if (!binding) return fail(std::move(binding.error()));
  if (!remote) return fail(std::move(remote.error()));
  return ConflictRow{std::move(*state), std::move(*version), *target, std::move(*binding), *remote};
}

// The outcome for one other row of the slug: nothing when it is passed over.
Status judge_conflict_row(const ConflictRow& row, const records::PublicationRecord& record,
                          const std::optional<records::PublishedPlugin>& own) {
  // The id from the stored platform reply outranks the one the publication aimed at, which serves
  // only while no reply id is stored.
  const std::optional<std::int64_t> row_plugin = row.remote_id ? row.remote_id : row.target_plugin_id;
  const bool belongs_to_own = own && row_plugin && *row_plugin == own->id;
  if (const auto& snapshot = record.preview.snapshot) {
    // These two exits apply only when the new record has a snapshot. Unless the row belongs to our
    // own plug-in, a completed row without a binding is passed over, and so is a row in any state
    // with a different binding.
    if (!row.binding && !belongs_to_own && row.state == "completed") return {};
    if (row.binding && !belongs_to_own && *row.binding != snapshot->credential_binding) return {};
  }
  if (row.state == "pending") return fail(AppError::conflict(std::string(kPublishingNowText)));
  if (row.state == "unknown") {
    // The platform already holds a version at least as high as the row's, and this one is higher.
    const bool settled_by_platform = own && row.binding && (!row.target_plugin_id || *row.target_plugin_id == own->id) &&
                                     valid_version(row.version) && !version_above(row.version, own->version) &&
                                     version_above(record.preview.version, own->version);
    // With 1.2.0 on the platform, an unknown row for 1.2.0 no longer blocks publishing 1.3.0. It
    // still blocks 1.2.0 itself, and an unknown row for 1.4.0 blocks both.
    if (settled_by_platform) return {};
    return fail(AppError::conflict(std::string(kUnconfirmedPublicationText)));
  }
  // Without a known platform plug-in, a completed row always refuses. With one, only a row that
  // has no reply id or names that same plug-in does; a different id is passed over.
  if (row.state == "completed") {
    if (!own) return fail(AppError::conflict(std::string(kAlreadyRecordedText)));
    if (!row.remote_id || *row.remote_id == own->id) return fail(AppError::conflict(std::string(kVersionPublishedText)));
    return {};
  }
  // The query selects only the three states handled above, so this refuses any state added there
  // without a branch here.
  return fail(publication_changed_error());
}

}  // namespace

// An empty list gives an empty set, which still counts as valid; only nullopt means refused.
// Duplicates are found by exact text, so two spellings of one tag pass here.
std::optional<std::set<std::string>> validate_string_list(std::span<const std::string> items) {
  if (items.size() > kMaxTagListItems) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : items) {
    if (item.empty() || item.size() > kMaxTagBytes || !util::is_valid_utf8(item)) return std::nullopt;
    if (util::contains_control_character(item)) return std::nullopt;
    if (util::trim_white_space(item).size() != item.size()) return std::nullopt;
    if (!out.insert(item).second) return std::nullopt;
  }
  return out;
}

bool valid_tag_list(std::span<const std::string> tags) {
  return validate_string_list(tags) && total_bytes(tags) <= kMaxTagsTotalBytes;
}

// Order does not matter and two empty lists are equal, but a list that breaks the rules equals
// nothing, not even itself.
bool same_tag_set(std::span<const std::string> a, std::span<const std::string> b) {
  // Two lists that pass the list rules are the same when their tags give the same keys, so that
  // "Quality of Life" and "quality-of-life" are one tag.
  if (!validate_string_list(a) || !validate_string_list(b)) return false;
  return agent::tag_key_set(a) == agent::tag_key_set(b);
}

// Keeps the adapter's version when it is above the platform's or the platform has none; otherwise
// derives the next one from the platform's. Adapter 1.2.0 against remote 1.2.3 gives 1.2.4.
Result<std::string> check_remote_publication_version(std::string_view adapter_version,
                                                     const std::optional<std::string>& remote_version) {
  if (auto ok = adapters::validate_adapter_version(adapter_version); !ok) return fail(std::move(ok.error()));
  if (!remote_version) return std::string(adapter_version);
  if (auto ok = adapters::validate_adapter_version(*remote_version); !ok) return fail(std::move(ok.error()));
  if (version_above(adapter_version, *remote_version)) return std::string(adapter_version);

  const auto parts = download_tasks::split_version(*remote_version);
  // A release ranks above its own pre-release, so remote 2.0.0-beta gives 2.0.0 without any
  // increment.
  if (parts.pre_release) return std::string(parts.core);
  std::vector<std::string> components = split_dots(parts.core);
  // Starts at the last component and moves left only when the validator refuses the candidate.
  // Nothing carries at ten: 1.2.9 gives 1.2.10, and only if that were refused would the last part
  // become 0 and 1.3.0 be tried.
  for (std::size_t i = components.size(); i-- > 0;) {
    components[i] = increment_digits(components[i]);
    std::string candidate = join_dots(components);
    if (valid_version(candidate)) return candidate;
    components[i] = "0";
  }
  return fail(AppError::invalid(std::string(kVersionTooLongText)));
}

AppError publication_changed_error() { return AppError::conflict(std::string(kPublicationChangedText)); }
AppError unverifiable_manager_response_error() { return AppError::other(std::string(kUnverifiableReplyText)); }

// Ids of zero or below are refused; the name and reason are limited in bytes, not characters, and
// may be empty.
bool check_published_plugin(const records::PublishedPlugin& plugin) {
  const auto in_range = [](std::int64_t id) { return id >= 1 && id <= kMaxPlatformId; };
  return in_range(plugin.id) && in_range(plugin.release_id) && adapters::validate_adapter_slug(plugin.slug) &&
         valid_version(plugin.version) && valid_tag_list(plugin.tags) && plugin.name.size() <= kMaxPluginNameBytes &&
         plugin.reason.size() <= kMaxPluginReasonBytes;
}

bool manager_publication_inputs_match(const records::PublishedPlugin& plugin,
                                      const records::ManagerPublicationPreview& preview) {
  if (!check_published_plugin(plugin)) return false;
  if (plugin.slug != preview.slug || plugin.version != preview.version) return false;
  if (const auto* release = std::get_if<records::ReleaseTarget>(&preview.target)) {
    if (plugin.id != release->plugin_id) return false;
  }
  // The reply may hold fewer tags than were sent, since different spellings can count as one tag,
  // but never more, and never none when some were sent. For three sent, one to three pass.
  if (plugin.tags.size() > preview.tags.size() || plugin.tags.empty() != preview.tags.empty()) return false;
  if (preview.listing && plugin.name != preview.listing->title) return false;
  // A reply that still carries the release id noted in the snapshot describes the earlier release,
  // not this publication.
  if (preview.snapshot && preview.snapshot->remote_release_id && plugin.release_id == *preview.snapshot->remote_release_id) {
    return false;
  }
  return true;
}

// Adds the tag comparison to the input match, which looks only at how many tags there are.
bool remote_matches_manager_publication(const records::PublishedPlugin& plugin, const records::PublicationRecord& record) {
  return manager_publication_inputs_match(plugin, record.preview) && same_tag_set(plugin.tags, record.preview.tags);
}

Status check_manager_publication_version(const records::PublicationSnapshot& snapshot,
                                         const records::ManagerPublicationPreview& preview) {
  const auto changed = [] { return fail(publication_changed_error()); };
  if (!preview.listing || !preview.original_version) return changed();
  // A floor is accepted only with a platform version strictly below it. As that version is tied to
  // a release target further down, a floor never passes for any other target.
  if (snapshot.historical_version_floor) {
    if (!preview.remote_version) return changed();
    if (auto ok = adapters::validate_adapter_version(*preview.remote_version); !ok) return fail(std::move(ok.error()));
    if (auto ok = adapters::validate_adapter_version(*snapshot.historical_version_floor); !ok) {
      return fail(std::move(ok.error()));
    }
    if (!version_above(*snapshot.historical_version_floor, *preview.remote_version)) return changed();
  }
  // Compared as plain lists, so order and spelling count here, unlike in same_tag_set.
  if (preview.tags != preview.listing->tags) return changed();
  const bool release = std::holds_alternative<records::ReleaseTarget>(preview.target);
  // A release target needs both the platform's version and its release id; any other target must
  // have neither.
  if (preview.remote_version.has_value() != release) return changed();
  if (snapshot.remote_release_id.has_value() != release) return changed();
  if (snapshot.remote_release_id && (*snapshot.remote_release_id < 1 || *snapshot.remote_release_id > kMaxPlatformId)) {
    return changed();
  }
  if (!is_lower_hex64(snapshot.credential_binding) || !is_lower_hex64(snapshot.source_sha256[0]) ||
      !is_lower_hex64(snapshot.source_sha256[1])) {
    return changed();
  }
  // The floor replaces the platform's version as the base. With original 1.4.0, remote 1.3.0 and
  // floor 1.5.0, the expected version is 1.5.1, so a preview holding 1.4.0 is refused.
  const std::optional<std::string>& remote = snapshot.historical_version_floor ? snapshot.historical_version_floor
                                                                               : preview.remote_version;
  auto expected = check_remote_publication_version(*preview.original_version, remote);
  if (!expected) return fail(std::move(expected.error()));
  if (*expected != preview.version) return changed();
  return {};
}

Status check_manager_publication_conflicts(db::Connection& conn, const records::PublicationRecord& record,
                                           const std::optional<records::PublishedPlugin>& own) {
  // Left at its default for a target that is not a release, the case the query's ?3 IS NULL test
  // is for.
  db::Value target;
  if (const auto* release = std::get_if<records::ReleaseTarget>(&record.preview.target)) target = release->plugin_id;
  auto rows = conn.query_all(kConflictRowsSql, {record.preview.slug, record.id, target, record.preview.version},
                             read_conflict_row);
  if (!rows) return fail(std::move(rows.error()));
  // The first refusal is returned as it is. The record's own row cannot cause one, because the
  // query excludes its id.
  for (const auto& row : *rows) {
    if (auto ok = judge_conflict_row(row, record, own); !ok) return ok;
  }
  return {};
}

}  // namespace vlm::manager_publication
