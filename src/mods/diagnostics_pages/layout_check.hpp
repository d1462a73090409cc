// The adapter layout check that ends a diagnosis: the adapter's required markers, the files the
// game's enabled installs recorded, and the game's failed or unfinished file transactions, each
// finding as evidence or as something that could not be established. Full pages are handed over
// as they fill. Reads the disk (attributes only, no link followed) and manager.db.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "core/error/app_error.hpp"
#include "mods/diagnostics/summary.hpp"
#include "mods/diagnostics_pages/game_file_scope.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::diagnostics {

struct LayoutCheckInputs {
  const GameFileScope* scope = nullptr;
  const SummaryContext* context = nullptr;
  SummaryLimits limits;
  // Hands a full page over (the scope check included).
  SummaryHandOver hand_over;
  // Told the size of every batch of installs read; for tests.
  std::function<void(std::size_t)> install_batch_read;
};

// Continues `page` with the layout's findings; the last page, with its advice.
Result<DiagnosticSummary> check_adapter_layout(const db::ManagerDb& db, const LayoutCheckInputs& inputs,
                                               DiagnosticSummary page, std::stop_token stop);

}  // namespace vlm::diagnostics
