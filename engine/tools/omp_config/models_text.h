// Oh My Pi's models file as text: the bounded reader, the parser, and the editor that changes one
// entry under the top-level `providers` without touching any other byte.
//
//   VZ_TRY(auto file, omp_config::read_text(path));                 // bytes as read + UTF-8 text
//   VZ_TRY(auto doc, omp_config::parse(file.text));
//   VZ_TRY(auto providers, omp_config::providers(doc));             // key -> JSON, file order
//   VZ_TRY(std::string next, omp_config::edit_provider(file.text, "acme", settings));  // or nullopt
//
// The file is edited by hand, so it is never written anew: the editor finds the lines of one
// entry, splices freshly rendered YAML in their place, and parses the result again to prove that
// exactly the planned change happened (other entries, other keys, comments, blank lines, quoting
// and order stay byte for byte). What it cannot change safely as text it refuses with the one
// error "omp.errors.manualEdit": tabs anywhere, tags, anchors, aliases or merge keys in the
// providers block, a flow-style providers value, a top-level line that is no "key: value", a
// document end marker, an entry shallower than its siblings. Refusals never change the caller's
// text; nothing here touches a file except `read_bytes`, which only reads.
//
// Error texts (whole messages of Config errors): "omp.errors.fileTooLarge",
// "omp.errors.invalidYaml", "omp.errors.manualEdit", "omp.errors.invalidProvider".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::omp_config {

// The largest file the engine reads or writes: 1 MiB.
inline constexpr std::size_t kMaxFileBytes = 1048576;

// A file as read: its bytes (none when it did not exist) and the same bytes as text.
struct FileText {
  std::optional<std::string> bytes;
  std::string text;
};

// The file's bytes; none when it does not exist. Reads at most kMaxFileBytes + 1 bytes: a larger
// file is "omp.errors.fileTooLarge" and the rest is never read. Other failures: the I/O error
// naming the path.
[[nodiscard]] Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);
// `read_bytes`, then the bytes as UTF-8 ("omp.errors.invalidYaml" when they are not); a missing
// file gives no bytes and the empty text.
[[nodiscard]] Result<FileText> read_text(const std::filesystem::path& path);

// One YAML document whose root is a mapping (an empty or comment-only text is the empty mapping).
// Anything else: "omp.errors.invalidYaml".
[[nodiscard]] Result<formats::yaml::Value> parse(std::string_view text);
// The document's `providers` (absent or null: empty) as text key -> JSON value in file order.
// A value that is not a mapping of text keys to values JSON can hold: "omp.errors.invalidYaml".
[[nodiscard]] Result<boost::json::object> providers(const formats::yaml::Value& document);

// The key of a "key: value" line (quotes removed, so `"x": 1` and `x: 1` both give x).
// "omp.errors.manualEdit" for a line without a colon outside quotes or whose key is no text.
[[nodiscard]] Result<std::string> mapping_key(std::string_view line);

// The entry `key: value` in block style, every line indented by `indent` spaces and ended by a
// line feed; the empty text without a value. "omp.errors.invalidProvider" when the value cannot
// be written as YAML.
[[nodiscard]] Result<std::string> emit_provider(std::string_view key, const boost::json::value* value,
                                               std::size_t indent);

// Success when `new_text` parses and its providers equal `expected` (same keys, equal values, in
// any order); "omp.errors.manualEdit" otherwise (parse and conversion errors pass through).
[[nodiscard]] Result<void> verify_edit(std::string_view new_text, const boost::json::object& expected);

// The text with the entry `key` set to `value` (validated first, replaced in place or added at
// the end of the providers block) or, without a value, removed. Removing the last entry leaves
// "{}" at the entries' indentation so `providers` stays a mapping; a file without `providers`
// gains "providers:" at its end. New lines end with a line feed, whatever the file uses.
// Errors: validation's, "omp.errors.invalidYaml" for providers that do not convert,
// "omp.errors.manualEdit" for everything the splice cannot do safely.
[[nodiscard]] Result<std::string> edit_provider(std::string_view text, std::string_view key,
                                                const boost::json::value* value);

// Config "omp.errors.manualEdit".
AppError manual_edit();

// Where the providers block ends: the number of the first line at or after `start` that begins a
// new top-level item (not starting with a space, not blank, not a comment), or none when every
// remaining line is indented, blank or a comment, or `start` is past the end. A line starting
// with a tab counts as unindented. Lines may keep their line ends.
std::optional<std::size_t> providers_block_end(const std::vector<std::string_view>& lines, std::size_t start);

}  // namespace vevodaz::omp_config
