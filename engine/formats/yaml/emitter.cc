#include "engine/formats/yaml/emitter.h"

#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/formats/yaml/scalar.h"
#include "engine/formats/yaml/tag.h"

namespace vevodaz::formats::yaml {
namespace {

// Longest key written as "key: value"; a longer one becomes an explicit "? key" entry (YAML caps
// implicit keys at 1024 characters).
constexpr std::size_t kMaxImplicitKey = 1000;

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// A double-quoted scalar on one line: the quote and backslash escaped, every character YAML
// cannot carry raw (and every line break, tab, NEL, LS, PS and BOM) as an escape.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case 0x00: out.append("\\0"); continue;
      case 0x07: out.append("\\a"); continue;
      case 0x08: out.append("\\b"); continue;
      case 0x09: out.append("\\t"); continue;
      case 0x0A: out.append("\\n"); continue;
      case 0x0B: out.append("\\v"); continue;
      case 0x0C: out.append("\\f"); continue;
      case 0x0D: out.append("\\r"); continue;
      case 0x1B: out.append("\\e"); continue;
      case 0x85: out.append("\\x85"); continue;
      case 0x2028: out.append("\\L"); continue;
      case 0x2029: out.append("\\P"); continue;
      default: break;
    }
    if (c == 0xFEFF || !is_printable(c)) {
      if (c <= 0xFF) {
        out.append("\\x");
        append_hex(out, c, 2);
      } else if (c <= 0xFFFF) {
        out.append("\\u");
        append_hex(out, c, 4);
      } else {
        out.append("\\U");
        append_hex(out, c, 8);
      }
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out.push_back('"');
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // The first error met; the text written so far is then incomplete and must be dropped.
  const std::optional<YamlError>& error() const { return error_; }

  bool document(const Value& v) {
    std::optional<std::string> text;
    if (!inline_text(v, text)) return false;
    if (text) {
      out_.append(*text);
      out_.push_back('\n');
      return true;
    }
    Split split;
    if (!split_tag(v, split)) return false;
    if (!split.tag.empty()) {
      out_.append(split.tag);
      out_.push_back('\n');
    }
    return block(*split.inner, 0, false);
  }

 private:
  struct Split {
    std::string tag;  // as written, empty for an untagged value
    const Value* inner = nullptr;
  };

  bool fail(std::string message) {
    error_ = YamlError{std::move(message)};
    return false;
  }

  // The value's tag and what it carries; a tag directly on a tagged value cannot be written.
  bool split_tag(const Value& v, Split& split) {
    const Tagged* t = v.as_tagged();
    if (t == nullptr) {
      split = Split{std::string(), &v};
      return true;
    }
    if (t->value().is_tagged()) return fail("cannot write a tagged value inside a tagged value");
    auto text = tag_text(t->tag());
    if (!text) return fail("cannot write the tag " + json::debug_quote(t->tag()));
    split = Split{std::move(*text), &t->value()};
    return true;
  }

  static bool is_collection(const Value& v) { return v.is_sequence() || v.is_mapping(); }
  static bool is_empty_collection(const Value& v) {
    if (const Sequence* s = v.as_sequence()) return s->empty();
    if (const Mapping* m = v.as_mapping()) return m->empty();
    return false;
  }

  // The text of an untagged scalar.
  bool scalar_text(const Value& v, std::string& out) {
    switch (v.kind()) {
      case Value::Kind::kNull: out = "null"; return true;
      case Value::Kind::kBool: out = *v.as_bool() ? "true" : "false"; return true;
      case Value::Kind::kInt:
        if (auto i = v.as_i64()) out = fmt::format("{}", *i);
        else out = fmt::format("{}", *v.as_u64());
        return true;
      case Value::Kind::kDouble: out = format_float(*v.as_double()); return true;
      case Value::Kind::kString: {
        const std::string& s = *v.as_string();
        if (!text::is_valid_utf8(s)) return fail("cannot write a string that is not UTF-8");
        out.clear();
        if (is_plain_safe(s)) out = s;
        else append_quoted(out, s);
        return true;
      }
      default: return fail("not a scalar");
    }
  }

  // The one-line text of a value that fits on the current line (a scalar or an empty collection,
  // with its tag); none for a collection with content.
  bool inline_text(const Value& v, std::optional<std::string>& out) {
    out.reset();
    Split split;
    if (!split_tag(v, split)) return false;
    const Value& inner = *split.inner;
    std::string text;
    if (is_collection(inner)) {
      if (!is_empty_collection(inner)) return true;
      text = inner.is_sequence() ? "[]" : "{}";
    } else if (!scalar_text(inner, text)) {
      return false;
    }
    out = split.tag.empty() ? std::move(text) : split.tag + " " + text;
    return true;
  }

  void indent(std::size_t n) { out_.append(n, ' '); }

  // A non-empty untagged collection whose lines start at column `at`. With `on_current_line` the
  // first line continues the line already begun (after "- " or "? ").
  bool block(const Value& v, std::size_t at, bool on_current_line) {
    bool first = true;
    if (const Sequence* seq = v.as_sequence()) {
      for (const Value& item : *seq) {
        if (!first || !on_current_line) indent(at);
        first = false;
        out_.push_back('-');
        if (!after_indicator(item, at)) return false;
      }
      return true;
    }
    for (const auto& [key, value] : *v.as_mapping()) {
      if (!first || !on_current_line) indent(at);
      first = false;
      if (!entry(key, value, at)) return false;
    }
    return true;
  }

  // The node after a "-", "?" or explicit ":" at column `at`.
  bool after_indicator(const Value& v, std::size_t at) {
    std::optional<std::string> text;
    if (!inline_text(v, text)) return false;
    if (text) {
      out_.push_back(' ');
      out_.append(*text);
      out_.push_back('\n');
      return true;
    }
    Split split;
    if (!split_tag(v, split)) return false;
    out_.push_back(' ');
    if (!split.tag.empty()) {
      out_.append(split.tag);
      out_.push_back('\n');
      return block(*split.inner, at + 2, false);
    }
    return block(*split.inner, at + 2, true);
  }

  // The value after "key:" of an entry at column `at`.
  bool after_key(const Value& v, std::size_t at) {
    std::optional<std::string> text;
    if (!inline_text(v, text)) return false;
    if (text) {
      out_.push_back(' ');
      out_.append(*text);
      out_.push_back('\n');
      return true;
    }
    Split split;
    if (!split_tag(v, split)) return false;
    if (!split.tag.empty()) {
      out_.push_back(' ');
      out_.append(split.tag);
    }
    out_.push_back('\n');
    return block(*split.inner, at + 2, false);
  }

  bool entry(const Value& key, const Value& value, std::size_t at) {
    if (!key.is_tagged() && !is_collection(key)) {
      std::string text;
      if (!scalar_text(key, text)) return false;
      if (text.size() <= kMaxImplicitKey) {
        out_.append(text);
        out_.push_back(':');
        return after_key(value, at);
      }
    }
    out_.push_back('?');
    if (!after_indicator(key, at)) return false;
    indent(at);
    out_.push_back(':');
    return after_indicator(value, at);
  }

  std::string& out_;
  std::optional<YamlError> error_;
};

}  // namespace

std::string format_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = json::format_double(d);
  std::size_t e = s.find('e');
  if (e == std::string::npos) return s;  // "1.0", "0.25": the JSON form already has its "."
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (exponent[0] != '-' && exponent[0] != '+') exponent.insert(exponent.begin(), '+');
  return mantissa + "e" + exponent;
}

YamlResult<std::string> emit(const Value& value) {
  std::string out;
  Writer writer(out);
  if (!writer.document(value)) return std::unexpected(*writer.error());
  return out;
}

}  // namespace vevodaz::formats::yaml
