// At start-up, a publication whose remote request was still out when the program last stopped
// cannot know that request's outcome: its record becomes `unknown` (phase, step, ids and consent
// stay), and the user settles it later by reconciliation.
#pragma once

#include <vector>

#include "core/error/app_error.hpp"
#include "records/plugin_publication.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::plugin_publish {

// Marks every `pending` record `unknown` with a new update time and one event row each, in one
// immediate transaction under the database lock. A pending row that fails its load checks (a
// damaged or altered legacy row) stays as it is and is logged with its id, so that one such row
// never keeps the program from starting; a database failure rolls back every change of the run
// and is returned. Answers the records it changed.
Result<std::vector<records::PluginPublicationRecord>> mark_pending_plugin_publications_unknown(const db::ManagerDb& db);

}  // namespace vlm::plugin_publish
