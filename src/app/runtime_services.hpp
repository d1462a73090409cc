// What the commands that take the agent runtime use of it while the agent runtime itself does not
// exist: the shared manager.db handle and the credential store it will hold. Registered as
// managed state at the agent runtime's place in the start-up sequence.
#pragma once

#include <memory>

#include "credentials/credential_store.hpp"
#include "db/manager_db.hpp"

namespace vlm::app {

struct RuntimeServices {
  db::ManagerDb db;
  std::shared_ptr<credentials::CredentialStore> credentials;
};

}  // namespace vlm::app
