// A data root and a registered game folder on real disks, manager.db opened and migrated, and
// the file-transaction context over them. Helpers read the state of a transaction row and take
// the digest of every file and folder of a tree.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "files/transaction/context.hpp"
#include "files/transaction/fingerprint.hpp"
#include "records/file_plan.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/location/managed_roots.hpp"
#include "storage/schema/open.hpp"

namespace vlm::transaction::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kGameId = "game_test";

// Creates the folder first, since fs::canonical fails on a path that does not exist. The result is
// absolute and free of links, so the root stored in the games table and the paths tests build from
// game() agree.
inline fs::path canonical_dir(const fs::path& path) {
  fs::create_directories(path);
  return fs::canonical(path);
}

// Throws instead of asserting, as do the helpers below: Engine calls them while it is being
// constructed, where gtest's fatal assertions cannot be used.
inline storage_location::ManagedRoots open_roots(const fs::path& data_root) {
  auto roots = storage_location::manager_root_paths(data_root);
  if (!roots) throw std::runtime_error(roots.error().display());
  return *roots;
}

inline db::ManagerDb open_db(const storage_location::ManagedRoots& roots) {
  auto db = schema::open_manager_db(roots.data_root / db::kManagerDbFileName);
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

// Only the id and the root vary; name, slug and both times are the same constants in every row.
inline void register_game(const db::ManagerDb& db, const fs::path& root, std::string_view id = kGameId) {
  auto guard = db.lock();
  auto ok = guard->execute(
      "INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES (?1,'Game','game',?2,'t','t')",
      {id, root.native()});
  if (!ok) throw std::runtime_error(ok.error().display());
}

class Engine {
 public:
  // The game folder lies under `game_parent` when given (another file system), else beside the
  // data root.
  explicit Engine(std::optional<fs::path> game_parent = std::nullopt)
      : game_temp_(game_parent ? std::optional<GameTemp>(std::in_place, *game_parent) : std::nullopt),
        roots_(open_roots(temp_.path() / "data")),
        game_root_(canonical_dir((game_temp_ ? game_temp_->path : temp_.path()) / "game")),
        ctx_(wrap_db_state(open_db(roots_), roots_)) {
    // Runs in the body because it needs the opened database, which exists only once ctx_ is
    // initialised.
    register_game(ctx_.db, game_root_);
  }

  const TransactionContext& ctx() const { return ctx_; }
  // Returns a context of its own and leaves ctx_ as it was. Both reach the same database: the
  // tests plan through desktop() and apply the same plan id through ctx().
  TransactionContext desktop() const { return ctx_.with_desktop(true); }
  const fs::path& data_root() const { return roots_.data_root; }
  const fs::path& game() const { return game_root_; }
  fs::path downloads() const { return roots_.downloads_dir(); }
  const fs::path& temp() const { return temp_.path(); }

  std::string status(std::string_view id) const { return column(id, "status"); }
  std::string journal_json(std::string_view id) const { return column(id, "journal_json"); }
  // A NULL column comes back as "", so a caller that must tell NULL from empty text has to query
  // for itself.
  std::string column(std::string_view id, std::string_view name) const {
    auto guard = ctx_.db.lock();
    auto value = guard->query_one(fmt_sql(name), {id},
                                  [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
    if (!value) throw std::runtime_error(value.error().display());
    return value->value_or("");
  }

 private:
  // A column name cannot be bound as a parameter, so it goes into the SQL text; pass literal names
  // only. The id is bound as ?1.
  static std::string fmt_sql(std::string_view name) {
    return "SELECT " + std::string(name) + " FROM file_transactions WHERE id=?1";
  }
  // Owns its folder and removes it when destroyed. The optional builds it with std::in_place
  // because a temporary copied into place would delete the folder as it went.
  struct GameTemp {
    explicit GameTemp(const fs::path& parent) {
      // mkdtemp replaces the six X characters in this buffer, so it must be a writable string and
      // is read back afterwards.
      std::string templ = (parent / "vlm-game-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = templ;
    }
    ~GameTemp() {
      // The error_code overload keeps a failed removal from throwing out of a destructor.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path path;
  };
  // Declaration order is construction order: roots_ needs temp_, game_root_ needs either temporary
  // folder, and ctx_ needs roots_. Destruction runs backwards, so the context goes before the
  // folders it works on.
  vlm::testing::TempDir temp_;
  std::optional<GameTemp> game_temp_;
  storage_location::ManagedRoots roots_;
  fs::path game_root_;
  TransactionContext ctx_;
};

// The fingerprint of every file and folder below `root`, by relative path; the retained folder
// is left out (rollback leaves new content there by design).
inline std::map<std::string, std::string> tree_digest(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = fs::relative(it->path(), root).native();
    // Matches at any depth. Without disabling the recursion, the next increment would enter the
    // folder and list its content.
    if (it->path().filename() == ".vlm-retained") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      // Folders are recorded too, so an empty one created by a plan shows up as a difference.
      out[relative] = "dir";
    } else {
      // A failed scan does not throw; it is entered as "unreadable", which equals no digest of
      // real content.
      auto fingerprint = scan_source_tree(it->path().native(), false);
      out[relative] = fingerprint && *fingerprint ? (*fingerprint)->sha256 : "unreadable";
    }
  }
  return out;
}

// lstat describes a link itself, not its target. A rename within one file system keeps the number
// while a copy gets a new one; 0 means the path could not be read.
inline std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Only describes the operation; no file is touched here or in the three builders below.
inline records::FileOp copy_op(const fs::path& src, const fs::path& dst) {
  return records::CopyOp{src.native(), dst.native()};
}
inline records::FileOp move_op(const fs::path& src, const fs::path& dst) {
  return records::MoveOp{src.native(), dst.native()};
}
inline records::FileOp mkdir_op(const fs::path& dst) { return records::MkdirOp{dst.native()}; }
inline records::FileOp write_op(const fs::path& dst, std::string content) {
  return records::WriteTextOp{dst.native(), std::move(content)};
}

}  // namespace vlm::transaction::testing
