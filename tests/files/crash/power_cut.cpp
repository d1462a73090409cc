/*
 * Records the file operations and database commits of a run, works out which disk states a power
 * cut could have left behind, and rebuilds them for a recovery test. While a Recorder is alive,
 * the platform's change watcher feeds it operations on numbered nodes, and finish() hands over the
 * Recording. explore() walks through the cut points, chooses which unflushed operations survive
 * and passes each new state to a callback. materialise() writes such a state into the recorded
 * folders, replacing what they hold, and adapts the inode numbers kept in the journal tables.
 */
#include "power_cut.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "storage/db/connection.hpp"

namespace vlm::power_cut {

namespace {

using platform::IoChange;

// Side files that SQLite keeps next to a database. They are left out of the file scan, and those
// of a previous state are deleted before a database is put back.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};
// Identities of objects a state lacks are moved out of the way of every real inode number.
constexpr std::uint64_t kAbsentInodeBase = std::uint64_t{1} << 62;
// The first eight elements of a recorded object identity hold the inode number, lowest byte first.
constexpr std::size_t kInodeBytes = 8;

// A file that cannot be opened reads as empty. A missing WAL and an empty one are therefore the
// same to the callers, and neither is written back.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write " + path.string());
}

// lstat describes a link itself and not its target. The pair {0, 0} stands for an object that
// could not be examined.
std::pair<std::uint64_t, std::uint64_t> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// These change a folder's entries, so they become certain through a flush of the folder. A Write
// becomes certain through a flush of its file.
bool is_name_op(IoChange kind) {
  return kind == IoChange::Create || kind == IoChange::Mkdir || kind == IoChange::Remove || kind == IoChange::Rename;
}

// Operations that a cut can undo one by one. Flushes change nothing themselves, and commits are
// modelled by choosing a database copy, so neither counts here.
bool survivable(IoChange kind) { return is_name_op(kind) || kind == IoChange::Write; }

std::string parent_text(const std::string& path) { return fs::path(path).parent_path().native(); }
std::string name_text(const std::string& path) { return fs::path(path).filename().native(); }

const char* kind_name(IoChange kind) {
  switch (kind) {
    case IoChange::Create: return "create";
    case IoChange::Write: return "write";
    case IoChange::Mkdir: return "mkdir";
    case IoChange::Rename: return "rename";
    case IoChange::Remove: return "remove";
    case IoChange::FileFlush: return "flush file";
    case IoChange::FolderFlush: return "flush folder";
    case IoChange::DbCommit: return "commit";
  }
  return "?";
}

// The files and folders a state holds, from the initial entries and the surviving operations.
struct Tree {
  // Entries map a parent node and a name to a node; content maps a file node to an index into the
  // recording's contents, with -1 for an empty file. Names and bytes are kept apart, so a rename
  // moves a file without touching its content.
  std::map<std::pair<int, std::string>, int> entries;
  std::map<int, int> content;
};

// Replays the surviving operations in their recorded order on top of the initial tree, stopping at
// the cut. Lost ones are skipped as if they had not happened.
Tree build_tree(const Recording& rec, const CrashState& state) {
  Tree tree{rec.initial_entries, rec.initial_content};
  for (std::size_t i = 0; i < state.point; ++i) {
    if (!state.survived[i]) continue;
    const Op& op = rec.ops[i];
    switch (op.kind) {
      case IoChange::Create:
        tree.entries[{op.parent, op.name}] = op.node;
        // The file stays empty until a later Write survives. A kept create with a lost write gives
        // a file of zero length.
        tree.content[op.node] = -1;
        break;
      case IoChange::Mkdir: tree.entries[{op.parent, op.name}] = op.node; break;
      // A recorded write carries the complete file, so the last surviving one decides the content
      // whatever became of those before it.
      case IoChange::Write: tree.content[op.node] = op.content; break;
      case IoChange::Rename: {
        const auto from = tree.entries.find({op.parent, op.name});
        // The old name is dropped only while it still refers to this node; another object that has
        // taken the name stays.
        if (from != tree.entries.end() && from->second == op.node) tree.entries.erase(from);
        // An existing entry of that name is replaced, as a rename does on disk. The replaced node
        // keeps its content but can no longer be reached by this name.
        tree.entries[{op.to_parent, op.to_name}] = op.node;
        break;
      }
      case IoChange::Remove: {
        const auto at = tree.entries.find({op.parent, op.name});
        if (at != tree.entries.end() && at->second == op.node) tree.entries.erase(at);
        break;
      }
      // Flushes and commits leave the tree as it is. explore() has already used the flushes to
      // decide what must survive.
      default: break;
    }
  }
  return tree;
}

// Regroups the flat entry map by parent folder. The map is ordered by parent and name, so the
// names in each list come out sorted, which keeps signatures comparable.
std::map<int, std::vector<std::pair<std::string, int>>> children_of(const Tree& tree) {
  std::map<int, std::vector<std::pair<std::string, int>>> children;
  for (const auto& [key, node] : tree.entries) children[key.first].emplace_back(key.second, node);
  return children;
}

// A text that is equal exactly for states that put the same bytes under the same names.
std::string signature(const Recording& rec, const Tree& tree, const std::vector<int>& dbs) {
  const auto children = children_of(tree);
  std::string out = "db";
  // The database copies are part of the state: the same files with a different commit need a check
  // of their own.
  for (const int db : dbs) out += " " + std::to_string(db);
  out += "\n";
  // The walk starts at the roots, so a surviving file whose folder was lost does not appear.
  // States that differ only in such unreachable nodes count as one.
  std::vector<std::pair<std::string, int>> stack;
  for (std::size_t r = 0; r < rec.root_nodes.size(); ++r) stack.emplace_back(rec.roots[r].native(), rec.root_nodes[r]);
  while (!stack.empty()) {
    const auto [path, node] = stack.back();
    stack.pop_back();
    if (rec.is_dir[static_cast<std::size_t>(node)]) {
      out += path + "/\n";
      if (auto found = children.find(node); found != children.end()) {
        for (const auto& [name, child] : found->second) stack.emplace_back(path + "/" + name, child);
      }
    } else {
      const auto content = tree.content.find(node);
      const int index = content == tree.content.end() ? -1 : content->second;
      out += path + " " +
             std::to_string(
                 std::hash<std::string>{}(index < 0 ? std::string() : rec.contents[static_cast<std::size_t>(index)])) +
             "\n";
    }
  }
  return out;
}

// Rewrites every recorded identity ({"volume":..,"object":[..]}) inside a JSON value.
bool remap_identities(nlohmann::json& value, const std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>& moved) {
  bool changed = false;
  if (value.is_object()) {
    // An identity is recognised by its shape: an unsigned volume and an object array of at least
    // eight elements. Other JSON is searched for nested identities.
    const auto volume = value.find("volume");
    const auto object = value.find("object");
    if (volume != value.end() && object != value.end() && volume->is_number_unsigned() && object->is_array() &&
        object->size() >= kInodeBytes) {
      std::uint64_t inode = 0;
      // Assembles the number from its lowest byte up: the elements 1, 2, 0, 0, 0, 0, 0, 0 give 1 +
      // 2 * 256 = 513. Line by line the reverse happens below; elements after the eighth and the
      // volume stay as recorded.
      for (std::size_t i = 0; i < kInodeBytes; ++i) inode |= (*object)[i].get<std::uint64_t>() << (8 * i);
      const auto found = moved.find({volume->get<std::uint64_t>(), inode});
      if (found != moved.end()) {
        for (std::size_t i = 0; i < kInodeBytes; ++i) (*object)[i] = (found->second >> (8 * i)) & 0xff;
        return true;
      }
      return false;
    }
  }
  if (value.is_object() || value.is_array()) {
    // The recursive call stands left of the ||. The other way round, the first change would
    // short-circuit the rest and leave later identities with old numbers.
    for (auto& element : value) changed = remap_identities(element, moved) || changed;
  }
  return changed;
}

void remap_column(db::Connection& conn, std::string_view table, std::string_view column,
                  const std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>& moved) {
  // Changed rows are gathered first and updated after the read has finished, so the table is not
  // modified under a running query.
  std::vector<std::pair<std::int64_t, std::string>> changes;
  auto stmt = conn.prepare("SELECT rowid," + std::string(column) + " FROM " + std::string(table) + " WHERE " +
                           std::string(column) + " IS NOT NULL");
  if (!stmt) throw std::runtime_error(stmt.error().display());
  auto read = stmt->for_each({}, [&](const db::Row& row) -> Status {
    auto rowid = row.get<std::int64_t>(0);
    auto text = row.get<std::string>(1);
    // Rows whose values cannot be read, or whose text does not parse as JSON, keep their old value
    // and do not stop the others.
    if (!rowid || !text) return {};
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return {};
    if (remap_identities(doc, moved)) changes.emplace_back(*rowid, doc.dump());
    return {};
  });
  if (!read) throw std::runtime_error(read.error().display());
  for (const auto& [rowid, text] : changes) {
    // SQL cannot bind identifiers, so table and column are joined into the text; materialise()
    // passes them as literals. The JSON text and the row number are bound as parameters.
    auto ok = conn.execute("UPDATE " + std::string(table) + " SET " + std::string(column) + "=?1 WHERE rowid=?2",
                           {text, rowid});
    if (!ok) throw std::runtime_error(ok.error().display());
  }
}

}  // namespace

// Takes the snapshot first and starts watching last, so no operation can arrive before the tree it
// refers to is complete. The database paths must be known before the scan, which leaves those
// files out.
Recorder::Recorder(std::vector<fs::path> roots, std::vector<fs::path> db_files) {
  for (auto& root : roots) rec_.roots.push_back(fs::canonical(root));
  for (auto& db : db_files) {
    // A database may not exist yet, which weakly_canonical accepts. The roots go through
    // canonical, which throws if one is missing.
    rec_.db_files.push_back(fs::weakly_canonical(db));
    rec_.initial_dbs.push_back(DbCopy{static_cast<int>(rec_.initial_dbs.size()), read_bytes(rec_.db_files.back()),
                                      read_bytes(rec_.db_files.back().native() + "-wal")});
  }
  for (const auto& root : rec_.roots) {
    const int node = new_node(true, root.native());
    rec_.root_nodes.push_back(node);
    // The root is entered under its own path so that a file directly inside it finds its parent
    // node.
    live_[root.native()] = node;
    scan(node, root);
  }
  // The watcher keeps a raw pointer to this object, so the Recorder must stay in place until
  // finish() or the destructor removes it.
  platform::set_io_change_watcher(&Recorder::on_change, this);
  active_ = true;
}

Recorder::~Recorder() {
  // Skipped after finish(), because by then another Recorder may have registered its own watcher.
  if (active_) platform::set_io_change_watcher(nullptr, nullptr);
}

Recording Recorder::finish() {
  // Watching ends before the recording is moved out, so no later change can write into the emptied
  // one. The Recorder has nothing left to give afterwards.
  platform::set_io_change_watcher(nullptr, nullptr);
  active_ = false;
  return std::move(rec_);
}

void Recorder::scan(int dir_node, const fs::path& path) {
  for (const auto& entry : fs::directory_iterator(path)) {
    const auto name = entry.path().filename().native();
    // Databases are kept as whole copies per commit and not as file nodes, so they must not enter
    // the tree.
    if (is_database_file(entry.path())) continue;
    // The status is that of the entry itself, so a symbolic link is reported as a problem below
    // and not followed.
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) {
      const int node = new_node(true, entry.path().native());
      rec_.initial_entries[{dir_node, name}] = node;
      live_[entry.path().native()] = node;
      scan(node, entry.path());
    } else if (fs::is_regular_file(status)) {
      const int node = new_node(false, entry.path().native());
      rec_.initial_entries[{dir_node, name}] = node;
      live_[entry.path().native()] = node;
      rec_.contents.push_back(read_bytes(entry.path()));
      rec_.initial_content[node] = static_cast<int>(rec_.contents.size() - 1);
    } else {
      // Problems are collected and not thrown. The recording goes on, and whoever uses it can see
      // that it does not cover everything.
      rec_.problems.push_back("not a file or folder: " + entry.path().native());
    }
  }
}

bool Recorder::is_database_file(const fs::path& path) const {
  for (const auto& db : rec_.db_files) {
    if (path == db) return true;
    for (const auto suffix : kCompanions) {
      if (path.native() == db.native() + std::string(suffix)) return true;
    }
  }
  return false;
}

// Slots number the databases: those named at construction come first, then databases found in the
// watched folders as they commit. With two named ones, the first found gets slot 2. A commit to
// any other file yields no slot and is ignored.
std::optional<int> Recorder::database_slot(const std::string& path) {
  const fs::path file = fs::weakly_canonical(path);
  for (std::size_t i = 0; i < rec_.db_files.size(); ++i) {
    if (file == rec_.db_files[i]) return static_cast<int>(i);
  }
  if (!watched(file.native())) return std::nullopt;
  const auto node = node_at(file.native());
  if (!node) return std::nullopt;
  // Databases found later are tracked by node and not by path, so one that is renamed between two
  // commits keeps its slot.
  for (std::size_t i = 0; i < rec_.db_nodes.size(); ++i) {
    if (rec_.db_nodes[i] == *node) return static_cast<int>(rec_.db_files.size() + i);
  }
  rec_.db_nodes.push_back(*node);
  return static_cast<int>(rec_.db_files.size() + rec_.db_nodes.size() - 1);
}

// The node number is the index into is_dir and identity, which therefore grow together. The
// identity is read at once, while the object is still at this path.
int Recorder::new_node(bool dir, const std::string& path) {
  rec_.is_dir.push_back(dir);
  rec_.identity.push_back(identity_of(path));
  return static_cast<int>(rec_.is_dir.size() - 1);
}

std::optional<int> Recorder::node_at(const std::string& path) {
  const auto found = live_.find(path);
  if (found == live_.end()) return std::nullopt;
  return found->second;
}

// Compares whole path components, so /data/mods2 is not taken to be inside /data/mods. The root
// itself counts as watched.
bool Recorder::watched(const std::string& path) const {
  const fs::path p(path);
  for (const auto& root : rec_.roots) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end() && q != p.end() && *r == *q; ++r, ++q) {
    }
    if (r == root.end()) return true;
  }
  return false;
}

// A plain function as the watcher needs, with the object passed through the pointer. The views are
// copied into strings because the recorded operation outlives this call.
void Recorder::on_change(void* self, IoChange change, std::string_view path, std::string_view other) {
  static_cast<Recorder*>(self)->record(change, std::string(path), std::string(other));
}

// Turns a reported path into nodes using the names that are live at this moment, then updates
// those names. Changes must therefore arrive in the order they happened. Anything that refers to
// an unknown node is noted as a problem and not recorded.
void Recorder::record(IoChange change, const std::string& path, const std::string& other) {
  Op op;
  op.kind = change;
  op.path = path;
  op.other = other;
  if (change == IoChange::DbCommit) {
    const auto slot = database_slot(path);
    if (!slot) return;
    // Both the main file and the WAL are copied, since a commit may so far be in the WAL alone.
    DbCopy copy{*slot, read_bytes(path), read_bytes(path + "-wal")};
    // A commit noted twice (by the log and after its statement) is one commit.
    for (auto last = rec_.db_copies.rbegin(); last != rec_.db_copies.rend(); ++last) {
      // Only the newest copy of the same slot is compared. Returning to an older content later
      // still counts as a new commit.
      if (last->slot != *slot) continue;
      if (last->main == copy.main && last->wal == copy.wal) return;
      break;
    }
    rec_.db_copies.push_back(std::move(copy));
    op.db = static_cast<int>(rec_.db_copies.size() - 1);
    rec_.ops.push_back(std::move(op));
    return;
  }
  const bool inside = watched(path);
  // With one end outside the watched folders the move has a node on one side only and cannot be
  // replayed. If both ends are outside, the next check drops it quietly.
  if (change == IoChange::Rename && inside != watched(other)) {
    rec_.problems.push_back("rename across the watched folders: " + path + " -> " + other);
    return;
  }
  if (!inside) return;
  const auto missing = [&](const std::string& what) {
    rec_.problems.push_back(std::string(kind_name(change)) + " of an unrecorded " + what);
  };
  const auto parent = [&](const std::string& of) -> bool {
    auto found = node_at(parent_text(of));
    if (!found) {
      missing("folder of " + of);
      return false;
    }
    return true;
  };
  switch (change) {
    case IoChange::Create:
    case IoChange::Mkdir: {
      if (!parent(path)) return;
      op.parent = *node_at(parent_text(path));
      op.name = name_text(path);
      // Each create or mkdir starts a new node, even under a name used before, so an old and a new
      // file of the same name keep separate histories.
      op.node = new_node(change == IoChange::Mkdir, path);
      live_[path] = op.node;
      break;
    }
    case IoChange::Rename: {
      auto node = node_at(path);
      if (!node) return missing(path);
      if (!parent(path) || !parent(other)) return;
      op.node = *node;
      op.parent = *node_at(parent_text(path));
      op.name = name_text(path);
      op.to_parent = *node_at(parent_text(other));
      op.to_name = name_text(other);
      // The names below a moved folder move with it.
      std::vector<std::pair<std::string, int>> moved;
      // Names sharing the prefix lie together in the sorted map, but not all of them are inside
      // the folder. When /r/a moves to /r/b, /r/a/x becomes /r/b/x while /r/a-1 stays. That name
      // even sorts ahead of /r/a/x, so the walk skips it and goes on.
      for (auto it = live_.lower_bound(path); it != live_.end() && it->first.starts_with(path);) {
        if (it->first == path || it->first[path.size()] == '/') {
          moved.emplace_back(other + it->first.substr(path.size()), it->second);
          it = live_.erase(it);
        } else {
          ++it;
        }
      }
      // The new names go in after the walk, so it cannot meet them. A name that existed at the
      // target now refers to the moved node.
      for (auto& [name, moved_node] : moved) live_[name] = moved_node;
      break;
    }
    case IoChange::Remove: {
      auto node = node_at(path);
      if (!node) return missing(path);
      if (!parent(path)) return;
      op.node = *node;
      op.parent = *node_at(parent_text(path));
      op.name = name_text(path);
      live_.erase(path);
      break;
    }
    case IoChange::Write: {
      auto node = node_at(path);
      if (!node) return missing(path);
      op.node = *node;
      // Reads the whole file as it is when the change is reported, so the write must be visible on
      // disk by then. Later operations refer to this copy by index and leave it unchanged.
      rec_.contents.push_back(read_bytes(path));
      op.content = static_cast<int>(rec_.contents.size() - 1);
      break;
    }
    case IoChange::FileFlush:
    case IoChange::FolderFlush: {
      auto node = node_at(path);
      if (!node) return missing(path);
      // A flush needs just the node: explore() compares it with the node of a write, or with the
      // parent folder of a name change.
      op.node = *node;
      break;
    }
    default: break;
  }
  rec_.ops.push_back(std::move(op));
}

ExploreOptions options_from_environment() {
  ExploreOptions options;
  const char* full = std::getenv("VLM_POWER_CUT_FULL");
  // Unset, empty or "0" selects the short run; any other value keeps the defaults of
  // ExploreOptions.
  if (!(full && *full && std::string_view(full) != "0")) {
    // Up to 4 open operations are tried in all of at most 16 combinations. Beyond that 16 are
    // sampled, so both ways cost about the same, and one new state per cut point is checked.
    options.exhaustive_limit = 4;
    options.sample = 16;
    options.per_point = 1;
  }
  if (const char* seed = std::getenv("VLM_POWER_CUT_SEED"); seed && *seed) {
    options.seed = std::strtoull(seed, nullptr, 10);
  } else {
    // Every run explores something different. The seed is returned in the Exploration, and setting
    // it in VLM_POWER_CUT_SEED repeats the choices for the same recording and options.
    options.seed = std::random_device{}();
  }
  return options;
}

// Works in three steps: find out when each operation becomes certain, find out which earlier
// operations it implies, then for every cut point choose among those still open. The check gets
// states that respect both rules and returns whether recovery succeeded.
Exploration explore(const Recording& rec, const ExploreOptions& options,
                    const std::function<bool(const CrashState&)>& check) {
  const auto& ops = rec.ops;
  const std::size_t n = ops.size();
  // The first flush after each operation that makes it certain (n: none).
  std::vector<std::size_t> covered_at(n, n);
  const auto next_flush = [&](std::size_t after, IoChange kind, int node) {
    for (std::size_t j = after + 1; j < n; ++j) {
      if (ops[j].kind == kind && ops[j].node == node) return j;
    }
    return n;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Op& op = ops[i];
    if (op.kind == IoChange::Write) {
      covered_at[i] = next_flush(i, IoChange::FileFlush, op.node);
    } else if (op.kind == IoChange::Rename) {
      // A rename touches two folders and is certain once both are flushed, hence the later one.
      // With flushes at 5 and 9 it is covered at 9; if either is missing the result is n, not
      // covered at all.
      covered_at[i] = std::max(next_flush(i, IoChange::FolderFlush, op.parent),
                               next_flush(i, IoChange::FolderFlush, op.to_parent));
    } else if (is_name_op(op.kind)) {
      covered_at[i] = next_flush(i, IoChange::FolderFlush, op.parent);
    }
  }
  // The operations each one must follow: the one before it on its object and on each name it touches.
  std::vector<std::vector<std::size_t>> before(n);
  {
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < n; ++i) {
      const Op& op = ops[i];
      if (!survivable(op.kind)) continue;
      // Keys name a node ("n7") or a folder entry ("e3/a.txt"). In create, write, rename of one
      // file each follows the one before, so a kept rename keeps the write and the create too. A
      // new folder and the files created in it share no key, so a file may survive while its
      // folder does not.
      std::vector<std::string> keys{"n" + std::to_string(op.node)};
      if (is_name_op(op.kind)) keys.push_back("e" + std::to_string(op.parent) + "/" + op.name);
      if (op.kind == IoChange::Rename) keys.push_back("e" + std::to_string(op.to_parent) + "/" + op.to_name);
      for (const auto& key : keys) {
        if (auto found = last.find(key); found != last.end()) before[i].push_back(found->second);
        last[key] = i;
      }
    }
  }
  const auto close = [&](std::vector<bool>& survived, std::size_t point) {
    // Entries in before[i] are all smaller than i. Walking backwards therefore reaches what was
    // just added, and one pass is enough for whole chains.
    for (std::size_t i = point; i-- > 0;) {
      if (!survived[i]) continue;
      for (std::size_t j : before[i]) survived[j] = true;
    }
  };

  Exploration result;
  result.seed = options.seed;
  std::mt19937_64 random(options.seed);
  std::unordered_set<std::string> seen;
  const std::size_t slots = rec.db_files.size() + rec.db_nodes.size();
  // -1 means that no commit has been passed in that slot, so its state is the one from the start
  // of the recording.
  std::vector<int> last_dbs(slots, -1);
  // A cut at point p comes after the first p operations. Both ends are included: before anything
  // happened and after everything did.
  for (std::size_t point = 0; point <= n; ++point) {
    if (point > 0 && ops[point - 1].kind == IoChange::DbCommit) {
      last_dbs[static_cast<std::size_t>(rec.db_copies[static_cast<std::size_t>(ops[point - 1].db)].slot)] =
          ops[point - 1].db;
    }
    std::vector<std::vector<int>> dbs{last_dbs};
    // If the next operation is a commit, the cut may fall just before or just after it took hold
    // in the file, so both database copies are tried with the same files.
    if (point < n && ops[point].kind == IoChange::DbCommit) {
      dbs.push_back(last_dbs);
      dbs.back()[static_cast<std::size_t>(rec.db_copies[static_cast<std::size_t>(ops[point].db)].slot)] = ops[point].db;
    }
    // The skip comes after the database bookkeeping on purpose. Skipping earlier would miss
    // commits at points the filter leaves out and give later points old copies.
    if (options.only && !options.only(point)) continue;

    std::vector<bool> forced(point, false);
    // An operation must survive if its flush lies before the cut. A write at 3 with a flush at 5
    // is still open at point 5, where operations 0 to 4 have run, and is forced from point 6 on.
    for (std::size_t i = 0; i < point; ++i) forced[i] = survivable(ops[i].kind) && covered_at[i] < point;
    // Whatever a forced operation depends on is then certain too and must not remain among the
    // open ones.
    close(forced, point);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < point; ++i) {
      if (survivable(ops[i].kind) && !forced[i]) open.push_back(i);
    }
    std::vector<std::vector<bool>> choices;
    if (open.size() <= options.exhaustive_limit) {
      // Each bit of the mask decides over one open operation: 3 of them give 8 choices. The shift
      // is done in 64 bits, so exhaustive_limit has to stay below 64.
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << open.size()); ++mask) {
        std::vector<bool> pick(open.size());
        for (std::size_t b = 0; b < open.size(); ++b) pick[b] = ((mask >> b) & 1) != 0;
        choices.push_back(std::move(pick));
      }
    } else {
      // Losing everything and keeping everything are always among the choices. They count towards
      // the sample, so a sample of 16 has 14 random ones.
      choices.push_back(std::vector<bool>(open.size(), false));
      choices.push_back(std::vector<bool>(open.size(), true));
      for (std::size_t s = 2; s < options.sample; ++s) {
        std::vector<bool> pick(open.size());
        for (std::size_t b = 0; b < open.size(); ++b) pick[b] = (random() & 1) != 0;
        choices.push_back(std::move(pick));
      }
    }
    // With a cap on states per point, the first choices win. Shuffling keeps that from being the
    // choice that loses everything each time.
    std::shuffle(choices.begin(), choices.end(), random);
    ++result.points;
    std::size_t checked_here = 0;
    for (const auto& pick : choices) {
      for (const auto& db : dbs) {
        // Zero means no cap. Only states that were not seen before count, so repeats do not use up
        // the allowance.
        if (options.per_point != 0 && checked_here >= options.per_point) break;
        CrashState state{point, forced, db};
        for (std::size_t b = 0; b < open.size(); ++b) {
          if (pick[b]) state.survived[open[b]] = true;
        }
        // A picked operation brings in those it depends on, so different picks can end in the same
        // state. The signature below sorts these out.
        close(state.survived, point);
        // The set covers all cut points, so a state already checked at an earlier point is not
        // checked again at a later one.
        if (!seen.insert(signature(rec, build_tree(rec, state), db)).second) continue;
        ++checked_here;
        ++result.states;
        if (check(state)) ++result.recovered;
      }
    }
  }
  return result;
}

// Replaces what is in the recorded roots with the given state. The order matters: files first, as
// they get new inode numbers, then the databases, and last the journal rows that mention those
// numbers.
void materialise(const Recording& rec, const CrashState& state) {
  const Tree tree = build_tree(rec, state);
  const auto children = children_of(tree);
  // Maps each recorded volume and inode to the inode the rebuilt object has now. Without it the
  // journal would name objects that no longer exist.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> moved;
  std::set<int> present;
  std::map<int, fs::path> placed;
  // The lambda receives itself as an argument in order to recurse, because it cannot refer to its
  // own name while being defined.
  const auto write_node = [&](auto& self, int node, const fs::path& path) -> void {
    present.insert(node);
    placed[node] = path;
    if (rec.is_dir[static_cast<std::size_t>(node)]) {
      fs::create_directories(path);
      if (auto found = children.find(node); found != children.end()) {
        for (const auto& [name, child] : found->second) self(self, child, path / name);
      }
    } else {
      const auto content = tree.content.find(node);
      const int index = content == tree.content.end() ? -1 : content->second;
      write_bytes(path, index < 0 ? std::string() : rec.contents[static_cast<std::size_t>(index)]);
    }
    const auto now = identity_of(path);
    moved[rec.identity[static_cast<std::size_t>(node)]] = now.second;
  };
  for (std::size_t r = 0; r < rec.roots.size(); ++r) {
    // Databases that lie inside a root are deleted here too; they are written back further down.
    for (const auto& entry : fs::directory_iterator(rec.roots[r])) fs::remove_all(entry.path());
  }
  for (std::size_t r = 0; r < rec.roots.size(); ++r) {
    // The roots themselves stay what they are: only what is inside them was recorded.
    present.insert(rec.root_nodes[r]);
    if (auto found = children.find(rec.root_nodes[r]); found != children.end()) {
      for (const auto& [name, child] : found->second) write_node(write_node, child, rec.roots[r] / name);
    }
    moved[rec.identity[static_cast<std::size_t>(rec.root_nodes[r])]] = identity_of(rec.roots[r]).second;
  }
  std::uint64_t absent = kAbsentInodeBase;
  for (std::size_t node = 0; node < rec.is_dir.size(); ++node) {
    // Each missing object gets a number of its own, so the journal cannot mistake it for a real
    // one or for another missing one. emplace leaves an existing mapping alone, which matters when
    // an inode was reused and a present node has the same recorded identity.
    if (!present.contains(static_cast<int>(node))) moved.emplace(rec.identity[node], absent++);
  }

  for (std::size_t slot = 0; slot < rec.db_files.size() + rec.db_nodes.size(); ++slot) {
    // A state that lists fewer slots than the recording stands for no commit in the rest.
    const int chosen = slot < state.dbs.size() ? state.dbs[slot] : -1;
    fs::path file;
    if (slot < rec.db_files.size()) {
      file = rec.db_files[slot];
    } else if (const auto at = placed.find(rec.db_nodes[slot - rec.db_files.size()]); at != placed.end() && chosen >= 0) {
      file = at->second;
    } else {
      continue;  // not in this state, or as its file operations left it
    }
    // A negative choice gets here only for databases named at construction, since the branch above
    // requires a commit for the others. initial_dbs has exactly one copy for each named one.
    const DbCopy& db = chosen < 0 ? rec.initial_dbs[slot] : rec.db_copies[static_cast<std::size_t>(chosen)];
    // A WAL left over from the previous state must be gone, or SQLite could apply it to the main
    // file written here.
    for (const auto suffix : kCompanions) fs::remove(file.native() + std::string(suffix));
    write_bytes(file, db.main);
    if (!db.wal.empty()) write_bytes(file.native() + "-wal", db.wal);
  }
  // The engine's journal lives in manager.db, the first database.
  if (rec.db_files.empty() || rec.db_files.front().filename() != "manager.db") return;
  // Without the create option a missing database is an error and not silently replaced by an empty
  // one.
  auto conn = db::Connection::open(rec.db_files.front(), db::Connection::OpenOptions{.create = false});
  if (!conn) throw std::runtime_error(conn.error().display());
  remap_column(*conn, "file_transaction_journal", "entry_json", moved);
  remap_column(*conn, "file_transactions", "journal_json", moved);
}

// The state without any loss: every operation survived and each slot has its last commit, because
// later ones overwrite earlier ones in the loop.
CrashState end_state(const Recording& rec) {
  CrashState end{rec.ops.size(), std::vector<bool>(rec.ops.size(), true),
                 std::vector<int>(rec.db_files.size() + rec.db_nodes.size(), -1)};
  for (const auto& op : rec.ops) {
    if (op.kind == IoChange::DbCommit)
      end.dbs[static_cast<std::size_t>(rec.db_copies[static_cast<std::size_t>(op.db)].slot)] = op.db;
  }
  return end;
}

std::string describe(const Recording& rec, const CrashState& state) {
  std::ostringstream out;
  out << "cut after operation " << state.point << " of " << rec.ops.size() << ", database copies";
  for (const int db : state.dbs) out << " " << db;
  out << "\n";
  // Lists at most the last 40 operations before the cut: at point 100 these are 60 to 99.
  std::size_t begin = state.point > 40 ? state.point - 40 : 0;
  for (std::size_t i = begin; i < state.point; ++i) {
    const Op& op = rec.ops[i];
    // Flushes and commits get blanks in place of a mark, as they are neither kept nor lost by
    // themselves.
    out << "  " << i << (survivable(op.kind) ? (state.survived[i] ? " kept " : " LOST ") : "      ") << kind_name(op.kind)
        << " " << op.path;
    if (!op.other.empty()) out << " -> " << op.other;
    out << "\n";
  }
  return out.str();
}

}  // namespace vlm::power_cut
