// Opens manager.db at the path given as a first start does, in a process of its own, and ends
// itself with SIGKILL as the statement given is about to run (every statement SQLite steps on any
// connection, counted from 1), so that a test can look at what a kill at exactly that point
// leaves behind. On a normal end it prints the number of statements it saw.
//   start_helper <manager.db> <kill at statement, 0 for never>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "storage/schema/open.hpp"

namespace {

long kill_at = 0;
long statements = 0;

int on_statement(unsigned, void*, void*, void*) {
  if (++statements == kill_at) std::raise(SIGKILL);
  return 0;
}

int watch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
  return SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  kill_at = std::strtol(argv[2], nullptr, 10);
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_connection));
  auto db = vlm::schema::open_manager_db(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    return 65;
  }
  std::printf("%ld\n", statements);
  return 0;
}
