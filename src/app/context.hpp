// The generated context: configuration, embedded front end, permission table and package
// information, assembled once before the application is built. Pure.
#pragma once

#include "shell/config.hpp"

namespace vlm::app {

shell::Context generate_context(shell::FrontEndAssets assets);

}  // namespace vlm::app
