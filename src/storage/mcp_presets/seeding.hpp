// The built-in presets in manager.db: inserted at every start when missing, and the Playwright
// preset's output folder, which follows the data root. Touches manager.db only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error/app_error.hpp"
#include "records/mcp_server.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/mcp_presets/definitions.hpp"

namespace vlm::mcp_presets {

// The stored record of a preset: switched off, built-in, owned by no plug-in.
records::ServerConfig preset_server_config(const PresetDefinition& preset);

// Inserts every preset whose id has no row yet, in definition order; an existing row (the user's
// edited preset, or a server of their own under that id) is left as it is. All in one database
// transaction, under the database lock: the first other failure ends the seeding and inserts
// none, and the next start seeds again.
Status seed_builtin_mcp_servers(const db::ManagerDb& db);

// The data root's Playwright output folder while the stored "playwright" row is still the default
// preset for it; none otherwise (no row, or a row the user changed). Takes the database lock.
Result<std::optional<std::string>> default_playwright_output_dir(const db::ManagerDb& db);

// After the data root moved from `old_root` to `new_root`: the default Playwright row follows to the
// new root's output folder (and needs a new confirmation); a changed row stays. The caller holds
// the database lock.
Status relocate_playwright_output_dir(db::Connection& conn, const std::filesystem::path& old_root,
                                      const std::filesystem::path& new_root);

}  // namespace vlm::mcp_presets
