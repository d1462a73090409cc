// Where the web view keeps what the page stores (local storage with the theme and sidebar choices,
// IndexedDB, its caches). Left to itself WebKitGTK keeps them under the name the program was
// started under, so a launcher or link of another name would start with none of them; here they
// live under the application's identifier. Touches the disk (the move of an earlier build's data).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::shell {

struct WebDataFolders {
  std::filesystem::path data;   // <app data folder>/private/webview
  std::filesystem::path cache;  // <user cache folder>/<identifier>/webview
};

// The folders for the application's data folder, the user's cache folder and the identifier.
// Pure.
WebDataFolders web_data_folders(const std::filesystem::path& app_data_dir, const std::filesystem::path& cache_home,
                                std::string_view identifier);

// Moves an earlier build's folder `legacy` (WebKit's own default, <user folder>/velmora) to
// `target`, with the folders above `target`, when `target` does not exist yet and `legacy` is a
// folder (not a link). Nothing happens otherwise; a folder that is there already is never merged
// or replaced. Fails with the I/O error of a move that did not happen; the earlier data then stays
// where it was.
Status adopt_legacy_web_data(const std::filesystem::path& legacy, const std::filesystem::path& target);

}  // namespace vlm::shell
