// JSON files: read into a typed value, and write as deterministic, key-sorted pretty JSON through
// staged atomic writes.
//
//   VZ_TRY(auto settings, config::read_json_file<AppSettings>(path));          // a record
//   VZ_TRY(auto doc, config::read_json_file<boost::json::value>(path));        // any JSON
//   VZ_TRY_VOID(config::write_json_file_private(path, settings));              // mode 0600
//
// A typed value is a record (a type with RecordInfo, see engine/formats/json/record.h) or any
// other type the record layer can read and write, boost::json::value included. Written files have
// every object's keys in byte-wise order, two spaces of indentation, ": " after keys, "{}" and
// "[]" for empty containers and no newline after the final bracket, so the same value always gives
// the same bytes. Failures leave the target untouched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"

namespace vevodaz::config {

namespace json_file_detail {
// The whole file as UTF-8 text. Errors: Config "文件不存在: {path}" when its metadata cannot be
// read, an I/O error naming the path otherwise (invalid UTF-8 included).
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);
// Sorts, prints and writes `value`; creates the parent directory first when `create_parent`.
[[nodiscard]] Result<void> write(const std::filesystem::path& path, const boost::json::value& value, bool private_mode,
                                 bool create_parent);

template <typename T>
boost::json::value to_json(const T& value) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return value;
  } else {
    return formats::json::to_value(value);
  }
}
}  // namespace json_file_detail

// Reads and parses the whole file into a T. Errors: Config "文件不存在: {path}" for a file whose
// metadata cannot be read; an I/O error naming the path; Json naming the path for a syntax error,
// trailing characters or a type mismatch.
template <typename T>
[[nodiscard]] Result<T> read_json_file(const std::filesystem::path& path) {
  VZ_TRY(std::string text, json_file_detail::read_text(path));
  if constexpr (std::is_same_v<T, boost::json::value>) {
    auto parsed = formats::json::parse(text);
    if (!parsed) return std::unexpected(AppError::json(path, std::move(parsed).error()));
    return std::move(*parsed);
  } else {
    auto parsed = formats::json::read_text<T>(text);
    if (!parsed) return std::unexpected(AppError::json(path, std::move(parsed).error()));
    return std::move(*parsed);
  }
}

// A copy of `value` with every object's keys in ascending byte-wise order ("B" < "a" < "aa" <
// "b"); arrays keep their order.
boost::json::value sort_json_keys(const boost::json::value& value);

// The sorted, pretty-printed bytes of `value`. A value that cannot be written (a non-finite
// number) fails with JsonSerialize.
[[nodiscard]] Result<std::string> sorted_json_bytes(const boost::json::value& value);

// Writes a JSON value as sorted pretty JSON, creating the parent directory and keeping the
// existing file's mode.
[[nodiscard]] Result<void> write_json_file_with_contents(const std::filesystem::path& path,
                                                         const boost::json::value& value);

// Writes any typed value as sorted pretty JSON, creating the parent directory and keeping the
// existing file's mode.
template <typename T>
[[nodiscard]] Result<void> write_json_file(const std::filesystem::path& path, const T& value) {
  return json_file_detail::write(path, json_file_detail::to_json(value), false, true);
}

// Writes any typed value as sorted pretty JSON with mode 0600, whatever the existing file had.
template <typename T>
[[nodiscard]] Result<void> write_json_file_private(const std::filesystem::path& path, const T& value) {
  return json_file_detail::write(path, json_file_detail::to_json(value), true, false);
}

}  // namespace vevodaz::config
