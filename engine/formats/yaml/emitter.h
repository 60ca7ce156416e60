// The YAML writer: a Value as block-style YAML text that our reader (and any YAML 1.1 or 1.2
// reader) reads back as the same value.
//
//   Value doc = Value(Sequence{item});
//   auto text = vevodaz::formats::yaml::emit(doc);   // "- id: llm-pi-ai\n  config:\n    ..."
//
// Layout: block style with two spaces per level; a mapping inside a sequence starts on the dash
// line ("- id: x" with its other keys under "id"); a sequence under a key is indented two
// columns; empty collections are "{}" and "[]"; line feeds only, and one after the last line; no
// document marker. Every scalar sits on one line:
// - a string is plain only when no YAML 1.1 or 1.2 reader would take it for anything else
//   (scalar.h); otherwise it is double-quoted with escapes (\n, \t, \x.., \u....);
// - floats always carry "." and a signed exponent where they have one ("1.0", "1.0e+20",
//   "2.5e-7"), and .inf, -.inf, .nan;
// - integers in decimal, null as "null", booleans as "true" and "false".
// A key that is not a one-line untagged scalar of at most 1000 bytes is written as an explicit
// entry ("? key" / ": value"). Tags are written back in front of their value ("!!js", "!foo",
// "!<tag:example.com,2000:x>").
//
// What cannot be written is an error and nothing is returned: a string or key that is not UTF-8,
// a tag that no tag syntax can carry, and a tagged value directly inside another tagged value.
#pragma once

#include <string>

#include "engine/formats/yaml/value.h"
#include "engine/formats/yaml/yaml_error.h"

namespace vevodaz::formats::yaml {

[[nodiscard]] YamlResult<std::string> emit(const Value& value);

// The float text the writer uses ("1.0", "1.0e+20", ".inf", ".nan").
std::string format_float(double d);

}  // namespace vevodaz::formats::yaml
