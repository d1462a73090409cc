// Stored identity searches as evidence: the keyed integrity tag that makes up the second half of a
// search id, the key behind it (32 random bytes kept in the credential store, made on first use),
// and the loader that re-checks a stored search every time it is read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "games/identity/identity_records.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/connection.hpp"

namespace vlm::game_identity {

inline constexpr std::string_view kEvidenceKeySecretName = "game_identity_evidence_key";
inline constexpr std::size_t kMaxSearchIdBytes = 128;
inline constexpr std::size_t kMaxCandidates = 5;
inline constexpr std::size_t kEvidenceAllowanceBytes = 32768;
inline constexpr std::int64_t kEvidenceLifetimeSeconds = 86400;

inline constexpr std::string_view kEvidenceMissingText = "搜索证据不存在或已被替换，请重新搜索";
inline constexpr std::string_view kEvidenceModifiedText = "Search evidence was modified";
inline constexpr std::string_view kEvidenceExpiredText = "搜索证据已过期，请重新搜索";
inline constexpr std::string_view kOversizedEvidenceText = "Oversized evidence";

using EvidenceKey = std::array<std::uint8_t, 32>;

// The key of the integrity tags; made and stored on first use. Read it before taking the database
// lock (the store has its own).
Result<EvidenceKey> load_evidence_key(credentials::SecretBackend& store);

// The 64 hexadecimal digits of HMAC-SHA-256 over the record's compact JSON with "id" set to
// `base_id`.
std::string evidence_tag(const EvidenceKey& key, GameIdentitySearch record, std::string_view base_id);

// Sets the record's id to "<base id>_<tag>".
void seal_identity_search(const EvidenceKey& key, GameIdentitySearch& record, std::string_view base_id);

// "Oversized evidence" when the text is longer than the query as a JSON string plus 32768 bytes.
Status check_identity_evidence(std::string_view evidence, std::string_view query);

// A stored, still valid search: bound to its row, its tag intact, younger than a day, at most five
// candidates. The caller holds the database lock.
Result<GameIdentitySearch> load_identity_search(db::Connection& conn, const EvidenceKey& key, std::string_view search_id);

}  // namespace vlm::game_identity
