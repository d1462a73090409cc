// The one-time back-fill of conversation categories that the schema migration runs: every
// conversation without a category gets the one its first user message names, else the one of its
// title (the derivations of history_categories); conversations that yield none stay without.
#pragma once

#include "core/error/app_error.hpp"
#include "storage/db/connection.hpp"

namespace vlm::schema {

// Runs inside the caller's transaction on a connection whose lock the caller holds; the first
// database failure is returned.
Status categorize_history_text(db::Connection& conn);

}  // namespace vlm::schema
