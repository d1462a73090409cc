/*
 * Fills shell::Context by position, so the four values must keep its member order; the assets are
 * moved in.
 */
#include "app/context.hpp"

#include "app/app_config.hpp"
#include "app/permissions.hpp"

namespace vlm::app {

shell::Context generate_context(shell::FrontEndAssets assets) {
  return shell::Context{app_config(), std::move(assets), command_permission_table(), package_info()};
}

}  // namespace vlm::app
