// The check a root directory the program manages passes before it is read. Reads metadata and
// the canonical form of the path; holds no lock.
#pragma once

#include <string_view>

#include "core/error/app_error.hpp"

namespace vlm::safe_fs {

// The path is absolute without "." or ".." components, names a directory that is not a symbolic
// link, and is its own canonical form, component by component and exactly; otherwise the Denied
// "管理根缺失、不是 canonical 目录或已被替换: {}". Failures to read the metadata or to compute the
// canonical form are Io errors.
Status verify_managed_root(std::string_view path);

// Whether the safe file layer reaches the folder `path`: on a local disk (or memory) file system,
// with no link or other mount on the way, every name one Linux holds. Otherwise the layer's
// refusal, which is the reason such a folder cannot be managed: said when the folder is chosen,
// instead of on another page later. Opens the way down; holds nothing open afterwards.
Status check_folder_manageable(std::string_view path);

}  // namespace vlm::safe_fs
