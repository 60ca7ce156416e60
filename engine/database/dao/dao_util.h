// Small helpers shared by the data-access operations. Internal to the database module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/database/schema_util.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database::detail {

inline constexpr std::string_view kDaoLog = "vevodaz_lib::database::dao";

// A SQLite or column-read failure as the database variant carrying its message.
template <typename T>
Result<T> to_app(SqlResult<T> r) {
  if (!r) return std::unexpected(db_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Milliseconds since the Unix epoch (UTC), rounded down.
inline std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// NULL: absent; INTEGER: the value; anything else fails as a type error.
inline SqlResult<std::optional<std::int64_t>> optional_int64(const Statement& row, int index) {
  if (row.is_null(index)) return std::optional<std::int64_t>{};
  auto v = row.int64(index);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<std::int64_t>(*v);
}

// NULL: absent; a non-negative INTEGER: the value; a negative one fails as out of range.
inline SqlResult<std::optional<std::uint64_t>> optional_uint64(const Statement& row, int index) {
  auto v = optional_int64(row, index);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<std::uint64_t>{};
  if (**v < 0) {
    return std::unexpected(SqlError{SqlError::Kind::kOutOfRange, 0, index, {},
                                    fmt::format("Integer {} out of range at index {}", **v, index)});
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

// Binds an unsigned index as a signed 64-bit integer; a value beyond that range is refused
// instead of wrapping into a negative number.
inline SqlStatus bind_uint64(Statement& st, int index, const std::optional<std::uint64_t>& value) {
  if (!value) return st.bind_null(index);
  if (*value > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(SqlError{SqlError::Kind::kOutOfRange, 0, index, {},
                                    fmt::format("Integer {} out of range for parameter {}", *value, index)});
  }
  return st.bind(index, static_cast<std::int64_t>(*value));
}

}  // namespace vevodaz::database::detail
