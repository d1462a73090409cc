/*
 * Makes, tags and re-checks the stored searches that tie a folder's state to what the web returned
 * for it. A search is sealed by computing a keyed tag over its JSON and appending that tag to its
 * id. Loading runs the other way: the row is read, its JSON parsed, the tag recomputed and
 * compared with the one in the id, and only then is the age judged. The key comes from the
 * credential store, so a row can be verified only with the key that sealed it.
 */
#include "games/identity/evidence.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/util/digest.hpp"
#include "core/util/time.hpp"
#include "web/search/public_query.hpp"

namespace vlm::game_identity {

namespace {

constexpr std::string_view kInvalidSearchIdText = "Invalid search ID";
constexpr std::string_view kBindingMismatchText = "Search evidence binding mismatch";
constexpr std::string_view kInvalidEvidenceIdText = "Invalid evidence ID";
constexpr std::string_view kInvalidTimestampText = "Invalid evidence timestamp";
constexpr std::string_view kTooManyCandidatesText = "Too many candidates";

// Two first uses at once must not each make a key of their own.
std::mutex& key_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<EvidenceKey> load_evidence_key(credentials::SecretBackend& store) {
  // Held across the whole read, generate and save sequence, so a second caller waits and then
  // finds the key the first one stored.
  const std::lock_guard serial(key_mutex());
  auto stored = store.load_secret_value(kEvidenceKeySecretName);
  if (!stored) return fail(std::move(stored.error()));
  EvidenceKey key{};
  if (*stored) {
    auto bytes = util::hex_decode(**stored);
    // The length is checked before the copy because the target array holds exactly 32 bytes; text
    // that is not hex or has another length falls through to a new key.
    if (bytes && bytes->size() == key.size()) {
      std::copy(bytes->begin(), bytes->end(), key.begin());
      return key;
    }
  }
  // No key yet (or an unreadable one, which no stored tag can then be checked against anyway).
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(AppError::other("random source unavailable"));
  }
  // The key is handed out only once it is saved. Evidence sealed with an unsaved key could not be
  // verified by a later load.
  if (auto saved = store.store_secret(kEvidenceKeySecretName, util::hex_encode(std::span<const std::uint8_t>(key)));
      !saved) {
    return fail(saved.error());
  }
  return key;
}

// The record is taken by value, so setting the id here leaves the caller's copy alone. The tag
// cannot cover the final id, which contains the tag itself, so both sealing and checking hash the
// record under its base id.
std::string evidence_tag(const EvidenceKey& key, GameIdentitySearch record, std::string_view base_id) {
  record.id = base_id;
  const std::string text = json::write(record);
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, which `length`
  // reports, giving 64 hex digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac.data(), &length);
  return util::hex_encode(std::span<const std::uint8_t>(mac.data(), length));
}

void seal_identity_search(const EvidenceKey& key, GameIdentitySearch& record, std::string_view base_id) {
  const std::string tag = evidence_tag(key, record, base_id);
  record.id = std::string(base_id) + "_" + tag;
}

Status check_identity_evidence(std::string_view evidence, std::string_view query) {
  // The query is measured in its escaped JSON form, quotes included: the query abc counts as 5
  // bytes, so 32773 bytes of evidence are allowed.
  const std::size_t allowed = nlohmann::json(std::string(query)).dump().size() + kEvidenceAllowanceBytes;
  if (evidence.size() > allowed) return fail(AppError::invalid(std::string(kOversizedEvidenceText)));
  return {};
}

Result<GameIdentitySearch> load_identity_search(db::Connection& conn, const EvidenceKey& key, std::string_view search_id) {
  if (search_id.size() > kMaxSearchIdBytes) return fail(AppError::invalid(std::string(kInvalidSearchIdText)));
  struct Row {
    std::string root_path, fingerprint, query, evidence, created_at;
  };
  auto row = conn.query_optional(
      "SELECT root_path,fingerprint,query,evidence_json,created_at FROM game_identity_searches WHERE id=?1 AND "
      "invalidated=0",
      {search_id}, [](const db::Row& r) -> Result<Row> {
        Row out;
        // The index follows the column order of the SELECT, so the two must change together.
        for (int i = 0; i < 5; ++i) {
          auto text = r.get<std::string>(i);
          if (!text) return fail(std::move(text.error()));
          (i == 0   ? out.root_path
           : i == 1 ? out.fingerprint
           : i == 2 ? out.query
           : i == 3 ? out.evidence
                    : out.created_at) = std::move(*text);
        }
        return out;
      });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(AppError::invalid(std::string(kEvidenceMissingText)));
  const Row& stored = **row;
  if (auto query = web_search::validate_public_search_query(stored.query, kMaxCandidates); !query) {
    return fail(std::move(query.error()));
  }
  // The size limit comes before parsing, so oversized text never reaches the JSON reader.
  if (auto size = check_identity_evidence(stored.evidence, stored.query); !size) return fail(size.error());
  auto record = json::read_record<GameIdentitySearch>(stored.evidence);
  if (!record) return fail(std::move(record.error()));
  // The tag covers the JSON only, while lookups and retirement go by the row's columns. Comparing
  // the two keeps a valid record from being used under another id, folder or query.
  if (record->id != search_id || record->root_path != stored.root_path || record->fingerprint != stored.fingerprint ||
      record->query != stored.query || record->created_at != stored.created_at) {
    return fail(AppError::invalid(std::string(kBindingMismatchText)));
  }
  // The last underscore is the separator, since the base id may contain underscores and the hex
  // tag cannot.
  const auto split = search_id.rfind('_');
  if (split == std::string_view::npos) return fail(AppError::invalid(std::string(kInvalidEvidenceIdText)));
  const std::string expected = evidence_tag(key, *record, search_id.substr(0, split));
  const std::string_view given = search_id.substr(split + 1);
  // The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides; it takes the same time wherever they differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return fail(AppError::invalid(std::string(kEvidenceModifiedText)));
  }
  const auto created = util::parse_timestamp(record->created_at);
  if (!created) return fail(AppError::invalid(std::string(kInvalidTimestampText)));
  const auto age = util::Clock::now() - *created;
  // A creation time in the future is refused as well. An age of 86399 seconds passes and 86400
  // does not.
  if (age < util::Clock::duration::zero() || age >= std::chrono::seconds(kEvidenceLifetimeSeconds))
    return fail(AppError::invalid(std::string(kEvidenceExpiredText)));
  if (record->candidates.size() > kMaxCandidates) return fail(AppError::invalid(std::string(kTooManyCandidatesText)));
  return std::move(*record);
}

}  // namespace vlm::game_identity
