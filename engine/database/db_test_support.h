// Helpers for the database tests: loading SQL fixtures and reading tables back as text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "testing/temp_home.h"

namespace vevodaz::database::test {

using Table = std::vector<std::vector<std::string>>;

// Every row of `sql` with each value as text: NULL as "NULL", REAL in shortest form.
inline Table query(Connection& conn, std::string_view sql) {
  Table out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message) << " in " << sql;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    if (!row || !*row) break;
    std::vector<std::string> values;
    for (int i = 0; i < st->column_count(); ++i) {
      auto kind = *st->storage_class(i);
      if (kind == "Null") values.push_back("NULL");
      else if (kind == "Integer") values.push_back(std::to_string(*st->int64(i)));
      else if (kind == "Real") values.push_back(fmt::format("{}", *st->real(i)));
      else if (kind == "Text") values.push_back(*st->text(i));
      else values.push_back("<blob>");
    }
    out.push_back(std::move(values));
  }
  return out;
}

inline std::string scalar(Connection& conn, std::string_view sql) {
  auto rows = query(conn, sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

inline std::vector<std::string> column(const Table& t, std::size_t i = 0) {
  std::vector<std::string> out;
  for (const auto& r : t) out.push_back(r.at(i));
  return out;
}

inline std::string read_text_file(const std::filesystem::path& p) {
  auto t = ::vevodaz::testing::read_file(p);
  EXPECT_TRUE(t.has_value()) << p;
  return t.value_or("");
}

inline std::filesystem::path db_path() { return config::get_app_config_dir() / "vevodaz.db"; }

// Creates the database file at `path` from an SQL script in testdata/, in incremental auto-vacuum
// mode so that opening it takes no conversion backup.
inline void load_fixture(const std::string& name, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->execute_batch("PRAGMA auto_vacuum = INCREMENTAL;").has_value());
  auto r = conn->execute_batch(read_text_file(std::filesystem::path("testdata") / name));
  ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
  ASSERT_TRUE(conn->close().has_value());
}

// Opens a plain connection for checking what a test left behind.
inline Connection open_plain(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// The schema as (type, name, table) of every table and index, sorted.
inline Table schema_objects(Connection& conn) {
  return query(conn,
               "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// Column names of a table, sorted.
inline std::vector<std::string> column_set(Connection& conn, const std::string& table) {
  return column(query(conn, fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY name", table)));
}

}  // namespace vevodaz::database::test
