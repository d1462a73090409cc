// Schema set-up and versioned migrations of manager.db, run at every open.
#pragma once

#include "db/connection.hpp"

namespace vlm::db {

// Brings the connected database to the current schema version. A failure leaves the database as
// it was.
Status migrate_manager_schema(Connection& conn);

}  // namespace vlm::db
