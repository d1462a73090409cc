// What a power cut can leave behind, worked out from a recorded run. The recorder watches every
// change the file and database layers report (new files and folders, writes, renames, removals,
// file and folder flushes, database commits with a copy of manager.db and its log) below a few
// root folders. For each point of the record the explorer derives the states a cut there may
// leave: an operation survives when a later flush before the point covers it (a file's data by a
// flush of that file, a name by a flush of its folder, a rename by flushes of both its folders);
// every other may or may not survive, except that the operations on one object, and those on one
// name in a folder, keep their order. The database is the copy of the last commit before the
// point, or, with a commit in flight at the point, that one or the one before. Each state is
// materialised at the recorded paths (identities in the copied journal follow the new objects),
// and handed to a check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/platform/io_events.hpp"

namespace vlm::power_cut {

namespace fs = std::filesystem;

struct Op {
  platform::IoChange kind;
  int node = -1;
  int parent = -1;
  std::string name;
  int to_parent = -1;
  std::string to_name;
  int content = -1;  // Write: index of the bytes
  int db = -1;       // DbCommit: index of the copy
  std::string path;
  std::string other;
};

struct DbCopy {
  int slot = 0;
  std::string main;
  std::string wal;
};

struct Recording {
  std::vector<fs::path> roots;
  // The databases: the files named at the start (kept out of the trees), then the ones made in
  // the trees during the record, each known by its file's node.
  std::vector<fs::path> db_files;
  std::vector<DbCopy> initial_dbs;
  std::vector<int> db_nodes;
  // The nodes: folders and files, with the device and inode they had when recorded.
  std::vector<bool> is_dir;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> identity;
  // The state when the record began: entries and file contents, all on disk.
  std::map<std::pair<int, std::string>, int> initial_entries;
  std::map<int, int> initial_content;
  std::vector<int> root_nodes;
  std::vector<Op> ops;
  std::vector<std::string> contents;
  std::vector<DbCopy> db_copies;
  std::vector<std::string> problems;
};

// Watches the changes below `roots` from construction to finish(); the commits of `db_files`, and of
// any database made inside the roots meanwhile, are copied. The roots and the databases are taken
// as they are at construction.
class Recorder {
 public:
  Recorder(std::vector<fs::path> roots, std::vector<fs::path> db_files);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  Recording finish();

 private:
  static void on_change(void* self, platform::IoChange change, std::string_view path, std::string_view other);
  void record(platform::IoChange change, const std::string& path, const std::string& other);
  bool watched(const std::string& path) const;
  bool is_database_file(const fs::path& path) const;
  std::optional<int> database_slot(const std::string& path);
  int new_node(bool dir, const std::string& path);
  std::optional<int> node_at(const std::string& path);
  void scan(int dir_node, const fs::path& path);

  Recording rec_;
  std::map<std::string, int> live_;
  bool active_ = false;
};

// One state a cut can leave: which of the first `point` operations survived, and which copy of
// each database stands (-1: the one before the record, or for a database made during it, the
// file as its own operations left it).
struct CrashState {
  std::size_t point = 0;
  std::vector<bool> survived;
  std::vector<int> dbs;
};

// The state at the end of the record, everything on the disk.
CrashState end_state(const Recording& rec);

struct Exploration {
  std::size_t points = 0;
  std::size_t states = 0;  // distinct states materialised and checked
  std::size_t recovered = 0;
  std::uint64_t seed = 0;
};

struct ExploreOptions {
  // Every subset when a point leaves at most this many operations open, else a sample.
  std::size_t exhaustive_limit = 8;
  std::size_t sample = 256;
  // At most this many distinct states per point (0: no limit).
  std::size_t per_point = 0;
  std::uint64_t seed = 0;
  // Only the points this accepts, when set.
  std::function<bool(std::size_t point)> only;
};

// The options for this run: the full exploration when VLM_POWER_CUT_FULL is set, else a smaller
// sample; the seed from VLM_POWER_CUT_SEED, else a fresh one.
ExploreOptions options_from_environment();

// Materialises every state at the recorded paths and calls `check`, which answers whether the
// state recovered (and reports its own failures). States that lead to the same files and
// database are checked once.
Exploration explore(const Recording& rec, const ExploreOptions& options,
                    const std::function<bool(const CrashState&)>& check);

// Writes the state to the disk: the roots emptied and filled again, manager.db and its log from the
// chosen copy, and the identities that the copied journal records given the objects' new ones.
void materialise(const Recording& rec, const CrashState& state);

// The operations of a state that were left open to chance, for a failure message.
std::string describe(const Recording& rec, const CrashState& state);

}  // namespace vlm::power_cut
