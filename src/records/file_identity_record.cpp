/*
 * Converts a file identity to its stored list form and back. Writing cannot be refused, while
 * reading checks each list before using it and returns an identity only when every check has
 * passed.
 */
#include "records/file_identity_record.hpp"

#include <string>

namespace vlm::records {

namespace {
constexpr std::size_t kObjectBytes = 16;
constexpr std::size_t kBirthParts = 2;
// The largest 32-bit unsigned value, held as a signed 64-bit number to match the type of the
// stored parts.
constexpr std::int64_t kMaxNanoseconds = 4294967295;
}  // namespace

FileIdentityRecord to_identity_record(const platform::FileIdentity& identity) {
  FileIdentityRecord record;
  record.volume = identity.volume;
  record.object.assign(identity.object.begin(), identity.object.end());
  // Seconds come first; from_identity_record reads the pair by position.
  if (identity.birth) record.birth = std::vector<std::int64_t>{identity.birth->seconds, identity.birth->nanoseconds};
  return record;
}

Result<platform::FileIdentity> from_identity_record(const FileIdentityRecord& record) {
  platform::FileIdentity identity;
  identity.volume = record.volume;
  // Must precede the copy, which writes as many bytes as the record holds.
  if (record.object.size() != kObjectBytes) {
    return fail(
        AppError::json("invalid length " + std::to_string(record.object.size()) + ", expected an array of 16 bytes"));
  }
  std::copy(record.object.begin(), record.object.end(), identity.object.begin());
  if (record.birth) {
    const auto& birth = *record.birth;
    if (birth.size() != kBirthParts) {
      return fail(AppError::json("invalid length " + std::to_string(birth.size()) + ", expected a tuple of size 2"));
    }
    // Guards the narrowing cast below: 4294967296 would otherwise turn into 0. The seconds may be
    // any signed value.
    if (birth[1] < 0 || birth[1] > kMaxNanoseconds) {
      return fail(AppError::json("invalid value: integer `" + std::to_string(birth[1]) + "`, expected u32"));
    }
    identity.birth = platform::FileBirth{birth[0], static_cast<std::uint32_t>(birth[1])};
  }
  return identity;
}

}  // namespace vlm::records
