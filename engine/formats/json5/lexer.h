// The JSON5 tokenizer shared by the plain reader (reader.h) and the layout-keeping tree
// (round_trip.h). Internal to this module.
//
//   auto tokens = tokenize("{a: 'x', // note\n}");
//   // LeftBrace, Identifier "a", Colon, Trivia " ", String "x", Comma, Trivia " // note\n", ...
//
// Every byte of the text belongs to exactly one token, so concatenating the token spans gives the
// text back. White space and comments are kept as Trivia tokens (a run of them is one token); the
// last token is always End (empty, at the text's end). Strings, identifiers and numbers are fully
// checked and decoded here, so the grammar never sees a malformed literal.
//
// Errors are positioned: 1-based line (counted by line feeds) and 1-based column counted in
// characters, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json5 {

enum class TokenKind {
  Trivia,
  LeftBrace,
  RightBrace,
  LeftBracket,
  RightBracket,
  Colon,
  Comma,
  String,      // quoted with ' or "; `decoded` holds its value
  Identifier,  // an ES5 IdentifierName (true, null, Infinity... included); `decoded` holds the name
  Number,      // every numeric form, a leading sign included; `number` holds its value
  End,
};

// The value of a numeric literal, kept the way the JSON value will hold it.
struct Number {
  enum class Kind { Int64, Uint64, Double } kind = Kind::Int64;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool non_finite = false;  // Infinity or NaN, with or without a sign
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::size_t offset = 0;  // byte offset of the token in the text
  std::size_t size = 0;    // byte length of the token as written
  std::string decoded;     // String and Identifier; empty for a `verbatim` String
  bool verbatim = false;   // a String without escapes: its value is the text between the quotes
  Number number;           // Number
};

// The value of a String or Identifier token of `text`.
inline std::string_view token_text(std::string_view text, const Token& token) {
  return token.verbatim ? text.substr(token.offset + 1, token.size - 2) : std::string_view(token.decoded);
}

// Splits `text` into tokens, or fails on the first character that cannot start or continue one
// (invalid UTF-8 included).
[[nodiscard]] std::expected<std::vector<Token>, json::JsonError> tokenize(std::string_view text);

// An error at byte `offset` of `text`, with the line and character column filled in.
json::JsonError error_at(std::string_view text, std::size_t offset, std::string message);

}  // namespace vevodaz::formats::json5
