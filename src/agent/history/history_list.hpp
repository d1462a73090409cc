// The history list: every active (or every archived) conversation with its latest turn, its
// event position and the question or approval a running turn waits for. Takes the database
// lock for the whole listing.
#pragma once

#include <vector>

#include "agent/store/records.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::history {

// Pinned first, then the most recently active, then the most recently created.
Result<std::vector<agent::Conversation>> list_conversation_entries(const db::ManagerDb& db, bool archived);

}  // namespace vlm::history
