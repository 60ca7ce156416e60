/*
 * Turns JSON5 text into a layout-keeping tree and back. Parsing asks the shared grammar to build
 * the tree and moves it out of the result. Rendering walks the tree depth first, appending to one
 * string; it supplies just the brackets, colons and commas, so all other output comes from the
 * stored texts.
 */
#include "engine/formats/json5/round_trip.h"

#include "engine/formats/json5/grammar.h"

namespace vevodaz::formats::json5 {

std::expected<RtText, TreeError> parse_tree(std::string_view text) {
  auto parsed = parse_json5(text, GrammarOptions{.build_tree = true});
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(parsed->tree);
}

void render_to(std::string& out, const RtValue& value) {
  if (const auto* s = std::get_if<RtScalar>(&value.node)) {
    out += s->text;
  } else if (const auto* o = std::get_if<RtObject>(&value.node)) {
    out += '{';
    out += o->leading;
    for (const RtEntry& e : o->entries) {
      render_to(out, e.key);
      out += e.after_key;
      out += ':';
      out += e.after_colon;
      render_to(out, e.value);
      out += e.after_value;
      // Tests presence, not length: in `[2,]` the stored text is empty, yet its comma must be
      // written.
      if (e.after_comma) {
        out += ',';
        out += *e.after_comma;
      }
    }
    out += '}';
  } else {
    const auto& a = std::get<RtArray>(value.node);
    out += '[';
    out += a.leading;
    for (const RtElement& e : a.elements) {
      render_to(out, e.value);
      out += e.after_value;
      if (e.after_comma) {
        out += ',';
        out += *e.after_comma;
      }
    }
    out += ']';
  }
}

std::string render(const RtValue& value) {
  std::string out;
  render_to(out, value);
  return out;
}

std::string render(const RtText& text) {
  std::string out = text.before;
  render_to(out, text.root);
  out += text.after;
  return out;
}

}  // namespace vevodaz::formats::json5
