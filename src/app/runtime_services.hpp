// What the commands that take the agent runtime use of it while the agent runtime itself does not
// exist: the shared manager.db handle and the credential store it will hold. Registered as
// managed state at the agent runtime's place in the start-up sequence.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "credentials/credential_store.hpp"
#include "db/manager_db.hpp"

namespace vlm::app {

struct RuntimeServices {
  db::ManagerDb db;
  std::shared_ptr<credentials::CredentialStore> credentials;
  // Hands a rejection to the agent turn that waits on an approval (true when one took it). Without
  // the agent runtime no turn ever waits.
  std::function<Result<bool>(std::string_view conversation_id, std::string_view approval_id)> hand_over_rejection;
};

}  // namespace vlm::app
