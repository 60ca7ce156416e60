// Scalar typing: what a plain scalar means under the YAML 1.2 core schema, and whether a string
// can be written plain without any YAML 1.1 or 1.2 reader taking it for something else.
//
//   resolve_plain("0x1F");        // Value(31)
//   resolve_plain("1.0");         // Value(1.0)
//   resolve_plain("yes");         // Value("yes"): a string in 1.2 (a 1.1 reader says true)
//   is_plain_safe("yes");         // false: the writer quotes it
//
// The reader and the writer share these rules, so what the writer puts plain reads back as the
// same string.
#pragma once

#include <optional>
#include <string_view>

#include "engine/formats/yaml/value.h"

namespace vevodaz::formats::yaml {

// The core-schema value of a plain scalar's text:
//   null: "", "~", "null", "Null", "NULL";
//   bool: "true", "True", "TRUE", "false", "False", "FALSE";
//   int: [-+]?[0-9]+ in decimal, 0o[0-7]+ in octal, 0x[0-9a-fA-F]+ in hexadecimal;
//   float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF), \.(nan|NaN|NAN);
//   anything else: the string itself.
// A decimal integer outside int64/uint64 becomes the nearest float; an octal or hexadecimal one
// outside uint64 stays a string. A float beyond the double range is an infinity, one below it 0.
Value resolve_plain(std::string_view text);

// The value of a scalar under an explicit core tag ("str", "null", "bool", "int", "float"), or
// none when the text is not a valid form of that type (a "float" accepts the int forms too).
std::optional<Value> resolve_core_tagged(std::string_view tag_suffix, std::string_view text);

// True when `text` can be written as a plain scalar in block context and read back as this very
// string by a YAML 1.1 or 1.2 reader: not empty, no blank at either end, no indicator first, no
// ": " or " #" inside and no ":" last, only printable characters and no tab, nothing a 1.1 or 1.2
// reader would type (null, bool, yes/no/on/off/y/n in any case, numbers of any base, .inf, .nan,
// dates and times, "=", "<<"). Refuses more than strictly needed, never less.
bool is_plain_safe(std::string_view text);

// True when the code point may appear unescaped in a YAML stream (c-printable, YAML 1.2).
bool is_printable(char32_t c);

}  // namespace vevodaz::formats::yaml
