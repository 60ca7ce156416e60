// JsoncDocument: edits a JSONC or JSON5 configuration file the user also edits by hand, changing
// only the values that differ and keeping every comment, blank line, trailing comma, quote style
// and indentation around them.
//
//   auto doc = JsoncDocument::parse(text);
//   if (!doc) return std::unexpected(AppError::config(doc.error().message));   // the engine's form
//   boost::json::value wanted = doc->value();         // read and copy the current value
//   wanted.as_object()["model"] = "vantrel/default";  // compute the whole wanted value
//   auto changed = doc->apply(wanted);
//   auto out = doc->validated_source();               // the bytes to write
//
// The document holds its text twice: as a plain JSON value (for reading and comparing) and as a
// layout-keeping tree (round_trip.h). `apply` merges a wanted value into the tree node by node:
// equal values are left as written, scalars that differ are rewritten, members missing from the
// wanted value are removed and new ones appended in the container's own layout (its indentation,
// one line or many, CR LF or LF line ends). A removed member takes the bare white space before it
// along and leaves comments where they were, so removing what was appended gives back the text
// as it was before. `validated_source` re-reads its own output and refuses
// to return text that does not mean exactly the wanted value; when nothing changed it returns the
// parsed text byte for byte.
//
// Files holding NaN or Infinity are refused at `parse`: such a value cannot be compared with
// itself or written as JSON, so no edit of the file could ever be checked.
//
// Every failure is a `JsoncError` whose message names the stage; the engine reports it as the
// configuration form of its error (AppError::config with the message). A document whose `apply`
// failed may hold a half-merged tree; discard it.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/json5/round_trip.h"

namespace vevodaz::formats::json5 {

// Why a JSONC read or edit failed, e.g. "JSONC config root must be a JSON object".
struct JsoncError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const JsoncError&, const JsoncError&) = default;
};

template <typename T>
using JsoncResult = std::expected<T, JsoncError>;

class JsoncDocument {
 public:
  // Reads `text`; its root must be an object.
  [[nodiscard]] static JsoncResult<JsoncDocument> parse(std::string_view text);
  // The same for a caller that has just read `text` with the JSON5 reader, NaN and Infinity
  // refused, into `value` (an object): only the layout is read again.
  [[nodiscard]] static JsoncResult<JsoncDocument> parse_with_value(std::string_view text, boost::json::value value);

  // Merges `wanted` (an object) into the document. True when the tree changed. On success
  // `value()` is `wanted`.
  [[nodiscard]] JsoncResult<bool> apply(const boost::json::value& wanted);
  // The same, taking `wanted` over instead of copying it.
  [[nodiscard]] JsoncResult<bool> apply(boost::json::value&& wanted);

  // The text to write: the parsed text itself when the value is unchanged, else the edited tree,
  // in both cases only after reading it back to exactly `value()`.
  [[nodiscard]] JsoncResult<std::string> validated_source() const;

  // How many root entries carry the key `name` once decoded ('a', "a", a and "\u0061" are one
  // name), so a caller can notice a key written twice.
  [[nodiscard]] JsoncResult<std::size_t> root_key_count(std::string_view name) const;

  const std::string& source() const { return source_; }
  const RtText& tree() const { return tree_; }
  // The value of `source()` when parsed.
  const boost::json::value& parsed() const { return parsed_; }
  // The value the document is meant to hold now.
  const boost::json::value& value() const { return value_; }

 private:
  JsoncDocument() = default;

  std::string source_;
  RtText tree_;
  boost::json::value parsed_;
  boost::json::value value_;
};

// How a container is laid out: on several lines or one, and the text placed before each entry
// that sits on its own line.
struct ContainerLayout {
  bool multiline = false;
  std::string indent;
};

// The building blocks of JsoncDocument, for writers that edit a tree themselves.
namespace jsonc_document {

// `text` as a tree; the errors name the stage ("Failed to tokenize JSONC config: {}" or
// "Failed to parse round-trip JSONC config: {}").
[[nodiscard]] JsoncResult<RtText> parse_round_trip(std::string_view text);

// Makes `node`, which holds `current`, hold `wanted`, changing as little text as possible. New
// lines use `line_end`; `parent_indent` is the indentation of the container holding `node`.
// True when the node changed.
[[nodiscard]] JsoncResult<bool> merge_rt_value(RtValue& node, const boost::json::value& current,
                                          const boost::json::value& wanted, std::string_view parent_indent,
                                          std::string_view line_end);

// A new node for `value`: pretty JSON (two spaces a level) whose continuation lines start with
// `line_end` and `indent`.
[[nodiscard]] JsoncResult<RtValue> value_to_rt_value(const boost::json::value& value, std::string_view indent,
                                                std::string_view line_end);

ContainerLayout object_layout(const std::vector<RtEntry>& entries, std::string_view leading,
                              std::string_view parent_indent);
ContainerLayout array_layout(const std::vector<RtElement>& elements, std::string_view leading,
                             std::string_view parent_indent);

// The decoded name of a key node, whatever its quotes or escapes.
[[nodiscard]] JsoncResult<std::string> json5_key_name(const RtValue& key);

}  // namespace jsonc_document
}  // namespace vevodaz::formats::json5
