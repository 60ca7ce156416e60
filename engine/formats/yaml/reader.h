// The YAML reader: one document of YAML text into a Value, on yaml-cpp's event parser, so that
// tags, anchors and aliases are seen as the text writes them.
//
//   auto doc = vevodaz::formats::yaml::parse(text);
//   if (!doc) return refuse(doc.error().to_string());  // "duplicate mapping key at line 4 column 3"
//   const Value* id = doc->get("id");
//
// What it accepts:
// - at most one document; an empty text, or one of comments only, is null; a leading byte-order
//   mark is skipped;
// - plain scalars are typed by the YAML 1.2 core schema (scalar.h); quoted and block scalars are
//   strings, so 1, 1.0 and "1" read as an integer, a float and a string;
// - the core tags !!str, !!int, !!float, !!bool, !!null, !!seq and !!map are applied (a text that
//   is not a valid form of the tag is refused); every other tag stays on the value as written;
// - aliases are replaced by a copy of their anchored value; merge keys ("<<") are ordinary keys.
//
// What it refuses, each with the line and byte column where it was found:
// - text that is not UTF-8, or that holds a character YAML does not allow (control characters
//   other than tab, line feed and carriage return);
// - whatever yaml-cpp refuses, with its message;
// - a second document;
// - a repeated key in one mapping (keys compared as values: "1" and 1 differ);
// - nesting deeper than kMaxDepth collections, aliases expanded included;
// - aliases that would copy more than kAliasNodeBudget nodes in all (an alias bomb), and an alias
//   inside the node its anchor names.
// Never throws.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/formats/yaml/value.h"
#include "engine/formats/yaml/yaml_error.h"

namespace vevodaz::formats::yaml {

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kAliasNodeBudget = 100'000;

[[nodiscard]] YamlResult<Value> parse(std::string_view text);

}  // namespace vevodaz::formats::yaml
