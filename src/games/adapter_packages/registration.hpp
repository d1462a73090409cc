// The registry rows of a deployed package, written from its verified content: one external
// plugins row and one external skills row, the adapter's game name for games still carrying
// their automatic name, and the package's MCP server rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "records/deployment.hpp"
#include "storage/db/connection.hpp"

namespace vlm::adapter_packages {

// Runs inside the caller's database transaction, on the connection whose lock it holds; writes
// rows only. Answers whether the slug's MCP server rows changed. The content's digests and the
// package are checked first; nothing is written when they fail.
Result<bool> register_deployed_package(db::Connection& conn, std::string_view slug, const records::Content& content,
                                       const std::filesystem::path& package_dir, bool plugin_enabled, bool skill_enabled,
                                       const std::optional<std::string>& package_updated_at);

}  // namespace vlm::adapter_packages
