// The thin statement layer over SQLite that all database code uses. Parameters are positional
// ("?1", "?2", ...); every failure is a Db error carrying SQLite's description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error/app_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vlm::db {

using Blob = std::vector<std::uint8_t>;

// One bound parameter: null, integer, real, text or blob.
class Value {
 public:
  Value() = default;
  Value(std::nullopt_t) {}
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(unsigned v) : v_(std::int64_t{v}) {}
  Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// A result row. Columns are read by position; a stored type that does not convert to the
// requested one is a Db error naming the column.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  template <typename T>
  Result<T> get(int index) const;

  int column_count() const;
  std::string column_name(int index) const;

 private:
  sqlite3_stmt* stmt_;
};

template <>
Result<std::int64_t> Row::get<std::int64_t>(int) const;
template <>
Result<int> Row::get<int>(int) const;
template <>
Result<bool> Row::get<bool>(int) const;
template <>
Result<double> Row::get<double>(int) const;
template <>
Result<std::string> Row::get<std::string>(int) const;
template <>
Result<Blob> Row::get<Blob>(int) const;
template <>
Result<std::optional<std::int64_t>> Row::get<std::optional<std::int64_t>>(int) const;
template <>
Result<std::optional<int>> Row::get<std::optional<int>>(int) const;
template <>
Result<std::optional<bool>> Row::get<std::optional<bool>>(int) const;
template <>
Result<std::optional<double>> Row::get<std::optional<double>>(int) const;
template <>
Result<std::optional<std::string>> Row::get<std::optional<std::string>>(int) const;
template <>
Result<std::optional<Blob>> Row::get<std::optional<Blob>>(int) const;

// A compiled statement with its parameters bound.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  int parameter_count() const;
  // Runs to the end and returns the number of changed rows; a statement that yields a row fails.
  Result<std::int64_t> execute(const Params& params);
  // Calls `on_row` for every result row, in SQLite's order; stops at the first failure.
  Status for_each(const Params& params, const std::function<Status(const Row&)>& on_row);
  // Steps once and calls `on_row` for the first result row only; later rows are never computed.
  // Returns whether there was a row.
  Result<bool> first_row(const Params& params, const std::function<Status(const Row&)>& on_row);

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status bind(const Params& params);

  sqlite3* db_ = nullptr;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// The description of the no-rows condition that query_one reports.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

class Connection {
 public:
  struct OpenOptions {
    bool create = true;
    bool read_only = false;
  };
  // Opens (and by default creates) the file; file names may be URIs; no SQLite-internal mutex,
  // the program serialises use through its own lock.
  static Result<Connection> open(const std::filesystem::path& path, OpenOptions options);
  static Result<Connection> open(const std::filesystem::path& path) { return open(path, OpenOptions{}); }

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Compiles exactly one statement: anything but blanks and comments after it is refused.
  Result<Statement> prepare(std::string_view sql);
  // The statement for `sql`, compiled on first use and kept for the life of the connection, for
  // statements run again and again (journal steps, BEGIN and COMMIT). The pointer stays valid
  // while the connection lives; a caller finishes with it before asking for the same text again.
  Result<Statement*> cached(std::string_view sql);
  Result<std::int64_t> execute(std::string_view sql, const Params& params = {});
  // Runs several statements in turn, without parameters, ignoring rows; stops at the first failure.
  Status execute_batch(std::string_view sql);
  Status update_pragma(std::string_view name, const Value& value);
  // Assigns like update_pragma and returns the first column of the answer row as text, for the
  // PRAGMAs that answer with the value now in force (journal_mode); absent when there is no row.
  Result<std::optional<std::string>> update_pragma_answer(std::string_view name, const Value& value);
  Result<std::optional<std::string>> query_pragma_text(std::string_view name);

  // Reads the first row through `read`; no row at all is the no-rows Db error.
  template <typename F>
  auto query_one(std::string_view sql, const Params& params, F&& read)
      -> Result<typename std::invoke_result_t<F, const Row&>::value_type>;
  // Like query_one, but no row is an absent result.
  template <typename F>
  auto query_optional(std::string_view sql, const Params& params, F&& read)
      -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>>;
  template <typename F>
  auto query_all(std::string_view sql, const Params& params, F&& read)
      -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>>;

  // Single-column shorthands.
  template <typename T>
  Result<T> query_scalar(std::string_view sql, const Params& params = {}) {
    return query_one(sql, params, [](const Row& row) { return row.get<T>(0); });
  }

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_.get(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
  // Declared after the handle, so the statements are finalised before it closes.
  std::unordered_map<std::string, Statement> cache_;
};

// A transaction that rolls back unless committed. Deferred by default.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();
  // Explicit rollback; also done by the destructor of an uncommitted transaction.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

inline Result<Transaction> begin_transaction(Connection& conn) { return Transaction::begin(conn); }
inline Result<Transaction> begin_immediate_transaction(Connection& conn) {
  return Transaction::begin(conn, Transaction::Mode::Immediate);
}

// The Db error for a failed SQLite call on `db`, with the action named.
AppError sqlite_error(sqlite3* db, int code, std::string_view action = {});

// ---- template bodies ----

template <typename F>
auto Connection::query_one(std::string_view sql, const Params& params, F&& read)
    -> Result<typename std::invoke_result_t<F, const Row&>::value_type> {
  auto found = query_optional(sql, params, std::forward<F>(read));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(AppError::db(std::string(kNoRowsText)));
  return std::move(**found);
}

template <typename F>
auto Connection::query_optional(std::string_view sql, const Params& params, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::optional<T> out;
  auto found = stmt->first_row(params, [&](const Row& row) -> Status {
    auto value = read(row);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return out;
}

template <typename F>
auto Connection::query_all(std::string_view sql, const Params& params, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<T> out;
  auto status = stmt->for_each(params, [&](const Row& row) -> Status {
    auto value = read(row);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
    return {};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return out;
}

}  // namespace vlm::db
