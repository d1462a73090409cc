// The credential key file: a ".env" text holding VLM_STORE_ENCRYPTION_KEY, created with a fresh
// random key on the very first start and never again. Touches the disk and the random source.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/app_error.hpp"
#include "storage/credentials/envelope.hpp"

namespace vlm::credentials {

inline constexpr std::string_view kKeyEntryName = "VLM_STORE_ENCRYPTION_KEY";
inline constexpr std::string_view kEnvFileVariable = "VLM_STORE_ENV_FILE";
inline constexpr std::uint64_t kMaxKeyFileBytes = 16384;

// One entry of a ".env" text.
struct EnvEntry {
  std::string name;
  std::string value;
};

// Reads ".env" syntax: blank lines and "#" comments, an optional "export ", NAME=VALUE with the
// value bare (trailing blanks and a " #" comment dropped), in single quotes (taken as written) or
// in double quotes (with \n, \r, \t, \", \\ and \$ escapes). Anything else is a syntax error.
Result<std::vector<EnvEntry>> parse_env_text(std::string_view text);

// Reads the key from `key_file`. A missing key file is created with a new random key only when
// neither a store exists nor the file was chosen through VLM_STORE_ENV_FILE.
Result<StoreKey> load_store_key(const std::filesystem::path& key_file, bool store_exists, bool env_file_chosen);

}  // namespace vlm::credentials
