// The stored JSON form of a `FileIdentity`: {"volume":n,"object":[16 bytes],"birth":null|[s,ns]}.
// The object bytes and the birth pair are read as plain lists and checked for their exact length
// and ranges when turned into the program's own identity, so a damaged record is refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error/app_error.hpp"
#include "core/json/describe.hpp"
#include "core/platform/file_identity.hpp"

namespace vlm::records {

struct FileIdentityRecord {
  std::uint64_t volume = 0;
  std::vector<std::uint8_t> object;
  std::optional<std::vector<std::int64_t>> birth;

  bool operator==(const FileIdentityRecord&) const = default;
};

FileIdentityRecord to_identity_record(const platform::FileIdentity& identity);
// Json error when the object is not 16 bytes or the birth not a pair with a u32 second part.
Result<platform::FileIdentity> from_identity_record(const FileIdentityRecord& record);

}  // namespace vlm::records

template <>
struct vlm::json::Record<vlm::records::FileIdentityRecord> {
  using T = vlm::records::FileIdentityRecord;
  static constexpr std::string_view name = "FileIdentity";
  static constexpr auto fields = std::tuple{field("volume", &T::volume), field("object", &T::object),
                                            field("birth", &T::birth)};
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
};
