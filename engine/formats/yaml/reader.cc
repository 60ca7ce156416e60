/*
 * Turns YAML text into a Value tree from yaml-cpp's event stream. `parse` checks the encoding and
 * characters of the whole text, skips a byte-order mark and runs the parser with a `Builder` as
 * its handler. The builder keeps a stack of open collections: a start event pushes a frame, an end
 * event pops it, and finished nodes pass through `add`, which hands them to the frame on top or
 * makes them the root. Refusals leave the handler as exceptions, which `parse` turns into a
 * YamlError.
 */
#include "engine/formats/yaml/reader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <spanstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/json/helpers.h"
#include "engine/formats/text/utf8.h"
#include "engine/formats/yaml/scalar.h"
#include "engine/formats/yaml/tag.h"

namespace vevodaz::formats::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kIndexedKeys = 16;

// Thrown by the event handler to stop yaml-cpp at the first refusal; caught in `parse`.
struct Refusal {
  YamlError error;
};

YamlError error_at_offset(std::string_view text, std::size_t offset, std::string message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return YamlError{std::move(message), line, offset - line_start + 1};
}

// The tag as the text writes it: the core namespace as "!!", anything else as yaml-cpp resolved
// it (a local "!foo" keeps its "!", a verbatim tag is its bare text).
std::string tag_as_written(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_property(char c) { return is_blank_or_break(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// yaml-cpp reports a scalar under an explicit tag with its text only. Whether that text was plain
// (and so typed by the core schema inside the tag) or quoted or a block scalar (a string) is read
// from the source: skip the node's properties (tag, anchor) and any blanks, line breaks and
// comments after them, and look at the first character of the content.
bool plain_after_properties(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size()) {
    char c = text[i];
    if (is_blank_or_break(c)) {
      ++i;
    } else if (c == '#' && i > pos && is_blank_or_break(text[i - 1])) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '<') {
      // A verbatim tag is skipped up to its '>', because it may hold characters that end other
      // properties, such as the comma in "!<tag:example.com,2000:a>".
      std::size_t close = text.find('>', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else if (c == '!' || c == '&') {
      while (i < text.size() && !ends_property(text[i])) ++i;
    } else {
      return !(c == '"' || c == '\'' || c == '|' || c == '>');
    }
  }
  // The text ended with no content after the properties: the node is empty, which counts as plain
  // and so resolves to null.
  return true;
}

class Builder final : public YAML::EventHandler {
 public:
  Builder(std::string_view text, std::size_t bom) : text_(text), bom_(bom) {}

  std::optional<Value> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // yaml-cpp accepts a stream of several documents, so the limit of one is enforced here.
    if (seen_document_) refuse(mark, "more than one document");
    seen_document_ = true;
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Value(), 0, 1, anchor, mark); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor is recorded when its node is complete, so an alias met while that node is still
    // open finds nothing. Expanding it would need a value that contains itself.
    if (it == anchors_.end()) refuse(mark, "alias inside the node its anchor names");
    const Anchored& a = it->second;
    // The copy brings its own levels on top of the open ones: an anchored value 100 deep, used
    // inside one mapping and 30 sequences, makes 31 + 100 = 131 and is refused at a limit of 128.
    if (stack_.size() + a.height > kMaxDepth) refuse(mark, fmt::format("nesting deeper than {} levels", kMaxDepth));
    // The charge is the full expanded size, aliases inside the anchored value included, and it is
    // made before the copy. A chain of aliases that grows tenfold per step therefore stops before
    // the memory is spent.
    alias_nodes_ += a.nodes;
    if (alias_nodes_ > kAliasNodeBudget) {
      refuse(mark, fmt::format("aliases expand to more than {} nodes", kAliasNodeBudget));
    }
    add(a.value, a.height, a.nodes, YAML::NullAnchor, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (text::is_valid_utf8(value)) {
      add(scalar(mark, tag, value), 0, 1, anchor, mark);
    } else {
      add(scalar(mark, tag, repair_escapes(mark, value)), 0, 1, anchor, mark);
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, false);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  // One open collection. End events carry neither tag, anchor nor mark, so these are kept from the
  // start event until `close` needs them.
  struct Frame {
    bool is_map = false;
    Value value;
    std::string tag;
    YAML::anchor_t anchor = YAML::NullAnchor;
    YAML::Mark mark;
    std::size_t height = 0;  // of the tallest child
    // Starts at 1 for the collection itself; children add their expanded counts.
    std::size_t nodes = 1;
    // Holds a mapping key from its arrival until its value comes; empty means the next node is a
    // key.
    std::optional<Value> key;
    YAML::Mark key_mark;
    std::unordered_multimap<std::size_t, std::size_t> key_index;  // key hash -> entry position
  };
  struct Anchored {
    Value value;
    std::size_t height = 0;
    std::size_t nodes = 0;
  };

  // yaml-cpp counts lines and columns from 0 and sees the text without its byte-order mark, so 1
  // is added to both, and on the first line the length of the mark as well. A null mark gives an
  // error without a position.
  [[noreturn]] void refuse(const YAML::Mark& mark, std::string message) const {
    if (mark.is_null() || mark.line < 0) throw Refusal{YamlError{std::move(message)}};
    std::size_t column = static_cast<std::size_t>(mark.column) + 1 + (mark.line == 0 ? bom_ : 0);
    throw Refusal{YamlError{std::move(message), static_cast<std::size_t>(mark.line) + 1, column}};
  }

  // yaml-cpp decodes the escapes "\\N" (U+0085) and "\\_" (U+00A0) of double-quoted scalars as the
  // single bytes 0x85 and 0xA0 instead of their UTF-8 forms. The text it reads is valid UTF-8 and
  // every other escape comes out well-formed, so a stray 0x85 or 0xA0 in a scalar can only be one
  // of those two; anything else malformed is refused.
  std::string repair_escapes(const YAML::Mark& mark, std::string_view value) const {
    std::string out;
    out.reserve(value.size() + 8);
    while (!value.empty()) {
      std::size_t good = text::valid_utf8_prefix(value);
      out.append(value.substr(0, good));
      value.remove_prefix(good);
      if (value.empty()) break;
      auto byte = static_cast<unsigned char>(value.front());
      if (byte != 0x85 && byte != 0xA0) refuse(mark, "invalid UTF-8 in a scalar");
      // Both characters share the lead byte 0xC2 in UTF-8 (U+0085 is C2 85, U+00A0 is C2 A0), so
      // the stray byte follows it unchanged.
      out.push_back(static_cast<char>(0xC2));
      out.push_back(static_cast<char>(byte));
      value.remove_prefix(1);
    }
    return out;
  }

  // A tag kept on a value, as written; one the writer could not write back is refused.
  std::string kept_tag(const YAML::Mark& mark, const std::string& tag) const {
    std::string written = tag_as_written(tag);
    if (!tag_text(written)) refuse(mark, "invalid tag " + json::debug_quote(written));
    return written;
  }

  // yaml-cpp gives the tag "?" to an untagged plain scalar and "!" to an untagged quoted or block
  // one. A written "!" looks like the latter, so `! 12` is the string "12". A core tag outside the
  // seven handled here, such as !!js, falls through and is kept like a local tag.
  Value scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) const {
    if (tag == "?") return resolve_plain(text);
    if (tag == "!") return Value(text);
    if (tag.starts_with(kCoreTagPrefix)) {
      std::string_view suffix = std::string_view(tag).substr(kCoreTagPrefix.size());
      if (suffix == "str" || suffix == "null" || suffix == "bool" || suffix == "int" || suffix == "float") {
        auto v = resolve_core_tagged(suffix, text);
        if (!v) refuse(mark, fmt::format("invalid value for !!{}", suffix));
        return std::move(*v);
      }
      if (suffix == "seq" || suffix == "map") refuse(mark, fmt::format("!!{} on a scalar", suffix));
    }
    // `mark.pos` indexes the text without the byte-order mark, which is why the builder is given
    // that view. Without a position the scalar is taken as plain.
    std::size_t pos = mark.pos < 0 ? text_.size() : static_cast<std::size_t>(mark.pos);
    Value inner = plain_after_properties(text_, pos) ? resolve_plain(text) : Value(text);
    return Value::tagged(kept_tag(mark, tag), std::move(inner));
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, bool is_map) {
    // Checked before the push, so the stack holds at most kMaxDepth frames: the 128th collection
    // opens, the 129th is refused.
    if (stack_.size() + 1 > kMaxDepth) refuse(mark, fmt::format("nesting deeper than {} levels", kMaxDepth));
    std::string_view own = is_map ? "map" : "seq";
    if (tag.starts_with(kCoreTagPrefix)) {
      std::string_view suffix = std::string_view(tag).substr(kCoreTagPrefix.size());
      if (suffix != own && (suffix == "seq" || suffix == "map" || suffix == "str" || suffix == "null" ||
                            suffix == "bool" || suffix == "int" || suffix == "float")) {
        refuse(mark, fmt::format("!!{} on a {}", suffix, is_map ? "mapping" : "sequence"));
      }
    }
    Frame f;
    f.is_map = is_map;
    f.value = is_map ? Value::mapping() : Value::sequence();
    f.tag = tag;
    f.anchor = anchor;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    // The frame has to be off the stack before `add` runs, since `add` attaches the finished value
    // to whatever frame is on top, which must now be the parent.
    stack_.pop_back();
    if (f.key) refuse(f.key_mark, "mapping key without a value");
    Value v = std::move(f.value);
    std::string_view own = f.is_map ? "map" : "seq";
    // These tags say nothing beyond the kind of the collection and are dropped; others, such as
    // !!omap on a sequence, wrap the value.
    bool plain_tag = f.tag == "?" || f.tag == "!" ||
                     (f.tag.starts_with(kCoreTagPrefix) && std::string_view(f.tag).substr(kCoreTagPrefix.size()) == own);
    if (!plain_tag) v = Value::tagged(kept_tag(f.mark, f.tag), std::move(v));
    add(std::move(v), f.height + 1, f.nodes, f.anchor, f.mark);
  }

  // Takes a finished node, with its height (0 for a scalar) and expanded node count, and places it
  // as root, sequence item, mapping key or mapping value.
  void add(Value v, std::size_t height, std::size_t nodes, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // The anchor table gets its own copy, which has to be made before `v` is moved away below.
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, Anchored{v, height, nodes});
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.height = std::max(f.height, height);
    f.nodes += nodes;
    if (!f.is_map) {
      f.value.as_sequence()->push_back(std::move(v));
      return;
    }
    // Nodes of a mapping arrive as key, value, key, value. The search for a repeated key waits for
    // the value, so an error inside that value is reported before the repetition.
    if (!f.key) {
      f.key = std::move(v);
      f.key_mark = mark;
      return;
    }
    Mapping& m = *f.value.as_mapping();
    // Small mappings (most of them) are searched directly; larger ones through a hash index built
    // once they grow past kIndexedKeys entries.
    bool repeated = false;
    if (m.size() < kIndexedKeys) {
      for (const auto& entry : m.entries()) repeated = repeated || entry.first == *f.key;
    } else {
      if (f.key_index.empty()) {
        for (std::size_t i = 0; i < m.size(); ++i) f.key_index.emplace(hash_value(m.entries()[i].first), i);
      }
      std::size_t h = hash_value(*f.key);
      auto [lo, hi] = f.key_index.equal_range(h);
      // Different keys may share a hash, so equality decides; the index just narrows the
      // candidates.
      for (auto it = lo; it != hi && !repeated; ++it) repeated = m.entries()[it->second].first == *f.key;
      // `m.size()` is the position the entry takes in the append below. If the key is repeated,
      // the refusal discards the whole builder, so the extra index entry does no harm.
      f.key_index.emplace(h, m.size());
    }
    if (repeated) {
      const std::string* s = f.key->as_string();
      refuse(f.key_mark, s != nullptr ? "duplicate mapping key " + json::debug_quote(*s) : "duplicate mapping key");
    }
    m.append(std::move(*f.key), std::move(v));
    f.key.reset();
  }

  std::string_view text_;
  std::size_t bom_;
  bool seen_document_ = false;
  std::optional<Value> root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t alias_nodes_ = 0;
};

// The first character YAML does not allow in a stream, as (offset, code point).
std::optional<std::pair<std::size_t, char32_t>> first_unprintable(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else {
      int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      cp = c & (0x3F >> (len - 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += static_cast<std::size_t>(len);
    }
    if (!is_printable(cp)) return std::pair{start, cp};
  }
  return std::nullopt;
}

}  // namespace

// The UTF-8 check has to come first, because the character scan relies on it. Both run on the full
// text, before the byte-order mark is cut off, so their offsets need no correction.
YamlResult<Value> parse(std::string_view text) {
  std::size_t valid = text::valid_utf8_prefix(text);
  if (valid != text.size()) return std::unexpected(error_at_offset(text, valid, "invalid UTF-8"));
  if (auto bad = first_unprintable(text)) {
    return std::unexpected(
        error_at_offset(text, bad->first, fmt::format("character U+{:04X} is not allowed", static_cast<std::uint32_t>(bad->second))));
  }
  std::size_t bom = text.starts_with(kBom) ? kBom.size() : 0;
  std::string_view body = text.substr(bom);
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  Builder builder(body, bom);
  try {
    YAML::Parser parser(in);
    // The loop goes on after the first document so that a second one reaches `OnDocumentStart` and
    // is refused instead of being ignored.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Refusal& r) {
    return std::unexpected(r.error);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null() || e.mark.line < 0) return std::unexpected(YamlError{e.msg});
    std::size_t column = static_cast<std::size_t>(e.mark.column) + 1 + (e.mark.line == 0 ? bom : 0);
    return std::unexpected(YamlError{e.msg, static_cast<std::size_t>(e.mark.line) + 1, column});
  } catch (const std::exception& e) {
    return std::unexpected(YamlError{e.what()});
  }
  auto root = builder.take_root();
  // An empty or comment-only stream produces no node, so no root was set and the result is null.
  return root ? std::move(*root) : Value();
}

}  // namespace vevodaz::formats::yaml
