#include "db/migrate.hpp"

namespace vlm::db {

// The tables and their migrations arrive with the schema; until then there is nothing to set up.
Status migrate_manager_schema(Connection&) { return {}; }

}  // namespace vlm::db
