// Node as the reference the tests compare with: files written by iconv-lite and texts read by
// Node's TextDecoder, with the packages pinned in tests/interop (installed by scripts/setup).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlm::testing {

// Writes `text` to `path` in iconv-lite's `codec` (for example "gbk", "big5", "shiftjis").
void write_in_legacy_encoding(const std::filesystem::path& path, const std::string& text, const std::string& codec);

// The non-empty lines of the file as Node's TextDecoder reads it under `label`, fatal on any
// byte it cannot decode.
std::vector<std::string> node_decoded_lines(const std::filesystem::path& path, const std::string& label);

}  // namespace vlm::testing
