#include "storage/schema/schema_support.hpp"

#include <gtest/gtest.h>

namespace vlm::schema::test {

using db::Blob;
using db::Connection;
using db::Row;

namespace {

std::vector<std::string> table_names(Connection& conn) {
  return conn
      .query_all("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
                 [](const Row& row) { return row.get<std::string>(0); })
      .value();
}

// A cell as text: NULL, the integer or real in decimal, the text itself, or a blob as X'..'.
std::string cell_text(const Row& row, int i) {
  // The order of attempts matters: text or NULL first, then integer, then real, with a blob as
  // what is left. A NULL and the text "NULL" look alike here, so callers that must tell them apart
  // select quote(column).
  if (auto text = row.get<std::optional<std::string>>(i)) return text->value_or("NULL");
  if (auto integer = row.get<std::int64_t>(i)) return std::to_string(*integer);
  if (auto real = row.get<double>(i)) return std::to_string(*real);
  std::string hex = "X'";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const Blob blob = row.get<Blob>(i).value();
  for (auto byte : blob) {
    // The high half of the byte comes first: 0x4F gives "4" and then "F".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex + "'";
}

}  // namespace

std::set<std::string> schema_objects(Connection& conn) {
  auto rows = conn.query_all(
                      "SELECT type || ' ' || name || ' on ' || tbl_name FROM sqlite_master"
                      " WHERE name NOT LIKE 'sqlite_%'",
                      {}, [](const Row& row) { return row.get<std::string>(0); })
                  .value();
  return {rows.begin(), rows.end()};
}

std::map<std::string, std::vector<std::string>> table_columns(Connection& conn) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& table : table_names(conn)) {
    out[table] = conn.query_all(
                         "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' nn' ELSE '' END"
                         " || CASE WHEN dflt_value IS NOT NULL THEN ' =' || dflt_value ELSE '' END"
                         " || CASE WHEN pk > 0 THEN ' pk' || pk ELSE '' END"
                         " FROM pragma_table_info(?1) ORDER BY cid",
                         {table}, [](const Row& row) { return row.get<std::string>(0); })
                     .value();
  }
  return out;
}

std::map<std::string, std::set<std::string>> foreign_keys(Connection& conn) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& table : table_names(conn)) {
    auto keys = conn.query_all(
                        "SELECT \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') ON DELETE ' || on_delete"
                        " FROM pragma_foreign_key_list(?1)",
                        {table}, [](const Row& row) { return row.get<std::string>(0); })
                    .value();
    // Tables without keys get no entry, so expected maps leave them out too.
    if (!keys.empty()) out[table] = {keys.begin(), keys.end()};
  }
  return out;
}

std::vector<std::string> rows_of(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. A bad
  // statement marks the test as failed and yields an empty list.
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().display();
  if (!stmt) return out;
  auto status = stmt->for_each({}, [&](const Row& row) -> Status {
    std::string line;
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) line += "|";
      line += cell_text(row, i);
    }
    out.push_back(std::move(line));
    return {};
  });
  EXPECT_TRUE(status) << sql << ": " << status.error().display();
  return out;
}

std::string text_of(Connection& conn, const std::string& sql) {
  auto rows = rows_of(conn, sql);
  // The marker keeps an empty result apart from a row holding an empty string.
  return rows.empty() ? "<no row>" : rows.front();
}

std::map<std::string, std::vector<std::string>> table_rows(Connection& conn) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& table : table_names(conn)) {
    auto columns = conn.query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                                  [](const Row& row) { return row.get<std::string>(0); })
                       .value();
    std::string select;
    for (const auto& column : columns) {
      if (!select.empty()) select += ", ";
      select += "quote(\"" + column + "\")";
    }
    // Needs tables with a rowid. quote() makes the integer 1 and the text '1' differ.
    out[table] = rows_of(conn, "SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid");
  }
  return out;
}

std::int64_t user_version(Connection& conn) { return conn.query_scalar<std::int64_t>("PRAGMA user_version").value(); }

void write_fixture_db(const std::filesystem::path& path, const std::string& fixture_name) {
  const auto sql = vlm::testing::read_file(std::filesystem::path(VLM_FIXTURES_DIR) / "db" / fixture_name);
  auto conn = Connection::open(path).value();
  auto ok = conn.execute_batch(sql);
  // A failure here returns from this helper only; the calling test goes on, already marked as
  // failed.
  ASSERT_TRUE(ok) << fixture_name << ": " << ok.error().display();
}

void isolate_legacy_folders(vlm::testing::ScopedEnv& env, const std::filesystem::path& root) {
  for (const auto* name : {"home", "data_home", "tmp"}) std::filesystem::create_directories(root / name);
  env.set("HOME", (root / "home").string());
  env.set("XDG_DATA_HOME", (root / "data_home").string());
  // Unset, not redirected, so a download folder configured on the machine can't be picked up.
  env.unset("XDG_DOWNLOAD_DIR");
  env.set("TMPDIR", (root / "tmp").string());
}

}  // namespace vlm::schema::test
