// Power cuts, explored from the engine's own recorded operations: each road (an apply of every
// entry kind, a rollback, a recovery cut at its own steps, a trash move and its restore, a
// snapshot and its restore) is run once under the recorder; every state a cut could leave is then
// materialised, the recovery that start-up runs is run on it, and the result must be the state
// before or after the road with nothing lost.
// VLM_POWER_CUT_FULL=1 explores in full; VLM_POWER_CUT_SEED=<n> repeats a sample.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "files/transaction/commands.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/fingerprint.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction/undo.hpp"
#include "files/transaction_archive/archive_stage.hpp"
#include "files/archive/seven_zip.hpp"
#include "files/snapshot/restore.hpp"
#include "files/snapshot/snapshot.hpp"
#include "files/trash/items.hpp"
#include "files/trash/move.hpp"
#include "power_cut.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/location/move_request.hpp"
#include "storage/location/resolve.hpp"
#include "storage/location/storage_location.hpp"
#include "storage/schema/open.hpp"

namespace vlm::power_cut {
namespace {

using vlm::testing::read_file;
using vlm::testing::write_file;
using Digest = std::map<std::string, std::string>;

constexpr std::string_view kGameId = "game_test";
// Failures shown in full per road; the rest are counted.
constexpr int kShownFailures = 5;

Digest tree_digest(const fs::path& root) {
  Digest out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vlm-retained") {
      it.disable_recursion_pending();
      continue;
    }
    const auto relative = fs::relative(it->path(), root).native();
    out[relative] = it->is_directory() ? "dir" : util::sha256_hex_of_reader_range(read_file(it->path()));
  }
  return out;
}

// The SHA-256 of every regular file below `root`, retained folders and backups included.
std::multiset<std::string> contents_below(const fs::path& root) {
  std::multiset<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.path().filename().native().starts_with("manager.db")) {
      out.insert(util::sha256_hex_of_reader_range(read_file(entry.path())));
    }
  }
  return out;
}

std::optional<std::uint64_t> device_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(path.c_str(), W_OK) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

// Every state is written out and recovered again: on the memory file system where there is one.
fs::path scratch_parent() { return device_of("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }

// A folder for the game on another volume than the scratch folder, if the machine has one.
std::optional<fs::path> other_volume() {
  const auto scratch = device_of(scratch_parent());
  for (const fs::path candidate : {fs::temp_directory_path(), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
    const auto device = device_of(candidate);
    if (device && device != scratch) return candidate;
  }
  return std::nullopt;
}

fs::path make_temp(const fs::path& parent) {
  std::string templ = (parent / "vlm-power-cut-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(templ);
}

// A data root and a registered game folder (on another volume when `game_parent` is given), with a
// context that can be closed so that a crash state can take the database's place.
class Folders {
 public:
  explicit Folders(std::optional<fs::path> game_parent = std::nullopt) : temp_(make_temp(scratch_parent())) {
    if (game_parent) game_temp_ = make_temp(*game_parent);
    auto roots = storage_location::manager_root_paths(temp_ / "data");
    if (!roots) throw std::runtime_error(roots.error().display());
    roots_ = *roots;
    game_ = (game_temp_ ? *game_temp_ : temp_) / "game";
    fs::create_directories(game_);
    game_ = fs::canonical(game_);
    fs::create_directories(roots_.downloads_dir());
    open();
    auto guard = ctx_->db.lock();
    auto ok = guard->execute(
        "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES (?1,'Game','game',?2,'t','t')",
        {kGameId, game_.native()});
    if (!ok) throw std::runtime_error(ok.error().display());
  }
  ~Folders() {
    ctx_.reset();
    std::error_code ec;
    fs::remove_all(temp_, ec);
    if (game_temp_) fs::remove_all(*game_temp_, ec);
  }

  // A fresh context over the database as it is on disk, with the parts start-up registers
  // before it recovers (the archive side of the engine).
  const transaction::TransactionContext& open() {
    ctx_.reset();
    auto db = schema::open_manager_db(roots_.data_root / db::kManagerDbFileName);
    if (!db) throw std::runtime_error(db.error().display());
    ctx_ = transaction::wrap_db_state(std::move(*db), roots_);
    transaction_archive::register_archive_ops(*ctx_->hooks);
    return *ctx_;
  }
  void close() { ctx_.reset(); }

  const transaction::TransactionContext& ctx() const { return *ctx_; }
  transaction::TransactionContext desktop() const { return ctx_->with_desktop(true); }
  const storage_location::ManagedRoots& roots() const { return roots_; }
  const fs::path& data_root() const { return roots_.data_root; }
  fs::path db_file() const { return roots_.data_root / db::kManagerDbFileName; }
  const fs::path& game() const { return game_; }
  fs::path downloads() const { return roots_.downloads_dir(); }
  const fs::path& temp() const { return temp_; }
  // Every folder the recorder watches.
  std::vector<fs::path> watched() const {
    std::vector<fs::path> out{temp_};
    if (game_temp_) out.push_back(*game_temp_);
    return out;
  }

  // The transaction's status; the empty text when no row was stored.
  std::string status(std::string_view id) const {
    auto guard = ctx_->db.lock();
    auto value = guard->query_all("SELECT status FROM file_transactions WHERE id=?1", {id},
                                  [](const db::Row& row) { return row.get<std::string>(0); });
    if (!value) throw std::runtime_error(value.error().display());
    return value->empty() ? std::string() : value->front();
  }

 private:
  fs::path temp_;
  std::optional<fs::path> game_temp_;
  storage_location::ManagedRoots roots_;
  fs::path game_;
  std::optional<transaction::TransactionContext> ctx_;
};

// What a road's transaction may end as: for each status it can be found in after recovery (the
// empty text when its row was never stored), what each watched tree must then hold (none: not
// looked at); and every file content that existed before the road, which must survive somewhere
// whatever the outcome. "recovery_failed" is allowed with its text and nothing lost.
struct Expectation {
  std::string transaction_id;
  std::vector<fs::path> trees;
  std::map<std::string, std::vector<std::optional<Digest>>> by_status;
  std::multiset<std::string> contents;
};

std::vector<std::optional<Digest>> digests(const std::vector<fs::path>& trees) {
  std::vector<std::optional<Digest>> out;
  for (const auto& tree : trees) out.push_back(tree_digest(tree));
  return out;
}

std::multiset<std::string> all_contents(const Folders& folders) {
  std::multiset<std::string> out;
  for (const auto& root : folders.watched()) out.merge(contents_below(root));
  return out;
}

// Recovers one materialised state and checks it; false (with the reasons in `why`) when it lost
// or mixed data.
bool recovers(Folders& folders, const Expectation& expected, std::string& why) {
  const auto& ctx = folders.open();
  auto recovered = transaction::recover_pending_transactions(ctx);
  const std::string status = folders.status(expected.transaction_id);
  bool good = true;
  const auto complain = [&](std::string text) {
    why += text + "\n";
    good = false;
  };
  if (status == "recovery_failed") {
    if (recovered) complain("recovery_failed, but the recovery reported success");
    if (!recovered && recovered.error().display().empty()) complain("recovery_failed without a text");
  } else if (const auto wanted = expected.by_status.find(status); wanted != expected.by_status.end()) {
    if (!recovered) complain("recovery failed: " + recovered.error().display());
    const auto now = digests(expected.trees);
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (wanted->second[i] && now[i] != wanted->second[i]) {
        complain("\"" + status + "\", but " + expected.trees[i].native() + " does not hold what it should then");
      }
    }
  } else {
    complain("the transaction ended \"" + status + "\"");
  }
  const auto present = all_contents(folders);
  for (const auto& content : expected.contents) {
    if (!present.contains(content)) complain("a file with SHA-256 " + content + " is gone");
  }
  folders.close();
  return good;
}

void report(std::string_view road, const Exploration& explored) {
  const std::string line = fmt::format("{}: {} crash points, {} crash states, {} recovered (seed {})", road, explored.points,
                                       explored.states, explored.recovered, explored.seed);
  std::cout << line << std::endl;
  ::testing::Test::RecordProperty(std::string(road), line);
}

// The cuts where a state once lost data, explored in full on every run: `pinned` picks them out of
// the recording by the operation just before the cut.
using Pinned = std::function<bool(const Recording& rec, std::size_t last)>;

Exploration check_states(std::string_view road, Folders& folders, const Recording& rec, const Expectation& expected,
                         const ExploreOptions& options) {
  int shown = 0;
  auto explored = explore(rec, options, [&](const CrashState& state) {
    materialise(rec, state);
    std::string why;
    if (recovers(folders, expected, why)) return true;
    if (shown++ < kShownFailures) ADD_FAILURE() << road << ": " << why << describe(rec, state);
    return false;
  });
  report(road, explored);
  EXPECT_EQ(explored.recovered, explored.states) << road << " (seed " << explored.seed << ")";
  EXPECT_GT(explored.states, 0u) << road;
  return explored;
}

// Explores the states of the recording with `expected` as the outcome (a sample, or all of them
// with VLM_POWER_CUT_FULL), then every state of the pinned cuts; each failure names the operations
// the cut kept and lost. The recording, the point after its end included, ends the road.
void explore_road(std::string_view road, Folders& folders, const Recording& rec, const Expectation& expected,
                  const Pinned& pinned = {}) {
  ASSERT_TRUE(rec.problems.empty()) << rec.problems.front();
  folders.close();
  std::cout << road << ": " << rec.ops.size() << " operations recorded" << std::endl;
  const auto options = options_from_environment();
  check_states(road, folders, rec, expected, options);
  ExploreOptions in_full;
  in_full.seed = options.seed;
  in_full.only = [&](std::size_t point) {
    return point == rec.ops.size() || (pinned && point > 0 && pinned(rec, point - 1));
  };
  check_states(std::string(road) + " (pinned cuts in full)", folders, rec, expected, in_full);
}

bool renamed_to(const Op& op, std::string_view suffix) {
  return op.kind == platform::IoChange::Rename && op.other.ends_with(suffix);
}

// The operation is the second database commit of the recording: in a rollback, the record of its
// first entry undone, made before the renames back of that entry were flushed.
bool first_entry_undone(const Recording& rec, std::size_t last) {
  if (rec.ops[last].kind != platform::IoChange::DbCommit) return false;
  std::size_t commits = 0;
  for (std::size_t i = 0; i <= last; ++i) commits += rec.ops[i].kind == platform::IoChange::DbCommit ? 1 : 0;
  return commits == 2;
}

// The files of, and a plan with, an entry of every kind: a copy to a new place, an overwrite, a
// move within the game, a folder move, a move in from the downloads, a new folder, a written file
// and an archive extracted into the game.
std::string plan_every_kind(Folders& folders) {
  archive::set_resource_folder("/nonexistent-resources");  // the 7-Zip on PATH
  const auto& game = folders.game();
  const auto downloads = folders.downloads();
  write_file(downloads / "new.dll", "a new library");
  write_file(downloads / "patch.ini", "patched settings");
  write_file(downloads / "travel.txt", "moved from downloads");
  write_file(game / "settings.ini", "original settings");
  write_file(game / "old/name.txt", "renamed file");
  write_file(game / "pack/a.txt", "pack a");
  write_file(game / "pack/inner/b.txt", "pack b");
  const fs::path src = folders.temp() / "archive-src";
  write_file(src / "Data/new.esp", "new plugin");
  write_file(src / "Data/textures/x.dds", "texture");
  const fs::path archive = downloads / "mod.zip";
  const std::string command = "cd '" + src.string() + "' && 7zz a -bd -y '" + archive.string() + "' . >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("7zz a failed");
  fs::remove_all(src);
  auto plan = transaction::create_generic_file_plan(
      folders.desktop(),
      {records::CopyOp{(downloads / "new.dll").native(), (game / "bin/plugins/new.dll").native()},
       records::CopyOp{(downloads / "patch.ini").native(), (game / "settings.ini").native()},
       records::MoveOp{(game / "old/name.txt").native(), (game / "renamed.txt").native()},
       records::MoveOp{(game / "pack").native(), (game / "data/pack").native()},
       records::MoveOp{(downloads / "travel.txt").native(), (game / "travel.txt").native()},
       records::MkdirOp{(game / "empty").native()}, records::WriteTextOp{(game / "notes.txt").native(), "written"},
       records::ExtractOp{archive.native(), (game / "Mods/NewMod").native()}},
      "power cut");
  if (!plan) throw std::runtime_error(plan.error().display());
  return plan->id;
}

struct Layout {
  const char* name;
  // The game folder on another file system than the data root (moves, parks and backups across
  // volumes), where the machine has one a test may use.
  bool game_elsewhere;
};

class PowerCut : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (!GetParam().game_elsewhere) return;
    game_parent_ = other_volume();
    if (!game_parent_) GTEST_SKIP() << "no second volume to write to on this machine";
  }
  std::optional<fs::path> game_parent_;
};

// Runs `road` under the recorder.
template <typename Road>
Recording record(const Folders& folders, Road&& road) {
  Recorder recorder(folders.watched(), {folders.db_file()});
  road();
  return recorder.finish();
}

// The statuses of a transaction that has not started: the trees stay as they were.
void untouched(Expectation& expected, const std::vector<std::optional<Digest>>& trees) {
  for (const char* status : {"", "planned", "approved", "rolled_back"}) expected.by_status[status] = trees;
}

TEST_P(PowerCut, AnApplyOfEveryEntryKindRecoversFromEveryCut) {
  Folders folders(game_parent_);
  const std::string id = plan_every_kind(folders);
  Expectation expected{id, {folders.game(), folders.downloads()}, {}, all_contents(folders)};
  untouched(expected, digests(expected.trees));

  Result<transaction::AppliedPlan> applied;
  auto rec = record(folders, [&] { applied = transaction::apply_plan(folders.desktop(), id); });
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_EQ(folders.status(id), "committed");
  expected.by_status["committed"] = digests(expected.trees);
  // Once lost: the original parked in a backups folder whose own name was not on the disk yet, and
  // a folder moved into a new ancestor folder the same way; the extracted files (the end) unflushed.
  explore_road("apply", folders, rec, expected, [](const Recording& rec, std::size_t last) {
    return renamed_to(rec.ops[last], "/1.original") || renamed_to(rec.ops[last], "/data/pack");
  });
}

TEST_P(PowerCut, ARollbackOfACommittedTransactionRecoversFromEveryCut) {
  Folders folders(game_parent_);
  const std::string id = plan_every_kind(folders);
  Expectation expected{id, {folders.game(), folders.downloads()}, {}, {}};
  expected.by_status["rolled_back"] = digests(expected.trees);
  ASSERT_TRUE(transaction::apply_plan(folders.desktop(), id));
  expected.by_status["committed"] = digests(expected.trees);
  expected.contents = all_contents(folders);

  Status rolled_back;
  auto rec = record(folders, [&] { rolled_back = transaction::rollback_transaction(folders.desktop(), id); });
  ASSERT_TRUE(rolled_back) << rolled_back.error().display();
  ASSERT_EQ(folders.status(id), "rolled_back");
  // Once mixed: an entry recorded as undone whose renames back had not reached the disk.
  explore_road("rollback", folders, rec, expected, first_entry_undone);
}

TEST_P(PowerCut, ARecoveryCutAtEachOfItsOwnStepsRecoversWhenRunAgain) {
  Folders folders(game_parent_);
  const std::string id = plan_every_kind(folders);
  Expectation expected{id, {folders.game(), folders.downloads()}, {}, all_contents(folders)};
  expected.by_status["rolled_back"] = digests(expected.trees);

  // The apply is cut just before its closing record: every entry done, the transaction applying.
  Result<transaction::AppliedPlan> applied;
  auto apply = record(folders, [&] { applied = transaction::apply_plan(folders.desktop(), id); });
  ASSERT_TRUE(applied) << applied.error().display();
  std::vector<std::size_t> commits;
  for (std::size_t i = 0; i < apply.ops.size(); ++i) {
    if (apply.ops[i].kind == platform::IoChange::DbCommit) commits.push_back(i);
  }
  ASSERT_GE(commits.size(), 2u);
  CrashState cut{commits.back(), std::vector<bool>(commits.back(), true), {apply.ops[commits[commits.size() - 2]].db}};
  folders.close();
  materialise(apply, cut);
  folders.open();
  ASSERT_EQ(folders.status(id), "applying");

  Result<std::vector<std::string>> recovered;
  auto rec = record(folders, [&] { recovered = transaction::recover_pending_transactions(folders.ctx()); });
  ASSERT_TRUE(recovered) << recovered.error().display();
  ASSERT_EQ(folders.status(id), "rolled_back");
  explore_road("recovery", folders, rec, expected, first_entry_undone);
}

// A transaction planned and applied within one road: its id is known once the plan is stored.
struct PlannedRun {
  std::string id;
  std::optional<AppError> error;
};

template <typename Plan>
PlannedRun plan_and_apply(const Folders& folders, Plan&& plan) {
  PlannedRun run;
  Result<records::FilePlan> planned = plan();
  if (!planned) {
    run.error = planned.error();
    return run;
  }
  run.id = planned->id;
  if (auto applied = transaction::apply_plan(folders.ctx(), run.id); !applied) run.error = applied.error();
  return run;
}

// Writes out the state at the end of the recording, everything on the disk, and reopens it: the
// next road starts from what the last one left.
void continue_after(Folders& folders, const Recording& rec) {
  folders.close();
  materialise(rec, end_state(rec));
  folders.open();
}

TEST(PowerCutOfTheTrash, AMoveToTheTrashAndItsRestoreRecoverFromEveryCut) {
  Folders folders;
  const auto& game = folders.game();
  write_file(game / "mods/a.esp", "plugin a");
  write_file(game / "pack/a.txt", "pack a");
  write_file(game / "pack/inner/b.txt", "pack b");
  const std::vector<fs::path> trees{game, folders.roots().trash_dir()};
  const auto before = digests(trees);
  const auto contents = all_contents(folders);

  records::TrashRequest request;
  request.paths = {(game / "mods/a.esp").native(), (game / "pack").native()};
  request.game_id = std::string(kGameId);
  PlannedRun trashed;
  auto moved = record(folders, [&] {
    trashed = plan_and_apply(folders, [&] { return trash::move_paths_to_trash_guarded(folders.ctx(), request); });
  });
  ASSERT_FALSE(trashed.error) << trashed.error->display();
  const auto in_trash = digests(trees);
  // Before the commit only the game folder is compared: the item folders of a cut planning may stay.
  Expectation to_trash{trashed.id, trees, {}, contents};
  untouched(to_trash, {before[0], std::nullopt});
  to_trash.by_status["committed"] = {in_trash[0], in_trash[1]};
  // Once lost (the end, committed): the item folder whose own name was not on the disk yet.
  explore_road("trash move", folders, moved, to_trash);

  // The restore starts from the committed move, as it was on disk at the end of the run.
  continue_after(folders, moved);
  std::vector<std::string> ids;
  {
    auto guard = folders.ctx().db.lock();
    auto read = guard->query_all("SELECT id FROM trash_items ORDER BY id", {},
                                 [](const db::Row& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(read) << read.error().display();
    ids = *read;
  }
  ASSERT_EQ(ids.size(), 2u);
  PlannedRun restored;
  auto back = record(folders, [&] {
    restored = plan_and_apply(folders, [&] { return trash::plan_trash_restore(folders.ctx(), ids, false); });
  });
  ASSERT_FALSE(restored.error) << restored.error->display();
  EXPECT_EQ(tree_digest(game), *before[0]);
  Expectation from_trash{restored.id, {game}, {}, all_contents(folders)};
  untouched(from_trash, {in_trash[0]});
  from_trash.by_status["committed"] = {before[0]};
  explore_road("trash restore", folders, back, from_trash);
}

TEST(PowerCutOfSnapshots, ASnapshotAndItsRestoreRecoverFromEveryCut) {
  Folders folders;
  const auto& game = folders.game();
  write_file(game / "keep.txt", "keep");
  write_file(game / "edit.txt", "old");
  write_file(game / "gone.txt", "gone");
  write_file(game / "data/inner/c.txt", "inner c");
  const auto snapshotted = digests({game});
  const auto before = all_contents(folders);

  std::string snapshot_id;
  PlannedRun taken;
  auto take = record(folders, [&] {
    taken = plan_and_apply(folders, [&]() -> Result<records::FilePlan> {
      auto made = snapshot::create_game_snapshot(folders.ctx(), kGameId, "power cut");
      if (!made) return fail(std::move(made.error()));
      snapshot_id = made->first.id;
      return std::move(made->second);
    });
  });
  ASSERT_FALSE(taken.error) << taken.error->display();
  const fs::path copies = folders.roots().snapshots_dir() / snapshot_id / "files";
  Expectation snap{taken.id, {game, copies}, {}, before};
  untouched(snap, {snapshotted[0], std::nullopt});
  snap.by_status["committed"] = {snapshotted[0], snapshotted[0]};
  // Once lost (the end, committed): the snapshot folder whose own name was not on the disk yet.
  explore_road("snapshot", folders, take, snap);

  continue_after(folders, take);
  fs::remove(game / "edit.txt");
  write_file(game / "edit.txt", "new!");
  fs::remove(game / "gone.txt");
  write_file(game / "mods/added.txt", "added");
  const auto changed = digests({game});
  const auto contents = all_contents(folders);
  PlannedRun restored;
  auto back = record(folders, [&] {
    restored = plan_and_apply(folders, [&] { return snapshot::plan_snapshot_restore(folders.ctx(), kGameId, snapshot_id); });
  });
  ASSERT_FALSE(restored.error) << restored.error->display();
  EXPECT_EQ(read_file(game / "edit.txt"), "old");
  EXPECT_EQ(read_file(game / "gone.txt"), "gone");
  Expectation restore{restored.id, {game}, {}, contents};
  untouched(restore, changed);
  restore.by_status["committed"] = digests({game});
  explore_road("snapshot restore", folders, back, restore);
}

// The files of a data root, its own private folder and databases left out: what a move copies.
Digest data_digest(const fs::path& root) {
  Digest out = tree_digest(root);
  std::erase_if(out, [](const auto& entry) {
    const auto& name = entry.first;
    return name == "private" || name.starts_with("private/") || name.starts_with("manager.db");
  });
  return out;
}

// A folder removed with everything in it at the end of the test.
struct Scratch {
  Scratch() : path(make_temp(scratch_parent())) {}
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(PowerCutOfAStorageMove, TheDataRootCopyAtStartUpRecoversFromEveryCut) {
  Scratch scratch;
  const fs::path app = scratch.path / "app";
  const fs::path parent = scratch.path / "dest";
  const fs::path target = parent / storage_location::kMovedRootName;
  fs::create_directories(parent);
  fs::create_directories(scratch.path / "game");
  {
    auto location = storage_location::open_storage_location_db(app);
    ASSERT_TRUE(location) << location.error().display();
    auto root = storage_location::resolve_data_root(*location);
    ASSERT_TRUE(root) << root.error().display();
    ASSERT_EQ(*root, app);
    ASSERT_TRUE(storage_location::manager_root_paths(app));
    auto db = schema::open_manager_db(app / db::kManagerDbFileName);
    ASSERT_TRUE(db) << db.error().display();
    write_file(app / "Mods/a.txt", "library file");
    write_file(app / "Mods/sub/b.bin", std::string("\0\1\2", 3));
    write_file(app / "backups/txn_1/0.original", "an original");
    write_file(app / "trash/trash_1/payload", "trashed");
    {
      auto guard = db->lock();
      ASSERT_TRUE(guard->execute(
          "INSERT INTO games (id,name,slug,root_path,cover_path,created_at,updated_at) VALUES (?1,'G','g',?2,?3,'t','t')",
          {kGameId, (scratch.path / "game").native(), (app / "Mods/cover.png").native()}));
    }
    auto requested = storage_location::request_storage_migration(*location, app, *db, parent.native());
    ASSERT_TRUE(requested) << requested.error().display();
  }
  const Digest before = data_digest(app);
  std::multiset<std::string> contents;
  for (const auto& [name, digest] : before) {
    if (digest != "dir") contents.insert(digest);
  }

  Recording rec = [&] {
    auto location = storage_location::open_storage_location_db(app);
    if (!location) throw std::runtime_error(location.error().display());
    Recorder recorder({scratch.path}, {app / db::kManagerDbFileName,
                                       app / storage_location::kPrivateDirName / storage_location::kStorageLocationDbName});
    auto root = storage_location::resolve_data_root(*location);
    auto recorded = recorder.finish();
    EXPECT_TRUE(root) << root.error().display();
    if (root) EXPECT_EQ(*root, target);
    return recorded;
  }();
  ASSERT_TRUE(rec.problems.empty()) << rec.problems.front();
  ASSERT_EQ(data_digest(target), before);
  std::cout << "storage move: " << rec.ops.size() << " operations recorded" << std::endl;

  // After any cut, the next start runs on the old root as it was, or on the new one holding all of
  // it with manager.db's paths rewritten; a move that cannot go on is recorded as failed.
  const auto check = [&](const CrashState& state, int& shown) {
    materialise(rec, state);
    std::string why;
    {
      auto location = storage_location::open_storage_location_db(app);
      if (!location) {
        why += "the location database does not open: " + location.error().display() + "\n";
      } else if (auto root = storage_location::resolve_data_root(*location); !root) {
        why += "the start stops: " + root.error().display() + "\n";
      } else {
        if (data_digest(app) != before) why += "the old data root changed\n";
        if (*root == target) {
          if (data_digest(target) != before) why += "the new data root does not hold every file\n";
          auto db = schema::open_manager_db(target / db::kManagerDbFileName);
          if (!db) {
            why += "the new manager.db does not open: " + db.error().display() + "\n";
          } else {
            auto guard = db->lock();
            auto cover = guard->query_scalar<std::string>("SELECT cover_path FROM games WHERE id=?1", {kGameId});
            if (!cover || *cover != (target / "Mods/cover.png").native())
              why += "the new manager.db's paths are not rewritten\n";
          }
        } else if (*root != app) {
          why += "the start runs on " + root->native() + "\n";
        } else if (auto error = storage_location::read_storage_migration_error(*location); !error || !*error) {
          why += "the start stayed on the old root without recording why\n";
        }
      }
    }
    std::multiset<std::string> present = contents_below(scratch.path);
    for (const auto& content : contents) {
      if (!present.contains(content)) why += "a file with SHA-256 " + content + " is gone\n";
    }
    if (why.empty()) return true;
    if (shown++ < kShownFailures) ADD_FAILURE() << "storage move: " << why << describe(rec, state);
    return false;
  };
  // Once lost (the end, switched over): the copy's folders, whose names were never flushed.
  const auto options = options_from_environment();
  ExploreOptions in_full;
  in_full.seed = options.seed;
  in_full.only = [&](std::size_t point) { return point == rec.ops.size(); };
  for (const auto& [road, chosen] :
       {std::pair{"storage move", options}, std::pair{"storage move (pinned cuts in full)", in_full}}) {
    int shown = 0;
    auto explored = explore(rec, chosen, [&](const CrashState& state) { return check(state, shown); });
    report(road, explored);
    EXPECT_EQ(explored.recovered, explored.states) << road << " (seed " << explored.seed << ")";
    EXPECT_GT(explored.states, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut,
                         ::testing::Values(Layout{"SameVolume", false}, Layout{"GameOnAnotherVolume", true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::power_cut
