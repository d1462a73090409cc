// The records of a data-root move that survive a stop of the program: the pending `Migration`
// stored in storage-location.db, its `ReadyCopy`, and the JSON form of a `FileIdentity`. Pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"

namespace vlm::records {

// A finished, verified copy of the data root waiting to be moved into place.
struct ReadyCopy {
  std::filesystem::path stage;
  platform::FileIdentity identity;

  bool operator==(const ReadyCopy&) const = default;
};

// The pending move: the new data root, the identity of the folder the user chose, and the copy
// once it is made.
struct Migration {
  std::filesystem::path target;
  platform::FileIdentity parent_identity;
  std::optional<ReadyCopy> ready;

  bool operator==(const Migration&) const = default;
};

// Compact JSON {"target","parent_identity","ready"}; a path that is not UTF-8 is a Json error.
Result<std::string> write_migration(const Migration& migration);
// Object or array form; unknown keys skipped; only blanks may follow the value. Json error.
Result<Migration> read_migration(std::string_view text);

// {"volume":n,"object":[16 bytes],"birth":null|[seconds,nanoseconds]}.
std::string write_file_identity(const platform::FileIdentity& identity);
nlohmann::json file_identity_to_value(const platform::FileIdentity& identity);
Result<platform::FileIdentity> read_file_identity(std::string_view text);
Result<platform::FileIdentity> file_identity_from_value(const nlohmann::json& value);

}  // namespace vlm::records
