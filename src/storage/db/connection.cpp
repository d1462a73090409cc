/*
 * Compiles and runs SQL through SQLite's C interface and turns its result codes into Result
 * values. A Connection prepares a Statement; the Statement binds its parameters, steps, and hands
 * rows to a callback as a Row, whose typed reads check the stored type first. Statements are reset
 * before the running call returns, so a cached one can be run again. A Transaction works by
 * ordinary statements on its Connection, which must stay at the same address until the transaction
 * ends. In test builds, hooks also report commits to the platform layer.
 */
#include "storage/db/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/platform/io_events.hpp"

namespace vlm::db {

namespace {

// A PRAGMA's value as text: SQLite answers some as text ("wal") and some as integers (8000).
Result<std::string> pragma_value_text(const Row& row) {
  // A failed text read is no error yet: for 8000 the column is an integer, so the read below
  // answers "8000". A null or real value passes neither read and ends as the integer read's type
  // error.
  auto text = row.get<std::optional<std::string>>(0);
  if (text && *text) return **text;
  auto number = row.get<std::int64_t>(0);
  if (number) return std::to_string(*number);
  return std::unexpected(std::move(number.error()));
}

// "PRAGMA name = value" with the value as an SQL literal (integers and texts only).
Result<std::string> pragma_assignment(std::string_view name, const Value& value) {
  std::string literal;
  const auto& v = value.get();
  if (auto* n = std::get_if<std::int64_t>(&v)) {
    literal = std::to_string(*n);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    literal = "'";
    // Doubling each quote keeps the text inside its literal: it's becomes 'it''s'.
    for (char c : *s) literal += (c == '\'') ? std::string("''") : std::string(1, c);
    literal += "'";
  } else {
    return std::unexpected(AppError::db("Unsupported PRAGMA value"));
  }
  return fmt::format("PRAGMA {} = {}", name, literal);
}

#ifdef VLM_TEST_BUILD
// SQLite's own default: a checkpoint once the log holds this many pages.
constexpr int kAutoCheckpointFrames = 1000;

// Test builds: each commit of a write transaction is noted once it is in the log on disk, for the
// power-cut tests. A hook of our own replaces SQLite's automatic checkpoint, so it checkpoints
// the way that one does.
int note_commit(void*, sqlite3* db, const char* name, int frames) {
  if (const char* file = sqlite3_db_filename(db, name)) {
    platform::note_io_change(platform::IoChange::DbCommit, AT_FDCWD, file);
  }
  // `frames` is the log's total page count, not this commit's share: 999 does nothing, 1000 starts
  // a checkpoint. A checkpoint that fails may be ignored, since the commit is already in the log
  // and the next one tries again.
  if (frames >= kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

// A database with a rollback journal has no log hook: its commits are noted once the statement
// that made them has returned (a log database's are then noted twice, the same copy both times).
thread_local sqlite3* committing = nullptr;

// SQLite calls this just before a commit takes effect, so it only remembers the handle. The return
// value must stay 0; any other would turn the commit into a rollback.
int mark_commit(void* db) {
  committing = static_cast<sqlite3*>(db);
  return 0;
}

void note_finished_commit(sqlite3* db) {
  // Autocommit still off means the transaction is open, for example after a COMMIT that failed.
  // The mark then stays until a later call finds the transaction ended.
  if (committing != db || !sqlite3_get_autocommit(db)) return;
  committing = nullptr;
  if (const char* file = sqlite3_db_filename(db, "main")) {
    platform::note_io_change(platform::IoChange::DbCommit, AT_FDCWD, file);
  }
}
#else
void note_finished_commit(sqlite3*) {}
#endif

constexpr std::string_view kMultipleStatementsText = "Multiple statements provided";
constexpr std::string_view kReturnedRowsText = "Execute returned results - did you mean to call query?";

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Must be built while the statement is still on its row, as the column name comes from the live
// statement.
AppError column_type_error(sqlite3_stmt* stmt, int index, int type) {
  const char* name = sqlite3_column_name(stmt, index);
  return AppError::db(
      fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index, name ? name : ""));
}

// SQLite leaves reads outside the row's columns undefined, so every typed read passes here first.
// With three columns, 0 to 2 are accepted.
Status check_index(sqlite3_stmt* stmt, int index) {
  if (index < 0 || index >= sqlite3_column_count(stmt)) {
    return std::unexpected(AppError::db(fmt::format("Invalid column index: {}", index)));
  }
  return {};
}

// Has no general body: only the types specialised below can be read. Each tests the stored type
// itself, because SQLite would otherwise convert silently, turning the text "abc" into the integer
// 0.
template <typename T>
Result<T> read_column(sqlite3_stmt* stmt, int index);

template <>
Result<std::int64_t> read_column<std::int64_t>(sqlite3_stmt* stmt, int index) {
  if (auto ok = check_index(stmt, index); !ok) return std::unexpected(ok.error());
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt, index, type));
  return sqlite3_column_int64(stmt, index);
}

template <>
Result<double> read_column<double>(sqlite3_stmt* stmt, int index) {
  if (auto ok = check_index(stmt, index); !ok) return std::unexpected(ok.error());
  const int type = sqlite3_column_type(stmt, index);
  // An integer is accepted too, since a whole number may be stored as one: 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(column_type_error(stmt, index, type));
  return sqlite3_column_double(stmt, index);
}

template <>
Result<std::string> read_column<std::string>(sqlite3_stmt* stmt, int index) {
  if (auto ok = check_index(stmt, index); !ok) return std::unexpected(ok.error());
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(stmt, index, type));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // The length is asked for after the text, so it counts the bytes of the form just returned.
  // Using it instead of stopping at a zero byte keeps texts that contain one whole.
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

template <>
Result<Blob> read_column<Blob>(sqlite3_stmt* stmt, int index) {
  if (auto ok = check_index(stmt, index); !ok) return std::unexpected(ok.error());
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(stmt, index, type));
  // For a blob of zero length SQLite returns a null pointer; with a size of 0 the range is empty
  // and so is the result.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
  return Blob(data, data + sqlite3_column_bytes(stmt, index));
}

// Only a stored NULL becomes an absent value. A wrong type or a bad index remains an error, so
// callers can tell "no value" from "unexpected value".
template <typename T>
Result<std::optional<T>> read_optional(sqlite3_stmt* stmt, int index) {
  if (auto ok = check_index(stmt, index); !ok) return std::unexpected(ok.error());
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::optional<T>{};
  auto value = read_column<T>(stmt, index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Compiles the tail piece by piece without running it. For " -- done" SQLite yields no statement
// and the answer is true; for " SELECT 2" it yields one and the answer is false. A tail that does
// not compile also counts as another statement.
bool only_blanks_and_comments(sqlite3* db, const char* tail) {
  // Preparing the rest tells whether it holds another statement; SQLite skips blanks and comments.
  while (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &next, &rest) != SQLITE_OK) return false;
    if (next) {
      sqlite3_finalize(next);
      return false;
    }
    // No progress means nothing is left to skip; without this test the loop could run forever.
    if (rest == tail) break;
    tail = rest;
  }
  return true;
}

}  // namespace

// With a handle, the text describes that handle's latest failed call, so call this before any
// other SQLite call on it. Without one, only the general text for `code` is available.
AppError sqlite_error(sqlite3* db, int code, std::string_view action) {
  std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (!action.empty()) detail = fmt::format("{}: {}", action, detail);
  return AppError::db(std::move(detail));
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }
std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

template <>
Result<std::int64_t> Row::get<std::int64_t>(int i) const {
  return read_column<std::int64_t>(stmt_, i);
}
template <>
Result<int> Row::get<int>(int i) const {
  auto v = read_column<std::int64_t>(stmt_, i);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<int>(*v);
}
// Zero is false and any other integer is true; Value stores booleans as 0 and 1.
template <>
Result<bool> Row::get<bool>(int i) const {
  auto v = read_column<std::int64_t>(stmt_, i);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}
template <>
Result<double> Row::get<double>(int i) const {
  return read_column<double>(stmt_, i);
}
template <>
Result<std::string> Row::get<std::string>(int i) const {
  return read_column<std::string>(stmt_, i);
}
template <>
Result<Blob> Row::get<Blob>(int i) const {
  return read_column<Blob>(stmt_, i);
}
template <>
Result<std::optional<std::int64_t>> Row::get<std::optional<std::int64_t>>(int i) const {
  return read_optional<std::int64_t>(stmt_, i);
}
template <>
Result<std::optional<int>> Row::get<std::optional<int>>(int i) const {
  auto v = read_optional<std::int64_t>(stmt_, i);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<int>{};
  return std::optional<int>(static_cast<int>(**v));
}
template <>
Result<std::optional<bool>> Row::get<std::optional<bool>>(int i) const {
  auto v = read_optional<std::int64_t>(stmt_, i);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<bool>{};
  return std::optional<bool>(**v != 0);
}
template <>
Result<std::optional<double>> Row::get<std::optional<double>>(int i) const {
  return read_optional<double>(stmt_, i);
}
template <>
Result<std::optional<std::string>> Row::get<std::optional<std::string>>(int i) const {
  return read_optional<std::string>(stmt_, i);
}
template <>
Result<std::optional<Blob>> Row::get<std::optional<Blob>>(int i) const {
  return read_optional<Blob>(stmt_, i);
}

// ---- Statement ----

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement::~Statement() = default;

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_.get()); }

Status Statement::bind(const Params& params) {
  sqlite3_stmt* stmt = stmt_.get();
  // SQLite refuses to bind to a statement that has been stepped and not reset. A reset alone keeps
  // the old bindings, which may point into parameters that no longer exist, so they are cleared as
  // well.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const int needed = parameter_count();
  // SQLite would treat an unbound parameter as NULL without complaint, so the count must match
  // exactly. A number used twice counts once: a text with ?1, ?2 and ?1 again needs two values.
  if (static_cast<int>(params.size()) != needed) {
    return std::unexpected(
        AppError::db(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed)));
  }
  for (int i = 0; i < needed; ++i) {
    // SQLite numbers parameters from 1, the vector from 0: params[0] goes to ?1.
    const int slot = i + 1;
    const auto& v = params[static_cast<std::size_t>(i)].get();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, slot);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, slot, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, slot, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // Not copied: every caller steps and resets the statement while `params` lives, and the
      // next bind clears these first. A large text (a whole journal) is then held once less.
      rc = sqlite3_bind_text64(stmt, slot, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, slot, b->data(), b->size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc, "bind"));
  }
  return {};
}

Result<std::int64_t> Statement::execute(const Params& params) {
  if (auto ok = bind(params); !ok) return std::unexpected(std::move(ok.error()));
  sqlite3_stmt* stmt = stmt_.get();
  const int rc = sqlite3_step(stmt);
  // One step is enough for a statement without rows, which runs to its end in it. A row here means
  // the caller chose the wrong method, and the statement is reset so that it does not stay active.
  if (rc == SQLITE_ROW) {
    sqlite3_reset(stmt);
    return std::unexpected(AppError::db(std::string(kReturnedRowsText)));
  }
  if (rc != SQLITE_DONE) {
    // The message is copied before the reset, which is itself an SQLite call on the same handle.
    auto err = sqlite_error(db_, rc);
    sqlite3_reset(stmt);
    return std::unexpected(std::move(err));
  }
  sqlite3_reset(stmt);
  note_finished_commit(db_);
  return sqlite3_changes64(db_);
}

// The same Row object is passed each time and shows whatever row the statement stands on, so a
// callback must copy out what it needs. Each way out after stepping resets the statement; left
// active, it could keep a read transaction open. Rows already handed over before a failure are not
// taken back.
Status Statement::for_each(const Params& params, const std::function<Status(const Row&)>& on_row) {
  if (auto ok = bind(params); !ok) return ok;
  sqlite3_stmt* stmt = stmt_.get();
  Row row(stmt);
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      auto err = sqlite_error(db_, rc);
      sqlite3_reset(stmt);
      return std::unexpected(std::move(err));
    }
    if (auto ok = on_row(row); !ok) {
      sqlite3_reset(stmt);
      return ok;
    }
  }
  sqlite3_reset(stmt);
  return {};
}

Result<bool> Statement::first_row(const Params& params, const std::function<Status(const Row&)>& on_row) {
  if (auto ok = bind(params); !ok) return std::unexpected(std::move(ok.error()));
  sqlite3_stmt* stmt = stmt_.get();
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return false;
  }
  if (rc != SQLITE_ROW) {
    auto err = sqlite_error(db_, rc);
    sqlite3_reset(stmt);
    return std::unexpected(std::move(err));
  }
  // The row is read before the reset, because its columns are gone afterwards. A failure in the
  // callback is therefore held in `read` and reported once the statement is reset.
  auto read = on_row(Row(stmt));
  sqlite3_reset(stmt);
  if (!read) return std::unexpected(std::move(read.error()));
  return true;
}

// ---- Connection ----

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite accepts the create flag only together with read-write, so `create` has no effect on a
  // read-only open.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even for a failed open, and the detailed message is read
    // from it while `conn` still holds it. Only the file name is named, not its folder.
    return std::unexpected(sqlite_error(raw, rc, fmt::format("open {}", path.filename().string())));
  }
  sqlite3_extended_result_codes(raw, 1);
#ifdef VLM_TEST_BUILD
  sqlite3_wal_hook(raw, note_commit, nullptr);
  sqlite3_commit_hook(raw, mark_commit, raw);
#endif
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_.get(), rc));
  // Wrapped before the checks below, so that their early returns finalise the statement.
  Statement stmt(db_.get(), raw);
  // Text holding only blanks or comments compiles without error but yields no statement.
  if (raw == nullptr) return std::unexpected(AppError::db("Empty statement"));
  // `tail` points into `sql`, so the distance to its end is what was not compiled. It is copied to
  // gain the closing zero byte the check relies on.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blanks_and_comments(db_.get(), rest.c_str())) {
    return std::unexpected(AppError::db(std::string(kMultipleStatementsText)));
  }
  return stmt;
}

// The key is the exact text, so "COMMIT" and "commit" would be two entries. Growing the map does
// not move its elements, which keeps earlier returned pointers valid. A text that fails to compile
// is not stored and is tried afresh next time.
Result<Statement*> Connection::cached(std::string_view sql) {
  const std::string key(sql);
  if (auto found = cache_.find(key); found != cache_.end()) return &found->second;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return &cache_.emplace(key, std::move(*stmt)).first->second;
}

Result<std::int64_t> Connection::execute(std::string_view sql, const Params& params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute(params);
}

Status Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec reads up to a zero byte, which a string_view does not guarantee.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  // Comes before the error test because a statement early in the batch may have committed even
  // though a later one failed.
  note_finished_commit(db_.get());
  if (rc != SQLITE_OK) {
    std::string detail = message ? message : sqlite3_errstr(rc);
    // The message is SQLite's memory and must be freed by SQLite; a null pointer is allowed here.
    sqlite3_free(message);
    return std::unexpected(AppError::db(std::move(detail)));
  }
  return {};
}

Status Connection::update_pragma(std::string_view name, const Value& value) {
  auto sql = pragma_assignment(name, value);
  if (!sql) return std::unexpected(std::move(sql.error()));
  // Run through for_each rather than execute, which would report an answer row as an error.
  auto stmt = prepare(*sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Some PRAGMAs answer with a row; it is read and ignored.
  return stmt->for_each({}, [](const Row&) -> Status { return {}; });
}

Result<std::optional<std::string>> Connection::update_pragma_answer(std::string_view name, const Value& value) {
  auto sql = pragma_assignment(name, value);
  if (!sql) return std::unexpected(std::move(sql.error()));
  // Unlike update_pragma this keeps the answer, because SQLite may decline a setting without an
  // error: asking for "wal" on an in-memory database answers "memory".
  return query_optional(*sql, {}, pragma_value_text);
}

Result<std::optional<std::string>> Connection::query_pragma_text(std::string_view name) {
  return query_optional(fmt::format("PRAGMA {}", name), {}, pragma_value_text);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
// SQLite switches autocommit off while a transaction is open, so 0 means inside one.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Immediate takes the write lock now, so a busy database shows here and not at the first write;
  // Deferred takes locks only as statements need them.
  auto stmt = conn.cached(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite does not nest transactions, so BEGIN inside an open one fails. The Transaction object
  // is made only after success; otherwise its destructor would roll back the outer one.
  if (auto ok = (*stmt)->execute({}); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(conn);
}

// Covers early returns and exceptions; after a commit, a rollback or a move `conn_` is null and
// nothing happens.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!conn_) return std::unexpected(AppError::db("transaction already finished"));
  auto stmt = conn_->cached("COMMIT");
  Status ok = stmt ? Status{} : Status(std::unexpected(std::move(stmt.error())));
  if (ok) {
    if (auto done = (*stmt)->execute({}); !done) ok = std::unexpected(std::move(done.error()));
  }
  if (!ok) {
    // A failed COMMIT, on a busy database for instance, can leave the transaction open, so it is
    // ended here. The caller gets the COMMIT's error and has to repeat the whole transaction, not
    // just the commit.
    rollback();
    return ok;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  // After some errors, such as a full disk, SQLite has already rolled back by itself, and a
  // further ROLLBACK would fail. The result is dropped because the destructor has no way to report
  // it.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace vlm::db
