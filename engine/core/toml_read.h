// A TOML text read into toml++'s table, quickly for the common case.
//
//   if (auto table = parse_toml(text)) use(table->get_as<std::string>("model"));
//
// toml++ spends most of a parse decoding and re-checking one character at a time (about 200 µs
// for a 3 KB Codex config.toml). `parse_toml` first tries a byte-level reader that handles the
// forms tool configurations are written in: comments, bare, quoted and dotted keys, [tables] and
// [[arrays of tables]], basic and literal strings (single- and multi-line), decimal integers,
// booleans, arrays and inline tables. That reader builds the table exactly as toml::parse would
// and follows its rules for what may be defined where; it gives up, without guessing, on anything
// else (floats, dates and times, hex/octal/binary integers, a byte-order mark, any text it would
// have to reject), and then toml::parse decides. So the result is always toml::parse's: the same
// table (source positions aside, which are not recorded) or the same refusal.
//
// Includes toml++: include it only where the table is read.
#pragma once

#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace vevodaz {

// The table toml::parse gives for `text`, or none when toml::parse throws (parse errors and
// allocation failures alike). Nodes carry no source positions when the quick reader read them.
std::optional<toml::table> parse_toml(std::string_view text);

namespace toml_read_detail {

// The quick reader alone: the table when `text` is valid TOML made only of the forms it handles;
// none when it is not sure (the text may still be valid: ask toml::parse). Never reads past `text`.
std::optional<toml::table> read_common_toml(std::string_view text);

}  // namespace toml_read_detail
}  // namespace vevodaz
