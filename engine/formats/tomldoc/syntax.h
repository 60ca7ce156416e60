// The written form of a TOML document, fragment by fragment, as the lossless document keeps it.
//
// Every byte of a parsed text belongs to exactly one fragment below, so joining the fragments in order
// (`render`) gives the text back unchanged. Only `Document` and its parser use these types.
//
//   # comment          <- Section::prefix (blank and comment lines before the header)
//   [ a . b ]  # c     <- KeyPart{" ", "a", " "}, KeyPart{" ", "b", " "}; Section::suffix "  # c"
//     k.x = 1  # note  <- Entry::prefix "  ", KeyPart{"", "k", ""}, KeyPart{"", "x", " "},
//                         Val{prefix " ", raw "1", suffix "  # note"}, Entry::eol "\n"
#pragma once

#include <string>
#include <vector>

#include "engine/formats/tomldoc/item.h"

namespace vevodaz::formats::tomldoc::syntax {

// One segment of a dotted key with the white space on either side of it (inside the dots).
struct KeyPart {
  std::string before;
  std::string raw;   // as written: bare, "basic" or 'literal'
  std::string after;
  std::string name;  // decoded
};

struct Entry;

// A value with the white space before it and the white space and comment after it.
struct Val {
  std::string prefix;
  std::string raw;  // scalars and arrays as written; unused for inline tables
  std::string suffix;
  bool is_inline = false;
  std::vector<Entry> entries;   // inline table members
  std::string inline_trailing;  // white space inside an empty inline table
  Item data;                    // decoded scalars and arrays (inline tables are decoded on demand)
};

// "key = value" in a table body (prefix: the lines and indentation before it; eol: its line end,
// empty at the end of the text) or inside an inline table (prefix: the white space after "{" or
// ","; eol unused).
struct Entry {
  std::string prefix;
  std::vector<KeyPart> key;
  Val value;
  std::string eol;
};

// A [table] or [[array]] header with its body. The document's first section is the root body and
// has no header.
struct Section {
  bool is_array = false;
  std::string prefix;
  std::vector<KeyPart> key;
  std::string suffix;
  std::string eol;
  std::vector<Entry> body;
};

Path names(const std::vector<KeyPart>& key);
std::string render_key(const std::vector<KeyPart>& key);
std::string render_val(const Val& value);  // without prefix and suffix
std::string render_entry(const Entry& entry);  // prefix through suffix, no eol
std::string render_section_header(const Section& section);  // prefix through eol

}  // namespace vevodaz::formats::tomldoc::syntax
