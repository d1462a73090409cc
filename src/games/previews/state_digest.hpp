// The state digest of a game change preview: the values a change depends on, written as one
// compact JSON array with fixed escapes and hashed with SHA-256, so that a preview and the same
// preview rebuilt at execution agree exactly when nothing they read has moved. With the
// registration and removal digests, the identity read they use, and the re-checks that refuse a
// changed registration. Pure, except require_path_identity, which reads the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "games/previews/preview_records.hpp"
#include "games/registry/game_record.hpp"
#include "records/adapter.hpp"

namespace vlm::game_previews {

inline constexpr std::string_view kStateNull = "null";
inline constexpr std::string_view kNoPathIdentityPrefix = "无法核对路径对象: ";

// One element of the array text. Texts escape only the quotation mark, the reverse solidus and
// the characters below U+0020 (\b \t \n \f \r by name, the rest as \u00xx); everything else,
// U+007F and non-ASCII included, stands as itself.
std::string state_text(std::string_view text);
std::string state_optional_text(const std::optional<std::string>& text);
std::string state_unsigned(std::uint64_t value);
std::string state_signed(std::int64_t value);
// {"volume":V,"object":[16 bytes],"birth":null or [seconds,nanoseconds]}
std::string state_identity(const platform::FileIdentity& identity);
// A stored JSON value (a metadata member): compact, every object's keys in ascending byte order.
std::string state_value(const nlohmann::json& value);

// "[" e1 "," e2 ... "]" and its lowercase hexadecimal SHA-256.
std::string game_state_text(std::span<const std::string> elements);
std::string game_state_digest(std::span<const std::string> elements);

// The digest of a registration: the record it would insert, the directory as asked for, the
// directory's identity when it was first opened, and the matched package (none when unbound).
std::string registration_state_digest(const games::GameRecord& record, std::string_view requested_directory,
                                      const platform::FileIdentity& identity,
                                      const std::optional<records::GameAdapter>& adapter);

// The columns of a game a removal depends on.
struct RemovalState {
  std::string name;
  std::string root_path;
  std::string created_at;
  std::string slug;
  std::string platform;
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
};

// The digest of a removal: the id as asked for, the row, and the user roots in root id order.
std::string removal_state_digest(std::string_view game_id, const RemovalState& row,
                                 std::span<const RemovalUserRoot> user_roots);

// Conflict "游戏或操作目标在审批期间已变化，请重新确认" unless all three parts are equal.
Status check_identity_unchanged(const platform::FileIdentity& before, const platform::FileIdentity& after);
// The same Conflict unless all nine fields are equal.
Status check_registration_unchanged(const RegistrationPreview& rebuilt, const RegistrationPreview& approved);

// The identity of what the path names, without following links; Conflict "无法核对路径对象: <path>"
// when nothing usable is there (missing, being deleted, a file with several hard links).
Result<platform::FileIdentity> require_path_identity(std::string_view path);

}  // namespace vlm::game_previews
