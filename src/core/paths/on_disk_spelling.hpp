// Finding a game file by a name from outside (a plug-in header, a load order, an adapter path)
// whatever its letter case: a Windows game under its compatibility layer sees a case-insensitive
// file system, so the names it and its mods use need not match the case of the entries on a
// case-sensitive disk. Reads folder listings; pure otherwise.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vlm::paths {

// `base` joined with `relative` ("/" and "\" both separate), each component spelled as the one
// entry on disk that matches it under full Unicode lower case; components from the first that
// has no match on are kept as written. None when two entries of one folder match a component
// (they differ only in case, and which one the name means is not decidable).
std::optional<std::filesystem::path> on_disk_spelling(const std::filesystem::path& base, std::string_view relative);

// on_disk_spelling, or the plain join when the spelling is not decidable.
std::filesystem::path on_disk_spelling_or_join(const std::filesystem::path& base, std::string_view relative);

}  // namespace vlm::paths
