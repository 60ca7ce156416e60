/*
 * Edits JSON text with comments by merging a wanted value into its layout tree, so that parts
 * whose value does not change keep their bytes. Parsing gives a tree and a value that must
 * describe the same state; `apply` walks the tree, the held value and the wanted value side by
 * side and touches only nodes where the two values differ. New nodes are made by writing pretty
 * JSON and parsing it with the same grammar. `validated_source` then renders the tree, reads the
 * text again and returns it only if it means the held value.
 */
#include "engine/formats/json5/jsonc_document.h"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/grammar.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/text/try.h"

namespace vevodaz::formats::json5 {
namespace {

constexpr std::string_view kRootNotObject = "JSONC config root must be a JSON object";

std::unexpected<JsoncError> config_error(std::string text) { return std::unexpected(JsoncError{std::move(text)}); }

std::string tree_error_text(const TreeError& e) {
  const char* what = e.stage == TreeError::Stage::Tokenize ? "Failed to tokenize JSONC config: "
                                                           : "Failed to parse round-trip JSONC config: ";
  return what + e.error.to_string();
}

bool has_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// The indentation of a container from its leading text or the first after-comma text that
// breaks the line; two spaces deeper than the parent when it has none.
template <typename Item, typename TextsOf>
ContainerLayout layout_of(const std::vector<Item>& items, std::string_view leading, std::string_view parent_indent,
                          TextsOf texts_of) {
  ContainerLayout layout;
  // Only the container's own texts count, not those inside nested values: in `[{` line break `"a":
  // 1` line break `}]` the array itself is still one-line, so a new element joins the same line.
  layout.multiline = has_line_feed(leading);
  for (const Item& item : items) {
    if (layout.multiline) break;
    for (std::string_view t : texts_of(item)) {
      if (has_line_feed(t)) {
        layout.multiline = true;
        break;
      }
    }
  }
  std::string_view source;
  bool found = false;
  if (has_line_feed(leading)) {
    source = leading;
    found = true;
  } else {
    for (const Item& item : items) {
      if (item.after_comma && has_line_feed(*item.after_comma)) {
        source = *item.after_comma;
        found = true;
        break;
      }
    }
  }
  if (found) {
    std::string_view run = source.substr(source.rfind('\n') + 1);
    run = run.substr(0, run.find_first_not_of(" \t"));
    layout.indent = std::string(run);
  }
  // An empty run, including one from items at column 0, counts as no indent.
  if (layout.indent.empty()) layout.indent = std::string(parent_indent) + "  ";
  return layout;
}

// An empty string counts as bare too, so a missing text can be passed to `joined` as "".
bool bare_space(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The text left between two neighbours once the item between them goes: what stood before the
// item and what stood after it. Where both are bare white space only the one after stays, so a
// removal leaves no blank line behind and undoes `append_item` byte for byte; text holding a
// comment is kept whole.
std::string joined(std::string_view before, std::string_view after) {
  if (bare_space(before) && bare_space(after)) return std::string(after);
  std::string out(before);
  out += after;
  return out;
}

// Drops item `i`, keeping every comment that stood between items.
template <typename Item>
void remove_item(std::string& leading, std::vector<Item>& items, std::size_t i) {
  // Moved out first because its texts are handed to a neighbour, or to `leading`, before the slot
  // is erased.
  Item removed = std::move(items[i]);
  const bool last = i + 1 == items.size();
  if (!last) {
    const std::string tail = removed.after_comma.value_or(std::string());
    if (i > 0) {
      Item& prev = items[i - 1];
      prev.after_comma = joined(prev.after_comma.value_or(std::string()), tail);
    } else {
      leading = joined(leading, tail);
    }
  } else if (i > 0) {
    Item& prev = items[i - 1];
    std::string t = prev.after_comma.value_or(std::string());
    if (removed.after_comma) {
      // `[1, 2,]` without its 2 becomes `[1,]`: the previous item keeps a comma, now followed by
      // the text that stood before the bracket.
      prev.after_comma = joined(t, *removed.after_comma);  // the trailing comma survives
    } else {
      // Without a trailing comma the previous item must lose its own, or the removal would create
      // one: `[1, 2 ]` becomes `[1 ]`. Its comma text moves behind the value, so a comment there
      // is not lost.
      prev.after_comma.reset();
      prev.after_value += joined(t, removed.after_value);
    }
  } else {
    // The only item is going, so the texts around it fall together into `leading`: `{ "a": 1 }`
    // becomes `{ }`.
    std::string rest = removed.after_value;
    if (removed.after_comma) rest += *removed.after_comma;
    leading = joined(leading, rest);
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
}

// Appends `item` after the last one; `prefix` is what starts a new item (a line break and the
// indent in a multi-line container, nothing on one line).
template <typename Item>
void append_item(std::string& leading, std::vector<Item>& items, Item item, const std::string& prefix) {
  item.after_comma.reset();
  if (items.empty()) {
    // The text of an empty container now stands before the closing bracket, behind the new item.
    // With a lone line break between the braces, the item gets its own indented line and the brace
    // stays on the next.
    item.after_value = std::move(leading);
    leading = prefix;
  } else {
    Item& last = items.back();
    if (last.after_comma) {
      // The container had a trailing comma, so the new item takes it over together with the text
      // before the bracket, and the style is kept.
      item.after_comma = std::move(last.after_comma);
      last.after_comma = prefix;
      item.after_value.clear();
    } else {
      // The text before the closing bracket moves to the new item, so the new comma directly
      // follows the old last value. An empty prefix still sets `after_comma`, which is what
      // records the comma: `[1]` becomes `[1,2]`.
      item.after_value = std::move(last.after_value);
      last.after_value.clear();
      last.after_comma = prefix;
    }
  }
  items.push_back(std::move(item));
}

std::string prefix_of(const ContainerLayout& layout, std::string_view line_end) {
  if (!layout.multiline) return {};
  return std::string(line_end) + layout.indent;
}

// Works in two passes: entries already written are removed or merged where they stand, then names
// found only in `wanted` are appended in its order. Existing entries are never reordered to match
// `wanted`.
JsoncResult<bool> merge_object(RtObject& obj, const boost::json::object& current, const boost::json::object& wanted,
                          std::string_view parent_indent, std::string_view line_end) {
  using namespace jsonc_document;
  const ContainerLayout layout = object_layout(obj.entries, obj.leading, parent_indent);
  static const boost::json::value kNull;
  std::unordered_set<std::string> seen;
  bool changed = false;
  // The index moves on only when an entry stays, because a removal shifts the next entry into the
  // same place.
  for (std::size_t i = 0; i < obj.entries.size();) {
    VZ_TRY(std::string name, json5_key_name(obj.entries[i].key));
    const boost::json::value* want = wanted.if_contains(name);
    if (!want) {
      remove_item(obj.leading, obj.entries, i);
      changed = true;
      continue;
    }
    // With duplicates the held value is that of the last one, so an edit has no single target.
    // `{a:1,a:2}` is held as 2: wanting 2 leaves both entries alone, wanting 3 fails at the
    // second, and leaving the name out of `wanted` removes both.
    if (seen.contains(name)) {
      const boost::json::value* have = current.if_contains(name);
      if (have && json::equal(*have, *want)) {
        ++i;
        continue;
      }
      return config_error("Cannot edit duplicate JSONC key: " + name);
    }
    seen.insert(name);
    const boost::json::value* have = current.if_contains(name);
    // A name the held value lacks is compared as null; this can arise when the caller supplied the
    // value through `parse_with_value`.
    VZ_TRY(bool sub, merge_rt_value(obj.entries[i].value, have ? *have : kNull, *want, layout.indent, line_end));
    changed = changed || sub;
    ++i;
  }
  for (const auto& member : wanted) {
    const std::string name(member.key());
    if (seen.contains(name)) continue;
    // Measured again for each new member, since removals and earlier additions change the texts
    // the layout is read from.
    const ContainerLayout now = object_layout(obj.entries, obj.leading, parent_indent);
    RtEntry entry;
    // The name goes through the JSON writer, so an added key is quoted and escaped even where its
    // neighbours are bare names. A string has no line breaks in pretty form, so its indent does
    // not matter.
    VZ_TRY(entry.key, value_to_rt_value(boost::json::value(boost::json::string(name)), "", line_end));
    VZ_TRY(entry.value, value_to_rt_value(member.value(), now.indent, line_end));
    entry.after_colon = " ";
    append_item(obj.leading, obj.entries, std::move(entry), prefix_of(now, line_end));
    changed = true;
  }
  return changed;
}

// Elements are matched by position, not by content. Going from [1,2,3] to [2,3] rewrites the first
// two and drops the third, so comments stay with their positions and do not follow the values.
JsoncResult<bool> merge_array(RtArray& arr, const boost::json::array& current, const boost::json::array& wanted,
                         std::string_view parent_indent, std::string_view line_end) {
  using namespace jsonc_document;
  const ContainerLayout layout = array_layout(arr.elements, arr.leading, parent_indent);
  bool changed = false;
  // The smallest of the three sizes keeps the index in range for the tree, the held value and the
  // wanted one.
  const std::size_t common = std::min({arr.elements.size(), current.size(), wanted.size()});
  for (std::size_t i = 0; i < common; ++i) {
    VZ_TRY(bool sub, merge_rt_value(arr.elements[i].value, current[i], wanted[i], layout.indent, line_end));
    changed = changed || sub;
  }
  while (arr.elements.size() > wanted.size()) {
    remove_item(arr.leading, arr.elements, arr.elements.size() - 1);
    changed = true;
  }
  while (arr.elements.size() < wanted.size()) {
    const ContainerLayout now = array_layout(arr.elements, arr.leading, parent_indent);
    RtElement element;
    // The tree's current size is also the index of the next wanted element, as each round appends
    // one.
    VZ_TRY(element.value, value_to_rt_value(wanted[arr.elements.size()], now.indent, line_end));
    append_item(arr.leading, arr.elements, std::move(element), prefix_of(now, line_end));
    changed = true;
  }
  return changed;
}

}  // namespace

namespace jsonc_document {

JsoncResult<RtText> parse_round_trip(std::string_view text) {
  auto parsed = parse_json5(text, GrammarOptions{.build_tree = true});
  if (!parsed) return config_error(tree_error_text(parsed.error()));
  return std::move(parsed->tree);
}

// Returns whether the tree was changed. Equal values return before the node is looked at, so a
// spelling such as `0x10` survives when 16 is wanted. Merging inside a container needs the node
// and both values to be of the same kind; otherwise the whole node is replaced, along with
// comments inside it.
JsoncResult<bool> merge_rt_value(RtValue& node, const boost::json::value& current, const boost::json::value& wanted,
                            std::string_view parent_indent, std::string_view line_end) {
  if (json::equal(current, wanted)) return false;
  if (auto* obj = std::get_if<RtObject>(&node.node); obj && current.is_object() && wanted.is_object()) {
    return merge_object(*obj, current.get_object(), wanted.get_object(), parent_indent, line_end);
  }
  if (auto* arr = std::get_if<RtArray>(&node.node); arr && current.is_array() && wanted.is_array()) {
    return merge_array(*arr, current.get_array(), wanted.get_array(), parent_indent, line_end);
  }
  // A scalar, or a change of kind: the new value replaces the node; the texts around it stay.
  VZ_TRY(RtValue replacement, value_to_rt_value(wanted, parent_indent, line_end));
  node = std::move(replacement);
  return true;
}

// Lines after the first get `indent` in front, as the first one continues the line of its key or
// bracket. With an indent of two spaces, {"x":1} gives `{`, then `"x": 1` behind four spaces, then
// `}` behind two. A value holding a non-finite double fails at the writer.
JsoncResult<RtValue> value_to_rt_value(const boost::json::value& value, std::string_view indent,
                                  std::string_view line_end) {
  auto pretty = json::write_pretty(value);
  if (!pretty) return config_error("Failed to serialize JSONC value: " + pretty.error().to_string());
  // Pretty JSON escapes line feeds inside strings, so every line feed here ends a line.
  std::string text;
  text.reserve(pretty->size());
  std::string_view rest = *pretty;
  bool first = true;
  while (true) {
    const std::size_t nl = rest.find('\n');
    if (!first) {
      text += line_end;
      text += indent;
    }
    text += rest.substr(0, nl);
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  VZ_TRY(RtText tree, parse_round_trip(text));
  // Pretty text has nothing outside the root, so dropping the rest of the tree loses no text.
  return std::move(tree.root);
}

ContainerLayout object_layout(const std::vector<RtEntry>& entries, std::string_view leading,
                              std::string_view parent_indent) {
  // The views point into the entry, so returning them in a temporary array copies no text. A
  // missing comma gives an empty view, which holds no line feed.
  return layout_of(entries, leading, parent_indent, [](const RtEntry& e) {
    return std::array<std::string_view, 4>{e.after_key, e.after_colon, e.after_value,
                                           e.after_comma ? std::string_view(*e.after_comma) : std::string_view()};
  });
}

ContainerLayout array_layout(const std::vector<RtElement>& elements, std::string_view leading,
                             std::string_view parent_indent) {
  return layout_of(elements, leading, parent_indent, [](const RtElement& e) {
    return std::array<std::string_view, 2>{e.after_value,
                                           e.after_comma ? std::string_view(*e.after_comma) : std::string_view()};
  });
}

JsoncResult<std::string> json5_key_name(const RtValue& key) {
  // Without an escape the name is the text as written, less the quotes of a string.
  if (const auto* scalar = std::get_if<RtScalar>(&key.node); scalar && scalar->text.find('\\') == std::string::npos) {
    if (scalar->kind == RtScalar::Kind::Identifier) return scalar->text;
    if (scalar->kind == RtScalar::Kind::String && scalar->text.size() >= 2) {
      return scalar->text.substr(1, scalar->text.size() - 2);
    }
  }
  std::string wrapped = "{";
  render_to(wrapped, key);
  wrapped += ":null}";
  auto parsed = json5::parse(wrapped);
  if (!parsed) return config_error("Failed to decode JSONC key: " + parsed.error().to_string());
  if (!parsed->is_object() || parsed->get_object().empty()) return config_error("Missing JSONC key");
  return std::string(parsed->get_object().begin()->key());
}

}  // namespace jsonc_document

JsoncResult<JsoncDocument> JsoncDocument::parse(std::string_view text) {
  // One pass gives the value and the tree. NaN and Infinity are refused here: they never compare
  // equal to themselves and cannot be written as JSON, so the final check of any edit could never
  // pass.
  auto both = parse_json5(text, GrammarOptions{.build_tree = true, .build_value = true, .allow_non_finite = false});
  if (!both) return config_error("Failed to parse JSONC config: " + both.error().error.to_string());
  if (!both->value.is_object()) return config_error(std::string(kRootNotObject));
  JsoncDocument doc;
  doc.source_ = std::string(text);
  doc.tree_ = std::move(both->tree);
  // Copied before the move below: `parsed_` stays as read, while `value_` follows each edit.
  doc.parsed_ = both->value;
  doc.value_ = std::move(both->value);
  return doc;
}

// Builds only the tree and takes the caller's word for the value, which must be what `text` means.
// Edits are chosen by comparing with it, so a mismatch would show only when `validated_source`
// reads the output again.
JsoncResult<JsoncDocument> JsoncDocument::parse_with_value(std::string_view text, boost::json::value value) {
  if (!value.is_object()) return config_error(std::string(kRootNotObject));
  VZ_TRY(RtText tree, jsonc_document::parse_round_trip(text));
  JsoncDocument doc;
  doc.source_ = std::string(text);
  doc.tree_ = std::move(tree);
  doc.parsed_ = value;
  doc.value_ = std::move(value);
  return doc;
}

JsoncResult<bool> JsoncDocument::apply(const boost::json::value& wanted) { return apply(boost::json::value(wanted)); }

JsoncResult<bool> JsoncDocument::apply(boost::json::value&& wanted) {
  if (!wanted.is_object()) return config_error(std::string(kRootNotObject));
  // One CRLF anywhere in the source makes added lines end in CRLF; existing line ends are not
  // touched.
  const std::string_view line_end = source_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  VZ_TRY(bool changed, jsonc_document::merge_rt_value(tree_.root, value_, wanted, "", line_end));
  // Replaced only after the merge has succeeded and finished reading both values; the next `apply`
  // compares against this state.
  value_ = std::move(wanted);
  return changed;
}

JsoncResult<std::string> JsoncDocument::validated_source() const {
  constexpr std::string_view kInvalid = "Refusing to write invalid JSONC config after round-trip serialization: ";
  std::string text = render(tree_);
  // One read of the output, as the tree reader would see it, giving the value it means.
  // The value is dropped at return: its nodes come from one arena, freed at once.
  boost::json::monotonic_resource arena;
  auto reread = parse_json5(text, GrammarOptions{.build_value = true, .storage = &arena});
  if (!reread) {
    // The inner error is quoted as the engine displays it, with its configuration-error prefix.
    return config_error(std::string(kInvalid) + "配置错误: " + tree_error_text(reread.error()));
  }
  // Catches a tree and a value that have drifted apart, which a check of the syntax alone would
  // let through.
  if (!json::equal(reread->value, value_)) {
    return config_error("Refusing to write JSONC config: serialized output does not match the intended state");
  }
  // Compares with the value at parse time, not with the text: an edit that is later undone gives
  // back the source bytes, even if the tree now renders differently.
  if (json::equal(value_, parsed_)) return source_;
  return text;
}

// Counts entries as written, by decoded name, so `{a:1,"a":2}` gives 2 for a, although the value
// holds that name once.
JsoncResult<std::size_t> JsoncDocument::root_key_count(std::string_view name) const {
  const auto* root = std::get_if<RtObject>(&tree_.root.node);
  if (!root) return config_error(std::string(kRootNotObject));
  std::size_t count = 0;
  for (const RtEntry& entry : root->entries) {
    VZ_TRY(std::string key, jsonc_document::json5_key_name(entry.key));
    if (key == name) ++count;
  }
  return count;
}

}  // namespace vevodaz::formats::json5
