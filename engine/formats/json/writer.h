// The JSON text writer: compact and pretty forms with exact, round-trip number texts.
//
//   boost::json::value v = {{"b", 1}, {"a", 1e20}};
//   write_compact(v).value();  // {"b":1,"a":1e20}
//   write_pretty(v).value();   // "{\n  \"b\": 1,\n  \"a\": 1e20\n}"
//
// Strings are written as UTF-8 with only the quote, the backslash and control characters escaped
// (\" \\ \n \r \t \b \f, other controls as \u00XX); every other byte is copied unchanged.
// Doubles use the shortest text that reads back to the same double, in the forms "1.0", "0.1",
// "1e20", "1e-7", "-0.0"; integers are written in full. A value holding a non-finite double cannot
// be written as JSON and fails the whole write (nothing partial is returned).
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json {

// One line, no whitespace between tokens.
[[nodiscard]] std::expected<std::string, JsonError> write_compact(const boost::json::value& v);

// Two spaces of indentation per level, one member or element per line, ": " after each key,
// "{}" and "[]" for empty containers, no newline after the last bracket.
[[nodiscard]] std::expected<std::string, JsonError> write_pretty(const boost::json::value& v);

// Appends the compact form of `v` to `out` (for callers assembling a larger text). On failure
// `out` is left as it was.
[[nodiscard]] std::expected<void, JsonError> append_compact(std::string& out,
                                                            const boost::json::value& v);

// The shortest round-trip text of a finite double, as the writers put it: "1.0", "0.1", "1e20",
// "1e-7", "-0.0", "1.5e300". Non-finite values give "NaN", "inf" or "-inf" (never valid JSON;
// the writers refuse them before getting here).
std::string format_double(double d);

// The writers' pieces, for callers that write JSON text in their own order (canonical forms):
// `s` as a string literal with the escaping above, and a finite double as `format_double` gives
// it (a non-finite one appends nothing: callers decide what stands for it).
void append_string_literal(std::string& out, std::string_view s);
void append_finite_double(std::string& out, double d);

// The message of the error the writers return for a non-finite double.
inline constexpr std::string_view kNonFiniteNumber = "cannot write a non-finite number as JSON";

}  // namespace vevodaz::formats::json
