// The install side of the file-transaction engine's checks, registered once at start-up: before
// an install, uninstall or replacement transaction is applied, before paths are planned into the
// trash, before files come back out of it, and before a committed transaction is rolled back.
#pragma once

#include "files/transaction/hooks.hpp"

namespace vlm::mod_installs {

void register_install_hooks(transaction::TransactionHooks& hooks);

}  // namespace vlm::mod_installs
