/*
 * Fills ExitServices by position with the updater and analytics functions.
 */
#include "app/exit_work.hpp"

#include "app/analytics.hpp"

namespace vlm::app {

ExitServices exit_services() { return ExitServices{take_staged_update, flush_analytics, install_staged_update}; }

}  // namespace vlm::app
