// TextReader: the cursor over JSON text that both `parse` and the record readers drive.
//
//   TextReader r(text);
//   auto v = r.parse_value();          // one whole value, as `parse` does
//   if (v) { auto end = r.end(); }     // only whitespace may follow
//
// It offers the reading steps one at a time (peek past whitespace, read a string, a number, skip a
// value, close a list or an object) so that a record reader can read its fields straight from the
// text, see repeated keys, and stop at the first problem with the position where it was found.
//
// Positions follow serde_json: an error about a byte already consumed (`error`) reports the column
// of that byte; an error about the byte ahead (`peek_error`) reports the column of that byte; the
// column is a 1-based byte count within its line. Errors built without a position (a record's
// missing field, say) are given the position of the last consumed byte by `fix_position`.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json {

// Syntax error texts of the reader.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedSomeIdent = "expected ident";
inline constexpr std::string_view kExpectedSomeValue = "expected value";
inline constexpr std::string_view kExpectedDoubleQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacterWhileParsingString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogateInHexEscape =
    "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

// A number as read: an integer that fits, or the nearest double.
struct Number {
  enum class Kind { kUnsigned, kSigned, kDouble } kind = Kind::kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kSigned (always negative)
  double d = 0;         // kDouble
};

class TextReader {
 public:
  // Containers may nest this deep; one more level fails with "recursion limit exceeded".
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips space, tab, line feed and carriage return; returns the next byte without consuming it,
  // or -1 at the end of the text.
  int skip_ws() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p_;
    }
    return -1;
  }
  int peek() const { return p_ != end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // An error at the last consumed byte / at the byte ahead.
  JsonError error(std::string_view message) const;
  JsonError peek_error(std::string_view message) const;
  // Gives `e` the position of the last consumed byte when it has none yet.
  void fix_position(JsonError& e) const;

  // Enters one container level; at the 128th level fails with "recursion limit exceeded" at the
  // opening bracket (not yet consumed). Every successful enter() is paired with leave().
  [[nodiscard]] std::expected<void, JsonError> enter();
  void leave() { ++remaining_depth_; }

  // Reads the rest of a literal whose first byte was consumed ("ull" after 'n').
  [[nodiscard]] std::expected<void, JsonError> parse_ident(std::string_view rest);
  // Reads a string whose opening quote was consumed, decoding escapes. The view stays valid until
  // the next string is read from this reader.
  [[nodiscard]] std::expected<std::string_view, JsonError> parse_str();
  // Skips a string whose opening quote was consumed (escapes checked, not decoded).
  [[nodiscard]] std::expected<void, JsonError> ignore_str();
  // Reads a number at its first digit; for a negative number the '-' was consumed and
  // `positive` is false.
  [[nodiscard]] std::expected<Number, JsonError> parse_integer(bool positive);

  // One whole value (after optional whitespace) into a JSON value whose containers and strings
  // come from `storage` (the default resource unless given).
  [[nodiscard]] std::expected<boost::json::value, JsonError> parse_value(boost::json::storage_ptr storage = {});
  // How many keys `parse_value` met again in an object that already held them, over every value
  // it read so far (a key written three times in one object counts 2). `count_repeated_key` is
  // the value parser's step.
  std::size_t repeated_keys() const { return repeated_keys_; }
  void count_repeated_key() { ++repeated_keys_; }
  // Skips one whole value (after optional whitespace), checking its syntax only: numbers are not
  // range-checked and nesting is not limited, as for keys a record does not declare.
  [[nodiscard]] std::expected<void, JsonError> ignore_value();

  // Steps inside a list whose '[' was consumed: true when an element follows (the reader stands
  // on it), false at the closing ']' (not consumed). `first` tracks the first element.
  [[nodiscard]] std::expected<bool, JsonError> next_element(bool& first);
  // Steps inside an object whose '{' was consumed: true when a key follows (the reader stands on
  // its opening quote, not consumed), false at the closing '}' (not consumed).
  [[nodiscard]] std::expected<bool, JsonError> next_key(bool& first);
  [[nodiscard]] std::expected<void, JsonError> parse_object_colon();
  // Close a list / an object after its elements were read.
  [[nodiscard]] std::expected<void, JsonError> end_seq();
  [[nodiscard]] std::expected<void, JsonError> end_map();
  // Only whitespace may remain.
  [[nodiscard]] std::expected<void, JsonError> end();

  // For a value that a reader wanting `expected` cannot take: consumes a scalar and returns
  // "invalid type: <what was met>, expected <expected>" with its position (or the syntax error
  // met while reading the scalar, or "expected value" where no value starts).
  JsonError peek_invalid_type(std::string_view expected);

  // Reads one value of a basic kind, as a record field of that type does; a value of another
  // kind fails with the invalid-type error, a number out of the target's range with the
  // invalid-value error naming `expected` ("i64", "u32", ...).
  [[nodiscard]] std::expected<std::string, JsonError> read_string();
  [[nodiscard]] std::expected<bool, JsonError> read_bool();
  [[nodiscard]] std::expected<Number, JsonError> read_number(std::string_view expected);
  // True (and consumes it) when the next value is null.
  [[nodiscard]] std::expected<bool, JsonError> read_null_if_present();
  // Reads `null` for a unit value (an enumeration's variant payload), else the invalid-type error
  // naming "unit".
  [[nodiscard]] std::expected<void, JsonError> read_unit();

 private:
  std::expected<boost::json::value, JsonError> parse_value_at(int c, boost::json::storage_ptr storage);
  std::expected<void, JsonError> parse_str_into(std::string& out, bool validate_utf8);
  std::expected<double, JsonError> parse_long_number(const char* start, bool positive);
  std::expected<void, JsonError> ignore_integer();
  std::expected<void, JsonError> ignore_escape();
  std::expected<std::uint16_t, JsonError> decode_hex_escape();
  JsonError error_at(const char* at, std::string_view message) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth + 1;
  std::size_t repeated_keys_ = 0;
  std::string scratch_;
};

}  // namespace vevodaz::formats::json
