// The versioned steps of the manager.db migration, private to the schema module.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/db/connection.hpp"

namespace vlm::schema::detail {

struct VersionStep {
  // The step runs on a database whose stored version is below this bound.
  std::int64_t applies_below;
  Status (*run)(db::Connection& conn);
};

// Every step in the order it runs.
std::span<const VersionStep> version_steps();

// Adds the column with its type and constraints when the table lacks it.
Status add_column_if_missing(db::Connection& conn, std::string_view table, std::string_view column,
                             std::string_view definition);

}  // namespace vlm::schema::detail
