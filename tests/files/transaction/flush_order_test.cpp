// The order of the durability steps, which a kill cannot show (only a power cut would): the file
// and database layers report every rename, file flush, folder flush and journal commit, and for a
// plan with an entry of every kind, applied and rolled back, each rename must have been recorded
// by a journal commit before it was made, each copied or written file must have been flushed
// before it was renamed into place, and every folder a rename changed must have been flushed
// after that rename and before the record that closes the attempt.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/io_events.hpp"
#include "engine_fixture.hpp"
#include "every_kind_plan.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/plan.hpp"

namespace vlm::transaction::testing {
namespace {

using platform::IoStep;

struct Step {
  IoStep kind;
  std::string path;
  std::string other;
};

// Collects the steps of its lifetime.
class StepLog {
 public:
  StepLog() { platform::set_io_step_watcher(&StepLog::record, this); }
  ~StepLog() { platform::set_io_step_watcher(nullptr, nullptr); }
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;

  const std::vector<Step>& steps() const { return steps_; }

 private:
  static void record(void* self, IoStep kind, std::string_view path, std::string_view other) {
    static_cast<StepLog*>(self)->steps_.push_back(Step{kind, std::string(path), std::string(other)});
  }
  std::vector<Step> steps_;
};

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().native(); }

// The verified copy of a target on another volume is renamed into the backups folder before the
// journalled park of the original; that rename is not journalled, and its folder is flushed at once.
bool is_unjournalled_backup_copy(const Step& step) { return step.path.find(".partial_") != std::string::npos; }

std::size_t closing_record(const std::vector<Step>& steps, std::string_view status) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == IoStep::JournalCommit && steps[i].path == status) return i;
  }
  ADD_FAILURE() << "no journal commit of the status " << status;
  return steps.size();
}

// Each journalled rename follows a journal commit that recorded it, with no rename in between.
void expect_journalled_before_made(const std::vector<Step>& steps, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if (steps[i].kind != IoStep::Rename || is_unjournalled_backup_copy(steps[i])) continue;
    bool recorded = false;
    for (std::size_t j = i; j-- > 0;) {
      if (steps[j].kind == IoStep::Rename) break;
      if (steps[j].kind == IoStep::JournalCommit && steps[j].other == steps[i].other) {
        recorded = true;
        break;
      }
    }
    EXPECT_TRUE(recorded) << "rename to " << steps[i].other << " was made before a journal commit recorded it";
  }
}

// In a rollback the renames are the journal's own, undone after the commit of "rolling_back".
void expect_rolling_back_before_renames(const std::vector<Step>& steps, std::size_t end) {
  const std::size_t rolling_back = closing_record(steps, "rolling_back");
  for (std::size_t i = 0; i < end; ++i) {
    if (steps[i].kind == IoStep::Rename) {
      EXPECT_GT(i, rolling_back) << "undo of " << steps[i].path;
    }
  }
}

// A file renamed into place from its payload was flushed before the rename.
void expect_payload_files_flushed_first(const std::vector<Step>& steps, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    const auto& step = steps[i];
    if (step.kind != IoStep::Rename || !step.path.ends_with("/payload")) continue;
    if (!fs::is_regular_file(step.other)) continue;
    bool flushed = false;
    for (std::size_t j = 0; j < i; ++j) {
      flushed = flushed || (steps[j].kind == IoStep::FileFlush && steps[j].path == step.path);
    }
    EXPECT_TRUE(flushed) << step.path << " was renamed into place before it was flushed";
  }
}

// Both folders of every rename are flushed after it and before the closing record.
void expect_folders_flushed_before(const std::vector<Step>& steps, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (steps[i].kind != IoStep::Rename) continue;
    for (const auto& folder : {parent_of(steps[i].path), parent_of(steps[i].other)}) {
      bool flushed = false;
      for (std::size_t j = i + 1; j < end && !flushed; ++j) {
        flushed = steps[j].kind == IoStep::FolderFlush && steps[j].path == folder;
      }
      EXPECT_TRUE(flushed) << "folder " << folder << " of the rename to " << steps[i].other
                           << " was not flushed before the closing record";
    }
  }
}

std::size_t count(const std::vector<Step>& steps, IoStep kind, std::size_t end) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < end; ++i) n += steps[i].kind == kind ? 1 : 0;
  return n;
}

struct Layout {
  const char* name;
  // The game folder on another file system than the data root (moves and parks across volumes).
  const char* game_parent;
};

class FlushOrder : public ::testing::TestWithParam<Layout> {};

TEST_P(FlushOrder, EveryRenameIsJournalledFirstAndEveryTouchedFolderFlushedBeforeTheClosingRecord) {
  Engine engine(GetParam().game_parent ? std::optional<fs::path>(GetParam().game_parent) : std::nullopt);
  auto plan = plan_every_entry_kind(engine, "flush order");
  ASSERT_TRUE(plan) << plan.error().display();

  {
    StepLog log;
    auto applied = apply_plan(engine.ctx(), plan->id);
    ASSERT_TRUE(applied) << applied.error().display();
    const auto& steps = log.steps();
    const std::size_t committed = closing_record(steps, "committed");
    // Two new ancestors, a park, three moves or copies across, three placed payloads at least.
    EXPECT_GE(count(steps, IoStep::Rename, committed), 9u);
    EXPECT_GE(count(steps, IoStep::FileFlush, committed), 3u);
    expect_journalled_before_made(steps, committed);
    expect_payload_files_flushed_first(steps, committed);
    expect_folders_flushed_before(steps, 0, committed);
  }
  {
    StepLog log;
    ASSERT_TRUE(rollback_transaction(engine.ctx(), plan->id));
    const auto& steps = log.steps();
    const std::size_t rolled_back = closing_record(steps, "rolled_back");
    EXPECT_GE(count(steps, IoStep::Rename, rolled_back), 9u);
    expect_rolling_back_before_renames(steps, rolled_back);
    expect_folders_flushed_before(steps, 0, rolled_back);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlushOrder,
                         ::testing::Values(Layout{"SameVolume", nullptr}, Layout{"GameOnAnotherVolume", "/dev/shm"}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::transaction::testing
