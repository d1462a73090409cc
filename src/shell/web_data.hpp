// Where the web view keeps what the page stores (local storage with the theme and sidebar choices,
// IndexedDB, its caches). Left to itself WebKitGTK keeps them under the name the program was
// started under, so a launcher or link of another name would start with none of them; here they
// live under the application's identifier, in folders the program makes the user's alone. Touches
// the disk (the folders and the move of an earlier build's data).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
// folder (not a link). Nothing happens when there is no such folder. Fails with the I/O error,
// naming both paths and the reason, while the earlier data stays where it was: a move that did not
// happen, or an entry at `target` already (never merged or replaced).
Status adopt_legacy_web_data(const std::filesystem::path& legacy, const std::filesystem::path& target);

struct PreparedWebData {
  WebDataFolders folders;
  // Why an earlier build's data stays where it was, one text for each of its folders.
  std::vector<std::string> left_behind;
};

// Makes the web view's folders ready before the web context exists, so that nothing else creates
// them first: the folder "private" of `app_data_dir` on the storage layer's own road
// (credentials::ensure_private_folder), an earlier build's folders moved in (`legacy_data`,
// `legacy_cache`), then the data and cache folders as plain folders of the user's alone (created
// 0700, an existing one narrowed). Fails with the error of a folder that is refused or cannot be
// made; a move that did not happen is no failure but in `left_behind`.
Result<PreparedWebData> prepare_web_data(const std::filesystem::path& app_data_dir, const std::filesystem::path& cache_home,
                                         std::string_view identifier, const std::filesystem::path& legacy_data,
                                         const std::filesystem::path& legacy_cache);

}  // namespace vlm::shell
