// Helpers of the manager.db schema tests: reading the live schema and the contents of a database
// in a comparable text form, and building databases of earlier releases from fixture SQL.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/db/connection.hpp"

namespace vlm::schema::test {

// "type name on tbl_name" of every object that is not SQLite's own.
std::set<std::string> schema_objects(db::Connection& conn);
// Per table, its columns as "name TYPE[ nn][ =default][ pkN]" in table order.
std::map<std::string, std::vector<std::string>> table_columns(db::Connection& conn);
// Per table, its foreign keys as "column -> table(column) ON DELETE action".
std::map<std::string, std::set<std::string>> foreign_keys(db::Connection& conn);
// Per table, every row with every column quoted, in row order.
std::map<std::string, std::vector<std::string>> table_rows(db::Connection& conn);
// The rows of one query, each row's columns quoted and joined with "|".
std::vector<std::string> rows_of(db::Connection& conn, const std::string& sql);
std::string text_of(db::Connection& conn, const std::string& sql);
std::int64_t user_version(db::Connection& conn);

// Writes a database at `path` from a fixture in tests/fixtures/db.
void write_fixture_db(const std::filesystem::path& path, const std::string& fixture_name);

// Points the folders that an earlier release may have kept Playwright files in at empty folders
// inside `root`, so no folder of the machine running the tests is found.
void isolate_legacy_folders(vlm::testing::ScopedEnv& env, const std::filesystem::path& root);

}  // namespace vlm::schema::test
