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

#include <string>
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
#include "engine/formats/json/record.h"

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
template <typename T>
class InsertionOrderedMap {
 public:
  void insert(std::string key, T value) {
    if (auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const T* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  T* find(std::string_view key) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<std::pair<std::string, T>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, T>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

template <typename T>
struct JsonColumnCodec;

template <>
struct JsonColumnCodec<boost::json::value> {
  static std::expected<boost::json::value, formats::json::JsonError> decode(std::string_view text) {
    return formats::json::parse(text);
  }
};

template <>
struct JsonColumnCodec<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, formats::json::JsonError> decode(std::string_view text) {
    return formats::json::read_text<std::vector<std::string>>(text);
  }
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

// Runs `decoder` on the current row. A conversion failure becomes an UnreadableEntry carrying
// columns 0 and 1 as text (their own read failure is returned instead); other failures pass through.
template <typename T, typename Decoder>
SqlResult<std::variant<T, UnreadableEntry>> read_row(const Statement& row, Decoder&& decoder) {
  SqlResult<T> decoded = decoder(row);
  if (decoded) return std::variant<T, UnreadableEntry>(std::in_place_index<0>, std::move(*decoded));
  if (decoded.error().kind != SqlError::Kind::kConversion) return std::unexpected(std::move(decoded).error());
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id).error());
  auto name = row.text(1);
  if (!name) return std::unexpected(std::move(name).error());
  return std::variant<T, UnreadableEntry>(
      std::in_place_index<1>, UnreadableEntry{std::move(*id), std::move(*name), std::move(decoded.error().message)});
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
