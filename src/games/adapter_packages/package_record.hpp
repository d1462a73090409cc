// The check of a stored package record: its digests recomputed from its texts, then the texts
// loaded as the package of the slug. Pure.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"
#include "games/adapters/package.hpp"
#include "records/deployment.hpp"

namespace vlm::adapter_packages {

// Conflict "持久包记录的 SHA-256 与原文不一致" when either digest (lower-case hexadecimal, compared
// byte for byte) is not that of its text; then load_adapter_package with `slug`.
Result<adapters::AdapterPackage> verify_package_record_sha256(const records::Content& content, std::string_view slug);

}  // namespace vlm::adapter_packages
