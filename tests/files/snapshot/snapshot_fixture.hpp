// A registered game folder beside a data root, with helpers that take a snapshot through the
// real planner and apply it through the real engine.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files/snapshot/snapshot.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/engine_fixture.hpp"

namespace vlm::snapshot::testing {

namespace fs = std::filesystem;
using transaction::testing::Engine;
using transaction::testing::kGameId;

// Plans a snapshot and applies it; the committed record.
inline records::SnapshotManifest committed_snapshot(const Engine& engine, std::string label = "s") {
  auto created = create_game_snapshot(engine.ctx(), kGameId, std::move(label));
  if (!created) throw std::runtime_error(created.error().display());
  auto applied = transaction::apply_plan(engine.ctx(), created->second.id);
  if (!applied) throw std::runtime_error(applied.error().display());
  return created->first;
}

inline std::int64_t count_rows(const Engine& engine, const std::string& table) {
  auto guard = engine.ctx().db.lock();
  return guard->query_scalar<std::int64_t>("SELECT count(*) FROM " + table).value();
}

}  // namespace vlm::snapshot::testing
