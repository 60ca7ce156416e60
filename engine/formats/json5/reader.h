// The JSON5 reader: one JSON5 text to a boost::json::value, with positioned errors.
//
//   auto v = vevodaz::formats::json5::parse("{port: 0x1F90, name: 'dev', /* note */ tags: [1,],}");
//   if (!v) return fail(v.error().to_string());  // e.g. "unterminated string at line 3 column 9"
//
// Accepts every JSON5 liberty: // and /* */ comments; single- or double-quoted strings with every
// escape (\x, \u with surrogate pairs, \v, \0, line continuations, any other character standing for
// itself); ES5 identifier names as keys (Unicode letters and \u escapes included); hexadecimal
// numbers, a leading or trailing decimal point, a leading "+", Infinity and NaN; trailing commas;
// and the JSON5 white space (U+00A0, U+FEFF, U+2028, U+2029 and the other space separators).
//
// Values as the strict reader gives them: an integer that fits int64 (or, non-negative, uint64) is
// that integer, any other number the nearest double; "-0" is -0.0; a number too large for a double
// fails with "number out of range", one too small is 0. Objects keep the order read; a repeated
// key replaces the earlier value in its first position. Containers nest at most 127 deep. Infinity
// and NaN become non-finite doubles (which the JSON writers refuse), unless the caller asks to have
// them refused here. Text that is not UTF-8 fails with "invalid UTF-8". Lines are counted by line
// feeds, columns in characters.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string_view>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json5 {

struct ReadOptions {
  // False: a NaN or Infinity value fails with "NaN and Infinity are not supported" at its place,
  // for callers that must write the value back as JSON.
  bool allow_non_finite = true;
};

// Reads exactly one JSON5 value from `text`, optionally surrounded by white space and comments.
// Never throws.
[[nodiscard]] std::expected<boost::json::value, json::JsonError> parse(std::string_view text,
                                                                     ReadOptions options = {});

// `text` as a reader that only strips comments before reading strict JSON sees it (Gemini CLI's
// settings.json): every // and /* */ comment becomes spaces, its line feeds kept and one space per
// character, so a strict reader's error in the result names the line and column of the original.
// Everything else stays byte for byte; text without comments comes back unchanged. Fails where the
// JSON5 tokenizer does (invalid UTF-8, a character no token starts with, an unterminated string).
[[nodiscard]] std::expected<std::string, json::JsonError> blank_comments(std::string_view text);

}  // namespace vevodaz::formats::json5
