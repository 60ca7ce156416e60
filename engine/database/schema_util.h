// Small helpers shared by the schema and migration code. Internal to the database module.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/core/error.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database::detail {

inline constexpr std::string_view kSchemaLog = "vevodaz_lib::database::schema";

// The database variant carrying SQLite's message alone.
inline AppError db_error(const SqlError& e) { return AppError::database(e.message); }

// The database variant "<prefix>: <SQLite's message>".
inline AppError db_error(std::string_view prefix, const SqlError& e) {
  return AppError::database(fmt::format("{}: {}", prefix, e.message));
}

inline SqlError no_rows() { return SqlError{SqlError::Kind::kNoRows, 0, -1, {}, "Query returned no rows"}; }

// Runs one statement, turning a failure into the database variant with SQLite's message.
template <typename... A>
Result<int> exec(Connection& conn, std::string_view sql, const A&... params) {
  auto r = conn.execute(sql, params...);
  if (!r) return std::unexpected(db_error(r.error()));
  return *r;
}

inline Result<void> exec_batch(Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}

// An identifier in double quotes (the caller validated it).
inline std::string quote_ident(std::string_view name) { return fmt::format("\"{}\"", name); }

}  // namespace vevodaz::database::detail
