// The front end's build output, Brotli-compressed into the program at build time.
#pragma once

#include "shell/assets.hpp"

namespace vlm::app {

// Made from the generated tables on each call; the file bytes themselves are static.
shell::FrontEndAssets frontend_assets();

}  // namespace vlm::app
