// Row decoding shared by the data operations: a damaged JSON column makes its row "unreadable"
// (reported, left unchanged in the database) instead of failing a whole list.
//
//   Rows<Provider> rows;
//   while (...step...) {
//     VZ_TRY(auto outcome, to_app(read_row<Provider>(st, row_to_provider)));
//     rows.add(std::move(outcome));
//   }
//   auto providers = std::move(rows).into_readable("读取供应商");   // warns about each skipped row
//
// `json_column<T>` reads a TEXT column as JSON of T (boost::json::value, std::vector<std::string>
// or ProviderMeta); a parse failure is a conversion failure whose message names the row and column:
// "{label} 的 {column} 无法解析，已保持原样未改动: {parser message}".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/error.h"
#include "engine/core/log.h"
#include "engine/core/provider_meta.h"
#include "engine/database/sqlite.h"
#include "engine/formats/json/json_error.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/try.h"

namespace vevodaz::database {

// One row that failed to decode: its first column, its second column, and why.
struct UnreadableEntry {
  std::string id;
  std::string name;
  std::string reason;
  friend bool operator==(const UnreadableEntry&, const UnreadableEntry&) = default;
};

// A map that keeps the order in which keys were first inserted; inserting a present key replaces
// its value in place.
// Values are moved, never copied, when the entries grow; reserve() first when the count is known
// (a provider is about 2 KiB, so growing by doubling moves and reallocates most of a list again).
template <typename T>
class InsertionOrderedMap {
 public:
  void insert(std::string key, T&& value) { insert_value(std::move(key), std::move(value)); }
  void insert(std::string key, const T& value) { insert_value(std::move(key), value); }
  // Room for `count` entries without reallocating.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }
  const T* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  T* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<std::pair<std::string, T>>& entries() const { return entries_; }

 private:
  // Looks keys up by string_view without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  template <typename V>
  void insert_value(std::string key, V&& value) {
    if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
      entries_[it->second].second = std::forward<V>(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::forward<V>(value));
  }

  std::vector<std::pair<std::string, T>> entries_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

template <typename T>
struct JsonColumnCodec;

template <>
struct JsonColumnCodec<boost::json::value> {
  static std::expected<boost::json::value, formats::json::JsonError> decode(std::string_view text) {
    return formats::json::parse(text);
  }
};

// Defined in rows_json.cc.
template <>
struct JsonColumnCodec<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, formats::json::JsonError> decode(std::string_view text);
};

template <>
struct JsonColumnCodec<ProviderMeta> {
  static std::expected<ProviderMeta, formats::json::JsonError> decode(std::string_view text) {
    return ProviderMeta::from_json_text(text);
  }
};

// Reads column `index` as TEXT holding one JSON value of T. A NULL or non-TEXT value fails as a
// type error (never tolerated); unparsable JSON is a conversion failure (SqlError::Kind::kConversion).
template <typename T>
SqlResult<T> json_column(const Statement& row, int index, std::string_view label) {
  auto text = row.text(index);
  if (!text) return std::unexpected(std::move(text).error());
  auto value = JsonColumnCodec<T>::decode(*text);
  if (value) return std::move(*value);
  std::string column = row.column_name(index).value_or("?");
  return std::unexpected(SqlError::conversion(
      index, "Text",
      fmt::format("{} 的 {} 无法解析，已保持原样未改动: {}", label, column, value.error().to_string())));
}

// A decoder's failure on the current row: a conversion failure becomes an UnreadableEntry
// carrying columns 0 and 1 as text (their own read failure is returned instead); any other
// failure is returned as it is.
inline SqlResult<UnreadableEntry> unreadable_entry(const Statement& row, SqlError failure) {
  if (failure.kind != SqlError::Kind::kConversion) return std::unexpected(std::move(failure));
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id).error());
  auto name = row.text(1);
  if (!name) return std::unexpected(std::move(name).error());
  return UnreadableEntry{std::move(*id), std::move(*name), std::move(failure.message)};
}

// Runs `decoder` on the current row: the decoded value, or the UnreadableEntry of a conversion
// failure (see unreadable_entry); other failures pass through.
template <typename T, typename Decoder>
SqlResult<std::variant<T, UnreadableEntry>> read_row(const Statement& row, Decoder&& decoder) {
  SqlResult<T> decoded = decoder(row);
  if (decoded) return std::variant<T, UnreadableEntry>(std::in_place_index<0>, std::move(*decoded));
  VZ_TRY(UnreadableEntry entry, unreadable_entry(row, std::move(decoded).error()));
  return std::variant<T, UnreadableEntry>(std::in_place_index<1>, std::move(entry));
}

// As read_row, with `decoder` (`SqlStatus(const Statement&, T&)`) filling `out` in place, so a
// large record is not moved from one result to the next: none when it decoded (`out` holds the
// row), else the UnreadableEntry. After a failure `out` may be partly filled.
template <typename T, typename Decoder>
SqlResult<std::optional<UnreadableEntry>> read_row_into(const Statement& row, T& out, Decoder&& decoder) {
  SqlStatus decoded = decoder(row, out);
  if (decoded) return std::optional<UnreadableEntry>();
  VZ_TRY(UnreadableEntry entry, unreadable_entry(row, std::move(decoded).error()));
  return std::optional<UnreadableEntry>(std::move(entry));
}

// Decoded rows by id, in query order, plus the rows that could not be decoded.
template <typename T>
struct Rows {
  InsertionOrderedMap<T> rows;
  std::vector<UnreadableEntry> unreadable;

  // Adds a read_row outcome under `id` (the row id) when it decoded.
  void add(std::string id, std::variant<T, UnreadableEntry> outcome) {
    if (outcome.index() == 0) rows.insert(std::move(id), std::get<0>(std::move(outcome)));
    else unreadable.push_back(std::get<1>(std::move(outcome)));
  }

  // The rows, or the database error carrying the first unreadable row's reason.
  [[nodiscard]] Result<InsertionOrderedMap<T>> into_strict() && {
    if (!unreadable.empty()) return std::unexpected(AppError::database(unreadable.front().reason));
    return std::move(rows);
  }

  // The rows; each unreadable one is logged as a warning "{label}: 跳过读不出来的 {id}: {reason}".
  InsertionOrderedMap<T> into_readable(std::string_view label) && {
    for (const auto& e : unreadable) {
      log::get("vevodaz_lib::database::dao")->warn("{}: 跳过读不出来的 {}: {}", label, e.id, e.reason);
    }
    return std::move(rows);
  }
};

}  // namespace vevodaz::database
