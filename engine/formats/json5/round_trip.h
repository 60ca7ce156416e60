// The layout-keeping JSON5 tree: every value as written, with the white space and comments around
// it, so that rendering an unedited tree gives back the parsed text byte for byte.
//
//   auto tree = parse_tree("{\n  // port\n  port: 0x1F90,\n}\n");
//   render(*tree);                                  // the same text
//   auto& root = std::get<RtObject>(tree->root.node);
//   root.entries[0].key;                            // RtScalar "port" (Identifier)
//   root.entries[0].after_comma;                    // "\n" (the trailing comma's text)
//
// Structure: an object is "{", `leading`, then per entry the key, `after_key`, ":", `after_colon`,
// the value, `after_value` and, when `after_comma` is present, "," and that text, then "}". An
// absent `after_comma` means the entry has no comma; a trailing comma is an `after_comma` on the
// last entry. Arrays are the same without keys. Scalars keep their text as written: quotes and
// escapes, bare identifier keys, every number form with its sign, true, false, null, Infinity, NaN.
//
// The tree is a plain value: copy it, edit it, render it. Parsing accepts exactly what the JSON5
// reader (reader.h) accepts, with the same errors.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json5 {

struct RtEntry;
struct RtElement;

struct RtScalar {
  enum class Kind { String, Identifier, Number, True, False, Null };
  Kind kind = Kind::Null;
  std::string text;  // exactly as written
};

struct RtObject {
  std::string leading;  // after "{"
  std::vector<RtEntry> entries;
};

struct RtArray {
  std::string leading;  // after "["
  std::vector<RtElement> elements;
};

struct RtValue {
  std::variant<RtScalar, RtObject, RtArray> node;

  bool is_object() const { return std::holds_alternative<RtObject>(node); }
  bool is_array() const { return std::holds_alternative<RtArray>(node); }
};

struct RtEntry {
  RtValue key;  // always an RtScalar: a String or an Identifier
  RtValue value;
  std::string after_key;
  std::string after_colon;
  std::string after_value;
  std::optional<std::string> after_comma;  // absent: no comma after this entry
};

struct RtElement {
  RtValue value;
  std::string after_value;
  std::optional<std::string> after_comma;
};

// A whole document: the root value and the text before and after it.
struct RtText {
  std::string before;
  RtValue root;
  std::string after;
};

// Why a text could not be read as a tree: the tokenizer refused a character or literal, or the
// tokens do not form one JSON5 value.
struct TreeError {
  enum class Stage { Tokenize, Grammar };
  Stage stage = Stage::Grammar;
  json::JsonError error;
};

// Reads `text` into a tree. Never throws.
[[nodiscard]] std::expected<RtText, TreeError> parse_tree(std::string_view text);

// The text of a tree, node, entry list or scalar.
std::string render(const RtText& text);
std::string render(const RtValue& value);
void render_to(std::string& out, const RtValue& value);

}  // namespace vevodaz::formats::json5
