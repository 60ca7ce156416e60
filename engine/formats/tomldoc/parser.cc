/*
 * Splits TOML text into fragments that keep its white space and comments, decodes the values, and
 * joins the fragments into text again. A Parser moves one cursor forward: document() recognises
 * each line and hands over to key() and value(), while blank and comment lines gather until the
 * next header or entry takes them as its prefix. The first failure clears ok_ and moves the cursor
 * to the end, so the loops stop and the caller gets nullopt. dotted_parent() and inline_item()
 * turn dotted keys into nested tables.
 */
#include "engine/formats/tomldoc/parser.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "engine/formats/text/utf8.h"

namespace vevodaz::formats::tomldoc {
namespace syntax {

Path names(const std::vector<KeyPart>& key) {
  Path out;
  out.reserve(key.size());
  for (const auto& part : key) out.push_back(part.name);
  return out;
}

// The dots are not stored in the parts, so they are put back between them: {"", "a", " "} and {"
// ", "b", ""} give "a . b".
std::string render_key(const std::vector<KeyPart>& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += '.';
    out += key[i].before;
    out += key[i].raw;
    out += key[i].after;
  }
  return out;
}

std::string render_val(const Val& value) {
  // An inline table is rebuilt from its entries, so a change to a member shows in the text. Other
  // values are copied from raw.
  if (!value.is_inline) return value.raw;
  std::string out = "{";
  if (value.entries.empty()) {
    // With members present, the space before "}" is already the suffix of the last value, so
    // inline_trailing matters for "{ }" alone.
    out += value.inline_trailing;
  } else {
    for (std::size_t i = 0; i < value.entries.size(); ++i) {
      if (i > 0) out += ',';
      out += render_entry(value.entries[i]);
    }
  }
  return out + "}";
}

std::string render_entry(const Entry& entry) {
  // The line end is left out because inline table members are rendered here too; render_syntax()
  // adds it for body entries.
  return entry.prefix + render_key(entry.key) + "=" + entry.value.prefix + render_val(entry.value) +
         entry.value.suffix;
}

std::string render_section_header(const Section& section) {
  std::string open = section.is_array ? "[[" : "[";
  std::string close = section.is_array ? "]]" : "]";
  return section.prefix + open + render_key(section.key) + close + section.suffix + section.eol;
}

}  // namespace syntax

namespace detail {
namespace {

using syntax::Entry;
using syntax::KeyPart;
using syntax::Section;
using syntax::Val;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<SyntaxTree> document(std::size_t* error_offset) {
    SyntaxTree tree;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      tree.bom = true;
      i_ = 3;
    }
    // The root section must exist before the loop, since keys ahead of the first header are added
    // to sections.back().
    tree.sections.emplace_back();
    std::string pending;
    while (ok_ && !at_end()) {
      std::string ws = take_ws();
      if (at_end()) {
        // Blanks after the last line end belong to no entry, so they end up in the trailing text.
        pending += ws;
        break;
      }
      char c = peek();
      if (c == '#') {
        pending += ws;
        pending += take_comment();
        pending += line_end();
      } else if (c == '\n' || c == '\r') {
        std::string nl = take_newline();
        // A "\r" without "\n" is no line end. take_newline() then consumes nothing, and without
        // the failure this loop would never advance.
        if (nl.empty()) fail();
        pending += ws + nl;
      } else if (c == '[') {
        Section section;
        section.prefix = pending + ws;
        pending.clear();
        ++i_;
        // The second bracket must follow at once. In "[ [a]]" the space makes this a plain table
        // header, and key() then fails on the inner bracket.
        if (peek() == '[') {
          section.is_array = true;
          ++i_;
        }
        key(section.key);
        expect(']');
        if (section.is_array) expect(']');
        section.suffix = take_ws();
        section.suffix += take_comment();
        section.eol = line_end();
        tree.sections.push_back(std::move(section));
      } else {
        Entry entry;
        entry.prefix = pending + ws;
        pending.clear();
        key(entry.key);
        expect('=');
        entry.value.prefix = take_ws();
        value(entry.value);
        entry.value.suffix = take_ws();
        entry.value.suffix += take_comment();
        entry.eol = line_end();
        tree.sections.back().body.push_back(std::move(entry));
      }
    }
    if (!ok_) {
      if (error_offset != nullptr) *error_offset = std::min(i_, s_.size());
      return std::nullopt;
    }
    // Comments after the last entry have no following header or entry to carry them, so they are
    // kept apart.
    tree.trailing = std::move(pending);
    return tree;
  }

  std::optional<Val> lone_value() {
    Val v;
    value(v);
    // Anything left over rejects the text, even a space: "1" is accepted and "1 " is not.
    if (!ok_ || !at_end()) return std::nullopt;
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Past the end this gives a zero byte, which the text may also contain, so callers pair it with
  // at_end() where the two must be told apart.
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // Moving the cursor to the end also stops the inner loops that test at_end() but not ok_.
  void fail() {
    if (ok_) ok_ = false;
    i_ = s_.size();
  }
  void expect(char c) {
    if (peek() != c || at_end()) {
      fail();
      return;
    }
    ++i_;
  }

  std::string take_ws() {
    std::size_t start = i_;
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  // "# ..." up to (not including) the line end.
  std::string take_comment() {
    if (peek() != '#' || at_end()) return "";
    std::size_t start = i_;
    while (!at_end() && peek() != '\n') ++i_;
    // Steps back over the "\r" of a "\r\n" so that both bytes go to the line end. A "\r" at the
    // very end of the text stays in the comment.
    if (i_ > start && s_[i_ - 1] == '\r' && !at_end()) --i_;
    return std::string(s_.substr(start, i_ - start));
  }
  std::string take_newline() {
    if (peek() == '\n' && !at_end()) {
      ++i_;
      return "\n";
    }
    if (peek() == '\r' && peek(1) == '\n' && i_ + 1 < s_.size()) {
      i_ += 2;
      return "\r\n";
    }
    return "";
  }
  // The end of a line: a line end, or nothing at the end of the text.
  std::string line_end() {
    std::string nl = take_newline();
    // Catches whatever remains after a complete line: in "a = 1 2" the cursor stands on "2" here,
    // and the parse fails.
    if (nl.empty() && !at_end()) fail();
    return nl;
  }

  void key(std::vector<KeyPart>& parts) {
    while (ok_) {
      KeyPart part;
      part.before = take_ws();
      simple_key(part);
      part.after = take_ws();
      parts.push_back(std::move(part));
      // White space before a dot is the "after" of the part just read, and white space behind the
      // dot is the "before" of the next.
      if (peek() != '.' || at_end()) break;
      ++i_;
    }
  }

  void simple_key(KeyPart& part) {
    std::size_t start = i_;
    char c = peek();
    if (at_end()) return fail();
    if (c == '"') {
      // Multi-line strings are refused as keys, while a plain pair of quotes passes as an empty
      // name.
      if (peek(1) == '"' && peek(2) == '"') return fail();
      part.name = basic_string();
    } else if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return fail();
      part.name = literal_string();
    } else {
      while (!at_end() && is_bare_key_char(peek())) ++i_;
      if (i_ == start) return fail();
      part.name = std::string(s_.substr(start, i_ - start));
    }
    // Cut from the text after decoding has moved the cursor, so the quotes and escapes stay as
    // written.
    part.raw = std::string(s_.substr(start, i_ - start));
  }

  void value(Val& v) {
    if (peek() == '{' && !at_end()) {
      v.is_inline = true;
      ++i_;
      // These blanks become the inside of an empty table or the prefix of the first member, so
      // they are read before it is known which.
      std::string ws = take_ws();
      if (peek() == '}' && !at_end()) {
        v.inline_trailing = ws;
        ++i_;
        return;
      }
      // After a comma another key is required, so "{ a = 1, }" fails in simple_key() at the brace.
      while (ok_) {
        Entry entry;
        entry.prefix = ws;
        key(entry.key);
        expect('=');
        entry.value.prefix = take_ws();
        // A nested inline table goes through value() again and keeps its own entries, so its
        // members stay separate fragments.
        value(entry.value);
        entry.value.suffix = take_ws();
        v.entries.push_back(std::move(entry));
        if (peek() == ',' && !at_end()) {
          ++i_;
          ws = take_ws();
          continue;
        }
        expect('}');
        break;
      }
      return;
    }
    std::size_t start = i_;
    Item data = value_data();
    if (!ok_) return;
    v.raw = std::string(s_.substr(start, i_ - start));
    // The item carries the exact source text as its written form, next to the decoded data.
    data.set_repr(v.raw);
    v.data = std::move(data);
  }

  Item value_data() {
    char c = peek();
    if (at_end()) {
      fail();
      return {};
    }
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') return Item::string(ml_string('"'));
      return Item::string(basic_string());
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') return Item::string(ml_string('\''));
      return Item::string(literal_string());
    }
    if (c == '[') return array();
    if (c == '{') {
      std::size_t start = i_;
      // Array elements have no fragments of their own. The table is read into a temporary Val,
      // folded into an Item, and given its source text as written form.
      Val v;
      value(v);
      Item item = inline_item(v);
      item.set_repr(std::string(s_.substr(start, i_ - start)));
      return item;
    }
    return scalar();
  }

  // White space, line ends and comments inside an array.
  void array_trivia() {
    while (ok_ && !at_end()) {
      take_ws();
      if (peek() == '#') {
        take_comment();
        // A comment that runs to the end of the text fails, since the array can no longer be
        // closed.
        if (take_newline().empty()) return fail();
      } else if (peek() == '\n' || peek() == '\r') {
        if (take_newline().empty()) return fail();
      } else {
        return;
      }
    }
  }

  Item array() {
    ++i_;  // [
    Item out = Item::array();
    while (ok_) {
      array_trivia();
      // Testing for the bracket before each element accepts both "[]" and a comma before the end,
      // as in "[1, ]".
      if (peek() == ']' && !at_end()) {
        ++i_;
        break;
      }
      Item element = value_data();
      if (!ok_) break;
      out.push_back(std::move(element));
      array_trivia();
      if (peek() == ',' && !at_end()) {
        ++i_;
        continue;
      }
      expect(']');
      break;
    }
    return out;
  }

  // Decodes one escape with the cursor on the backslash and appends the result. False means the
  // escape is not valid, and the caller has to call fail().
  bool escape(std::string& out) {
    ++i_;  // backslash
    char c = peek();
    if (at_end()) return false;
    ++i_;
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u':
      case 'U': {
        std::size_t n = c == 'u' ? 4 : 8;
        // The length is checked first so that from_chars() is never given an end beyond the text.
        if (i_ + n > s_.size()) return false;
        std::uint32_t cp = 0;
        auto res = std::from_chars(s_.data() + i_, s_.data() + i_ + n, cp, 16);
        if (res.ptr != s_.data() + i_ + n || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i_ += n;
        text::append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default: return false;
    }
  }

  std::string basic_string() {
    ++i_;
    std::string out;
    while (ok_) {
      // A line end before the closing quote is an error here; strings that span lines go through
      // ml_string().
      if (at_end() || peek() == '\n') {
        fail();
        break;
      }
      char c = peek();
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        if (!escape(out)) fail();
        continue;
      }
      out += c;
      ++i_;
    }
    return out;
  }

  std::string literal_string() {
    ++i_;
    std::size_t start = i_;
    while (!at_end() && peek() != '\'' && peek() != '\n') ++i_;
    if (peek() != '\'' || at_end()) {
      fail();
      return "";
    }
    std::string out(s_.substr(start, i_ - start));
    ++i_;
    return out;
  }

  // """...""" or '''...'''; line ends inside read as "\n".
  std::string ml_string(char q) {
    i_ += 3;
    // A line end directly after the opening quotes is not part of the value. Without one, nothing
    // is consumed.
    take_newline();
    std::string out;
    while (ok_) {
      if (at_end()) {
        fail();
        break;
      }
      char c = peek();
      if (c == q && peek(1) == q && peek(2) == q) {
        // Up to two quotes may stand directly before the closing three. A run of four gives n = 4,
        // so one quote is added to the value and all four are passed.
        std::size_t n = 3;
        while (n < 5 && peek(n) == q && i_ + n < s_.size()) ++n;
        out.append(n - 3, q);
        i_ += n;
        break;
      }
      // Only the decoded value is normalised; the raw text cut by value() keeps its "\r\n".
      if (c == '\r' && peek(1) == '\n') {
        out += '\n';
        i_ += 2;
        continue;
      }
      if (q == '"' && c == '\\') {
        // A backslash at the end of a line swallows the line end and the white space after it.
        std::size_t k = i_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        // Blanks may stand between the backslash and the line end. If no line end follows them,
        // the backslash starts an ordinary escape.
        if (k < s_.size() && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) {
          i_ = k;
          while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
          continue;
        }
        if (!escape(out)) fail();
        continue;
      }
      out += c;
      ++i_;
    }
    return out;
  }

  // Takes the longest run of characters that numbers, dates and words can contain, then decides
  // from its shape what it is.
  Item scalar() {
    std::size_t start = i_;
    auto token_char = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '+' ||
             c == '-' || c == '.' || c == ':';
    };
    while (!at_end() && token_char(peek())) ++i_;
    // A date and a time may be separated by one space.
    if (i_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-' && peek() == ' ' && is_digit(peek(1)) &&
        is_digit(peek(2)) && peek(3) == ':') {
      // Joins "1979-05-27 07:32:00" into one token. The two digits and colon required after the
      // space keep a date followed by a comment from being extended.
      ++i_;
      while (!at_end() && token_char(peek())) ++i_;
    }
    std::string_view token = s_.substr(start, i_ - start);
    if (token.empty()) {
      fail();
      return {};
    }
    if (token == "true") return Item::boolean(true);
    if (token == "false") return Item::boolean(false);
    // The size tests come first because they make the fixed positions 2, 4 and 7 valid to read.
    bool date_like = token.size() >= 10 && is_digit(token[0]) && token[4] == '-' && token[7] == '-';
    bool time_like = token.size() >= 5 && is_digit(token[0]) && token[2] == ':';
    if (date_like || time_like) {
      // An empty canonical form means the token only looked like a date or time.
      if (canonical_datetime(token).empty()) {
        fail();
        return {};
      }
      Item::Type type = Item::Type::kLocalTime;
      if (date_like) {
        if (token.size() == 10) {
          type = Item::Type::kLocalDate;
        } else {
          // Skips the date and its separator, so the hyphens of the date are not taken for an
          // offset sign. "07:32:00-07:00" has an offset, "07:32:00" has none.
          std::string_view rest = token.substr(11);
          bool offset = rest.find_first_of("Zz+-") != std::string_view::npos;
          type = offset ? Item::Type::kOffsetDateTime : Item::Type::kLocalDateTime;
        }
      }
      // The token is stored as written, so a space or lower-case separator survives.
      return Item::datetime(type, std::string(token));
    }
    return number(token);
  }

  Item number(std::string_view token) {
    // from_chars() stops at an underscore, so they are dropped first: "1_000" is read as "1000".
    std::string t;
    for (char c : token) {
      if (c != '_') t += c;
    }
    std::string_view v = t;
    // Both views are needed: v keeps the sign for integers, body drops it for floats and the
    // special words.
    std::string_view body = v;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf") return Item::floating(negative ? -std::numeric_limits<double>::infinity()
                                                      : std::numeric_limits<double>::infinity());
    if (body == "nan") return Item::floating(negative ? -std::numeric_limits<double>::quiet_NaN()
                                                      : std::numeric_limits<double>::quiet_NaN());
    // This must come before the search for an exponent, because the hexadecimal "0xE1" contains an
    // "E" and would be taken for a float.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b')) {
      int base = v[1] == 'x' ? 16 : v[1] == 'o' ? 8 : 2;
      std::int64_t n = 0;
      auto res = std::from_chars(v.data() + 2, v.data() + v.size(), n, base);
      // The whole token has to be used up and fit in 64 signed bits: "0b12" stops at the 2 and
      // fails.
      if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
        fail();
        return {};
      }
      return Item::integer(n);
    }
    if (body.find_first_of(".eE") != std::string_view::npos) {
      double d = 0;
      auto res = std::from_chars(body.data(), body.data() + body.size(), d);
      if (res.ptr != body.data() + body.size() || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
        fail();
        return {};
      }
      // Beyond double's range reads as the nearest double (0 or infinity), as strtod has it.
      if (res.ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
      // The sign is applied at the end, which also turns "-0.0" into a negative zero.
      return Item::floating(negative ? -d : d);
    }
    // from_chars() accepts a minus but no plus, so just the plus is removed. Keeping the minus
    // lets the smallest integer be read, whose magnitude alone would overflow.
    std::string_view digits = v[0] == '+' ? v.substr(1) : v;
    std::int64_t n = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    // An integer outside the 64-bit range fails here; it is not rounded or wrapped.
    if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      fail();
      return {};
    }
    return Item::integer(n);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace

Item* dotted_parent(Item& table, const std::vector<KeyPart>& key, bool inline_tables) {
  Item* at = &table;
  // The last part is never looked up or created. For "a.b.c" the loop makes a and a.b where needed
  // and returns a.b; a key of one part returns the table itself.
  for (std::size_t k = 0; k + 1 < key.size(); ++k) {
    Item* next = at->get_mut(key[k].name);
    if (next == nullptr) {
      Item created = inline_tables ? Item::inline_table() : Item::table(Item::Origin::kDotted);
      // Inline tables get the dotted origin as well, so both kinds created here are marked alike.
      created.set_origin(Item::Origin::kDotted);
      at->set(key[k].name, std::move(created));
      // Looked up again because the created item was moved into its parent, and the walk must
      // continue in the stored one.
      next = at->get_mut(key[k].name);
    }
    // With a = 1 already set, the key a.b finds an integer where a table is needed.
    if (!next->is_table_like()) return nullptr;
    at = next;
  }
  return at;
}

std::optional<SyntaxTree> parse_syntax(std::string_view text, std::size_t* error_offset) {
  return Parser(text).document(error_offset);
}

std::string render_syntax(bool bom, const std::vector<syntax::Section>& sections, const std::string& trailing) {
  std::string out;
  if (bom) out += "\xEF\xBB\xBF";
  for (std::size_t s = 0; s < sections.size(); ++s) {
    // Section 0 is the root body and has no header, so writing one would add stray brackets at the
    // top.
    if (s > 0) out += syntax::render_section_header(sections[s]);
    for (const auto& entry : sections[s].body) {
      out += syntax::render_entry(entry);
      out += entry.eol;
    }
  }
  out += trailing;
  return out;
}

std::optional<syntax::Val> parse_value_text(std::string_view text) { return Parser(text).lone_value(); }

Item inline_item(const syntax::Val& value) {
  Item out = Item::inline_table();
  for (const auto& entry : value.entries) {
    Item* parent = dotted_parent(out, entry.key, true);
    // A member whose path runs into a non-table is left out of the data; its text still appears in
    // the written form.
    if (parent == nullptr) continue;
    parent->set(entry.key.back().name, entry.value.is_inline ? inline_item(entry.value) : entry.value.data);
  }
  // Rendered from the entries rather than copied from source text, so it matches their current
  // state.
  out.set_repr(syntax::render_val(value));
  return out;
}

}  // namespace detail
}  // namespace vevodaz::formats::tomldoc
