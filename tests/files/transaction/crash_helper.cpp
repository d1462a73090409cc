// Applies a stored plan, or recovers unfinished transactions, in a process of its own and ends
// itself with SIGKILL at the journal step given, so that the crash tests can look at what a
// crash at exactly that point leaves behind. On a normal end it prints the number of steps seen.
//   crash_helper <data root> apply <plan id> <kill at step, 0 for never>
//   crash_helper <data root> recover - <kill at step>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/transaction/commands.hpp"
#include "files/transaction/journal_store.hpp"
#include "files/transaction/undo.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

namespace {

long kill_at = 0;
long steps = 0;

void on_step(std::string_view) {
  if (++steps == kill_at) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const std::string mode = argv[2];
  const std::string plan_id = argv[3];
  kill_at = std::strtol(argv[4], nullptr, 10);
  auto roots = vlm::storage_location::manager_root_paths(argv[1]);
  if (!roots) return 65;
  auto db = vlm::schema::open_manager_db(roots->data_root / vlm::db::kManagerDbFileName);
  if (!db) return 66;
  const auto ctx = vlm::transaction::wrap_db_state(std::move(*db), *roots);
  vlm::transaction::set_journal_step_observer(on_step);
  bool ok = false;
  if (mode == "apply") {
    auto applied = vlm::transaction::apply_plan(ctx, plan_id);
    ok = applied.has_value();
    if (!applied) std::fprintf(stderr, "%s\n", applied.error().display().c_str());
  } else {
    auto recovered = vlm::transaction::recover_pending_transactions(ctx);
    ok = recovered.has_value();
    if (!recovered) std::fprintf(stderr, "%s\n", recovered.error().display().c_str());
  }
  std::printf("%ld\n", steps);
  return ok ? 0 : 2;
}
