// The trivia-keeping reader behind `Document`: splits a TOML text into the fragments of syntax.h
// without losing a byte, and decodes values. It trusts its input to be valid TOML (toml++ has
// checked it before) but never reads past the text, whatever it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/tomldoc/syntax.h"

namespace vevodaz::formats::tomldoc::detail {

struct SyntaxTree {
  bool bom = false;
  std::vector<syntax::Section> sections;  // [0]: the root body
  std::string trailing;
};

// The fragments of `text`; nullopt (with the byte offset where reading stopped) when the text is not
// in a form this reader understands.
std::optional<SyntaxTree> parse_syntax(std::string_view text, std::size_t* error_offset);

// The text the fragments were read from.
std::string render_syntax(bool bom, const std::vector<syntax::Section>& sections, const std::string& trailing);

// One value written alone ("1", "'x'", "{ a = 1 }"), with empty prefix and suffix.
std::optional<syntax::Val> parse_value_text(std::string_view text);

// The data of an inline table value, its written form attached.
Item inline_item(const syntax::Val& value);

// Walks `key`'s parts below `table`, creating dotted tables on the way (inline ones when
// `inline_tables`); the table that holds the last part, or null when a non-table is in the way.
Item* dotted_parent(Item& table, const std::vector<syntax::KeyPart>& key, bool inline_tables);

}  // namespace vevodaz::formats::tomldoc::detail
