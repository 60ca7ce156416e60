// The strict JSON text reader: one JSON value from text, with exact error texts and positions.
//
//   auto v = vevodaz::formats::json::parse(R"({"a": [1, 2.5, "x"]})");
//   if (!v) log->warn("{}", v.error().to_string());  // e.g. "trailing comma at line 1 column 8"
//
// What it accepts is strict JSON and nothing more: no comments, no trailing commas, no single
// quotes, no byte-order mark (a leading BOM fails with "expected value" at line 1 column 1), only
// space, tab, line feed and carriage return as whitespace around tokens, and exactly one value.
//
// Numbers are read exactly: an integer that fits int64 (negative) or uint64 (non-negative) is kept
// as that integer; any other number is the double nearest to it. "-0" is the double -0.0. A number
// whose magnitude is too large for a double (1e400) fails with "number out of range"; one too small
// becomes 0.
//
// Objects keep their members in the order read; a key that occurs again replaces the earlier value
// and keeps the earlier position. Arrays and objects nest at most 127 levels deep (the outermost
// counts as the first); the 128th level fails with "recursion limit exceeded".
//
// Errors carry a 1-based line and a 1-based byte column, counted the way serde_json counts them, so
// the same text fails with the same message here and in the tools whose files we read.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string_view>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json {

// Reads exactly one JSON value from `text`, optionally surrounded by whitespace; its containers and
// strings come from `storage` (the default resource unless given). Never throws.
[[nodiscard]] std::expected<boost::json::value, JsonError> parse(std::string_view text,
                                                                 boost::json::storage_ptr storage = {});

}  // namespace vevodaz::formats::json
