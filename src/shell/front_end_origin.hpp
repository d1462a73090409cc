// Where the window's front end comes from: the embedded files under the shell's own scheme, or,
// in development builds, the front-end tooling's development server. Pure.
#pragma once

#include <string>
#include <string_view>

#include "shell/config.hpp"

namespace vlm::shell {

inline constexpr std::string_view kEmbeddedOrigin = "vlm://localhost";

// "vlm://localhost", or the development server's origin when the configuration asks for it.
std::string front_end_origin(const AppConfig& config);
// The address of a front-end path ("index.html") in the window.
std::string front_end_url(const AppConfig& config, std::string_view path);
// Whether a page address belongs to the application's own content.
bool is_own_page(const AppConfig& config, std::string_view url);

}  // namespace vlm::shell
