// The shared handle to manager.db: one connection behind one lock, owned jointly by every holder.
// The lock is not re-entrant: code that holds it never calls anything that takes it again. In the
// global lock order the database lock comes last.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "storage/db/connection.hpp"

namespace vlm::db {

inline constexpr std::string_view kManagerDbFileName = "manager.db";
inline constexpr int kBusyTimeoutMs = 8000;

class ManagerDb {
 public:
  // A unit of database work: holds the lock for as long as it lives.
  class Locked {
   public:
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }

   private:
    friend class ManagerDb;
    Locked(std::mutex& m, Connection& c) : lock_(m), conn_(&c) {}
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  explicit ManagerDb(Connection conn);

  Locked lock() const;

  // A reference that does not keep the connection open, for telling later whether another
  // handle is this same one (compared by identity, never dereferenced).
  std::weak_ptr<const void> identity() const { return shared_; }

  // Runs `work` under the lock inside one transaction, committed when it succeeds.
  template <typename F>
  auto transaction(F&& work, Transaction::Mode mode = Transaction::Mode::Deferred) const
      -> decltype(work(std::declval<Connection&>()));

 private:
  struct Shared {
    explicit Shared(Connection c) : conn(std::move(c)) {}
    std::mutex mutex;
    Connection conn;
  };
  std::shared_ptr<Shared> shared_;
};

// Sets the connection options (WAL, foreign keys, busy timeout, full synchronous) in that order.
// A journal mode other than WAL in SQLite's answer fails with the Db error wal_refused_text.
// Opening manager.db itself, with its schema, is schema::open_manager_db.
Status apply_connection_options(Connection& conn);

// The detail of the Db error when SQLite kept `kept_mode` instead of WAL.
std::string wal_refused_text(std::string_view kept_mode);

template <typename F>
auto ManagerDb::transaction(F&& work, Transaction::Mode mode) const -> decltype(work(std::declval<Connection&>())) {
  auto guard = lock();
  auto tx = Transaction::begin(guard.conn(), mode);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto result = work(guard.conn());
  if (!result) return result;  // the transaction rolls back as it goes out of scope
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return result;
}

}  // namespace vlm::db
