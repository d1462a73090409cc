// The upgrades that carried built-in preset rows of older releases forward, run by the schema
// migration of manager.db inside its transaction on the migrating connection (the caller holds
// the database lock). Each changes only a row that is still built-in and holds exactly the earlier
// values, so a preset the user edited is left alone; each that rewrites the command or the
// arguments also clears the start-up digest, so the user confirms the new configuration first.
// A statement that matches no row is no error; a database failure is Db, a list that cannot be
// written as JSON is Json.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::mcp_presets {

// The folder that holds the main database file. Invalid "无法确定当前存储目录" when the
// database has no file or its folder is not absolute.
Result<std::filesystem::path> data_root_of_database(db::Connection& conn);

// Rewrites the Playwright row from the default list for `previous_dir` to the default list for
// `new_dir`. Nothing happens when there is no such row, the texts are equal, or the row is not
// the untouched default for `previous_dir`.
Status playwright_args_with_output_dir(db::Connection& conn, std::string_view previous_dir, std::string_view new_dir);

// Databases at version 2 or older: the first npx list gains "--browser=msedge".
Status upgrade_playwright_browser_arg(db::Connection& conn);
// Version 5 or older: MarkItDown drops the package index option in front of its arguments.
Status upgrade_markitdown_index_arg(db::Connection& conn);
// Version 6 or older: the maker platform's and the mod site's presets get their credential pages.
Status upgrade_preset_credential_urls(db::Connection& conn);
// Version 8 or older: the mod site's preset moves from a uvx child process to its HTTP endpoint.
Status upgrade_oruvo_preset_to_http(db::Connection& conn);
// Version 9 or older: presets without a description get the one of that release.
Status upgrade_preset_descriptions(db::Connection& conn);
// Version 10 or older: child-process presets move from pinned package versions to the releases'
// own argument lists; the HTTP presets are not touched.
Status upgrade_pinned_preset_args(db::Connection& conn);
// Version 11, 16 and 18 or older: only when an earlier release's Playwright folder exists, the
// Playwright row follows that folder, then moves to the program's own launcher, then to the data
// root's output folder. These read the environment and the file system.
Status upgrade_playwright_file_paths(db::Connection& conn);
Status upgrade_playwright_to_runtime(db::Connection& conn);
Status upgrade_playwright_output_dir(db::Connection& conn);

}  // namespace vlm::mcp_presets
