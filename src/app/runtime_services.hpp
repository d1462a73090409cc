// What the commands that take the agent runtime use of it while the agent runtime itself does not
// exist: the shared manager.db handle and the credential store it will hold. Registered as
// managed state at the agent runtime's place in the start-up sequence.
#pragma once

#include <memory>

#include "credentials/credential_store.hpp"
#include "db/manager_db.hpp"
#include "sources/resolution_store.hpp"

namespace vlm::app {

struct RuntimeServices {
  db::ManagerDb db;
  std::shared_ptr<credentials::CredentialStore> credentials;
  // The resolved files that `resolve_mod` recorded and `download_mod` takes.
  std::shared_ptr<sources::DownloadResolutionStore> resolutions = std::make_shared<sources::DownloadResolutionStore>();
};

}  // namespace vlm::app
