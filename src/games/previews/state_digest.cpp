/*
 * Turns the state behind a preview into a digest, and holds the checks that report a changed state
 * as a conflict. Each value is first written as a piece of JSON text, the pieces are joined into
 * one array, and the SHA-256 of that text is the digest. Since a preview is compared with one
 * rebuilt later, equal state has to give the same bytes each time, so spelling and element order
 * are fixed.
 */
#include "games/previews/state_digest.hpp"

#include <bit>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/safe_fs/file_ops.hpp"
#include "core/util/digest.hpp"
#include "records/file_identity_record.hpp"

namespace vlm::game_previews {

std::string state_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative. Without the
    // cast they would pass the c < 0x20 test and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// An empty text gives a pair of quotes and an absent one kStateNull, so a change from one to the
// other alters the digest.
std::string state_optional_text(const std::optional<std::string>& text) {
  return text ? state_text(*text) : std::string(kStateNull);
}

std::string state_unsigned(std::uint64_t value) { return std::to_string(value); }
std::string state_signed(std::int64_t value) { return std::to_string(value); }

std::string state_identity(const platform::FileIdentity& identity) {
  // The stored form of an identity; an identity read from the disk here has no birth.
  return json::write(records::to_identity_record(identity));
}

std::string state_value(const nlohmann::json& value) { return json::compact_text(value); }

// Joins the elements without escaping them, so each must already be JSON text: "a" in its quotes
// and 1 give ["a",1], and an empty span gives []. The quoting done by state_text keeps a comma
// inside a name from looking like a border between elements.
std::string game_state_text(std::span<const std::string> elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

std::string game_state_digest(std::span<const std::string> elements) {
  return util::hex_encode(util::sha256(game_state_text(elements)));
}

namespace {

// The value of one member of a stored metadata document; null when the key is absent.
std::string metadata_member(const nlohmann::json& metadata, std::string_view key) {
  // Also covers the discarded value that a failed parse leaves behind, because that is not an
  // object either.
  if (!metadata.is_object()) return std::string(kStateNull);
  const auto it = metadata.find(key);
  return it == metadata.end() ? std::string(kStateNull) : state_value(*it);
}

}  // namespace

// Covers more than the preview shows: the folder's identity, the slug, the confidence and the full
// adapter are in here too, so a change in one of them is caught by comparing state_sha256. As an
// example of the confidence bits, 0.5 is written as 4602678819172646912.
std::string registration_state_digest(const games::GameRecord& record, std::string_view requested_directory,
                                      const platform::FileIdentity& identity,
                                      const std::optional<records::GameAdapter>& adapter) {
  // Parsing with exceptions turned off: metadata that does not parse gives kStateNull for both
  // members and does not throw.
  const nlohmann::json metadata = nlohmann::json::parse(record.metadata.text, nullptr, false);
  // The confidence is kept as its exact bits, so that no rounding of its decimal form can hide
  // a change.
  const std::string elements[] = {state_text(record.id),
                                  state_text(record.name),
                                  state_text(requested_directory),
                                  state_text(record.root_path),
                                  state_identity(identity),
                                  state_text(record.slug),
                                  state_text(record.platform),
                                  state_unsigned(std::bit_cast<std::uint64_t>(record.confidence)),
                                  state_optional_text(record.steam_app_id),
                                  metadata_member(metadata, "automaticName"),
                                  metadata_member(metadata, "lastIdentification"),
                                  adapter ? json::write(*adapter) : std::string(kStateNull)};
  return game_state_digest(elements);
}

std::string removal_state_digest(std::string_view game_id, const RemovalState& row,
                                 std::span<const RemovalUserRoot> user_roots) {
  // Each root becomes a pair, such as [["a","/x"],["b","/y"]], and no roots give []. The order
  // counts, so the same roots listed differently yield another digest.
  std::string roots = "[";
  for (std::size_t i = 0; i < user_roots.size(); ++i) {
    if (i != 0) roots += ',';
    roots += "[" + state_text(user_roots[i].root_id) + "," + state_text(user_roots[i].path) + "]";
  }
  roots += ']';
  const std::string elements[] = {state_text(game_id),
                                  state_text(row.name),
                                  state_text(row.root_path),
                                  state_text(row.created_at),
                                  state_text(row.slug),
                                  state_text(row.platform),
                                  state_optional_text(row.adapter_slug),
                                  state_optional_text(row.adapter_version),
                                  roots};
  return game_state_digest(elements);
}

Status check_identity_unchanged(const platform::FileIdentity& before, const platform::FileIdentity& after) {
  if (before != after) return fail(AppError::conflict(std::string(kApprovalChangedText)));
  return {};
}

// Compares each field, including the state digest, and answers with the same conflict text as a
// changed identity.
Status check_registration_unchanged(const RegistrationPreview& rebuilt, const RegistrationPreview& approved) {
  if (rebuilt != approved) return fail(AppError::conflict(std::string(kApprovalChangedText)));
  return {};
}

// A lookup can fail, or succeed without finding an identity. The first passes its error on; the
// second becomes a conflict naming the path. Hence the double dereference at the end, through the
// Result and then the optional.
Result<platform::FileIdentity> require_path_identity(std::string_view path) {
  auto identity = safe_fs::stat_path(path);
  if (!identity) return fail(std::move(identity.error()));
  if (!*identity) return fail(AppError::conflict(std::string(kNoPathIdentityPrefix) + std::string(path)));
  return **identity;
}

}  // namespace vlm::game_previews
