// File URLs of local paths, for handing a file to a program that takes a URI. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm::url {

// The file URL of an absolute local path ("file:///tmp/a%20b.txt"): the path's bytes with the
// path percent-encode set and every "%", "#", "?" and "\" encoded; none for a path that is not
// absolute.
std::optional<std::string> file_url_from_path(std::string_view path);

}  // namespace vlm::url
