#include "engine/core/toml_read.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/formats/text/utf8.h"

namespace vevodaz {
namespace toml_read_detail {
namespace {

// The reader follows toml++'s parser step by step for the forms it handles, so that what it
// accepts, and the table it builds, are toml::parse's; every other turn returns false ("not
// sure"), never an answer of its own. The table rules (which tables a header or a dotted key may
// reopen) are toml++'s, with its bookkeeping: tables only implied by a header path, tables made by
// dotted keys, and arrays made by [[headers]].
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run() {
    toml::table* current = &root_;
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t') {
        ++p_;
      } else if (c == '\n' || c == '\r') {
        if (!line_break()) return false;
      } else if (c == '#') {
        if (!comment()) return false;
      } else if (c == '[') {
        current = header();
        if (!current) return false;
      } else if (bare_key_char(c) || c == '"' || c == '\'') {
        if (!key_value(current)) return false;
        skip_blanks();
        if (!end_of_line()) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  toml::table take() { return std::move(root_); }

 private:
  static constexpr int kMaxDepth = 64;  // toml++ allows 256; deeper texts go to toml::parse

  // Byte classes for the scans: the bytes of a bare key, and the bytes a comment, a basic string
  // and a literal string take as they are (printable ASCII and TAB, less each one's delimiters).
  enum : unsigned char { kBare = 1, kCommentByte = 2, kBasicByte = 4, kLiteralByte = 8 };
  static constexpr std::array<unsigned char, 256> kClasses = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0x20; c < 0x7F; ++c) classes[c] = kCommentByte | kBasicByte | kLiteralByte;
    classes['\t'] = kCommentByte | kBasicByte | kLiteralByte;
    classes['"'] &= ~kBasicByte;
    classes['\\'] &= ~kBasicByte;
    classes['\''] &= ~kLiteralByte;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kBare;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kBare;
    for (int c = '0'; c <= '9'; ++c) classes[c] |= kBare;
    classes['_'] |= kBare;
    classes['-'] |= kBare;
    return classes;
  }();
  static bool is(char c, unsigned char cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }
  // The end of the run of `cls` bytes from p_.
  const char* run_of(unsigned char cls) const {
    const char* q = p_;
    while (q < end_ && is(*q, cls)) ++q;
    return q;
  }

  static bool bare_key_char(char c) { return is(c, kBare); }
  // Control characters other than TAB, which TOML refuses in comments and strings.
  static bool forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }
  // What may follow a number or a boolean, within the ASCII this reader handles.
  static bool terminator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' || c == '#';
  }

  void skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }

  // At '\n' or '\r': consumes "\n" or "\r\n".
  bool line_break() {
    if (*p_ == '\n') {
      ++p_;
      return true;
    }
    if (*p_ == '\r' && end_ - p_ >= 2 && p_[1] == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }

  // After a key/value pair or a header: the end of the text, a comment or a line break.
  bool end_of_line() {
    if (p_ == end_) return true;
    if (*p_ == '#') return comment();
    if (*p_ == '\n' || *p_ == '\r') return line_break();
    return false;
  }

  // The length of the well-formed UTF-8 sequence at p_ (a lead byte >= 0x80), or 0.
  std::size_t utf8_length() const {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && s[i] >= lo && s[i] <= hi;
    };
    const unsigned char b = s[0];
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // At '#': the comment and the line break that ends it.
  bool comment() {
    ++p_;
    while (p_ < end_) {
      p_ = run_of(kCommentByte);
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '\n' || c == '\r') return line_break();
      if (c < 0x80) {
        if (forbidden_control(c)) return false;
        ++p_;
      } else {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        p_ += n;
      }
    }
    return true;
  }

  // Appends the UTF-8 character at p_ (a lead byte >= 0x80) to `out`.
  bool copy_utf8(std::string& out) {
    const std::size_t n = utf8_length();
    if (n == 0) return false;
    out.append(p_, n);
    p_ += n;
    return true;
  }

  // A character of a string's contents other than its delimiter, a backslash or a line break:
  // appends it; false when TOML refuses it in a string.
  bool content_char(std::string& out) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x80) return copy_utf8(out);
    if (forbidden_control(c)) return false;
    out += static_cast<char>(c);
    ++p_;
    return true;
  }

  // After a backslash, at the escape letter: appends what it stands for.
  bool escape(std::string& out) {
    std::size_t digits = 0;
    switch (*p_) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    ++p_;
    if (digits == 0) return true;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++p_) {
      if (p_ == end_) return false;
      const char h = *p_;
      std::uint32_t d;
      if (h >= '0' && h <= '9') {
        d = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + d;
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    formats::text::append_utf8(out, static_cast<char32_t>(value));
    return true;
  }

  // At the opening quote of a one-line basic string; `out` receives the contents.
  bool basic_string(std::string& out) {
    ++p_;
    // The common string has no escape and no non-ASCII byte: one copy.
    const char* run = p_;
    p_ = run_of(kBasicByte);
    out.assign(run, p_);
    while (p_ < end_) {
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ == '\\') {
        if (++p_ == end_ || !escape(out)) return false;
      } else if (!content_char(out)) {
        return false;
      }
    }
    return false;
  }

  // At the opening quote of a one-line literal string.
  bool literal_string(std::string& out) {
    ++p_;
    const char* run = p_;
    p_ = run_of(kLiteralByte);
    out.assign(run, p_);
    while (p_ < end_) {
      if (*p_ == '\'') {
        ++p_;
        return true;
      }
      if (!content_char(out)) return false;
    }
    return false;
  }

  // At a run of `quote`s inside a multi-line string: toml++ counts up to five; three or more end
  // the string, the ones beyond three belong to the contents. Returns whether the string ended.
  bool closing_quotes(char quote, std::string& out) {
    std::size_t n = 1;
    while (n < 5 && p_ + n < end_ && p_[n] == quote) ++n;
    p_ += n;
    if (n == 1 || n == 4) out += quote;
    if (n == 2 || n == 5) out.append(2, quote);
    return n >= 3;
  }

  // Just past the opening delimiter of a multi-line string: a line break right there is dropped.
  bool skip_first_line_break() {
    if (p_ < end_ && (*p_ == '\n' || *p_ == '\r') && !line_break()) return false;
    return p_ < end_;
  }

  // At the opening """ of a multi-line basic string.
  bool multi_line_basic_string(std::string& out) {
    p_ += 3;
    out.clear();
    if (!skip_first_line_break()) return false;
    bool trimming = false;  // after a line-ending backslash: white space and line breaks are dropped
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        trimming = false;
        if (closing_quotes('"', out)) return true;
      } else if (c == '\\') {
        trimming = false;
        if (++p_ == end_) return false;
        const char e = *p_;
        if (e == ' ' || e == '\t' || e == '\n' || e == '\r') {
          skip_blanks();
          if (p_ == end_ || (*p_ != '\n' && *p_ != '\r') || !line_break()) return false;
          trimming = true;
        } else if (!escape(out)) {
          return false;
        }
      } else if (c == '\n' || c == '\r') {
        if (!line_break()) return false;
        if (!trimming) out += '\n';
      } else if (trimming && c >= 0x80) {
        return false;  // toml++ drops Unicode horizontal spaces while trimming too; leave those texts to it
      } else if (trimming && (c == ' ' || c == '\t')) {
        ++p_;
      } else {
        trimming = false;
        if (!content_char(out)) return false;
      }
    }
    return false;
  }

  // At the opening ''' of a multi-line literal string.
  bool multi_line_literal_string(std::string& out) {
    p_ += 3;
    out.clear();
    if (!skip_first_line_break()) return false;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '\'') {
        if (closing_quotes('\'', out)) return true;
      } else if (c == '\n' || c == '\r') {
        if (!line_break()) return false;
        out += '\n';
      } else if (!content_char(out)) {
        return false;
      }
    }
    return false;
  }

  bool triple(char quote) const { return end_ - p_ >= 3 && p_[1] == quote && p_[2] == quote; }

  // A key: its segments into keys_[0..key_count_). Multi-line strings are not keys.
  bool key() {
    key_count_ = 0;
    for (;;) {
      if (key_count_ == keys_.size()) keys_.emplace_back();
      std::string& segment = keys_[key_count_++];
      const char c = *p_;
      if (bare_key_char(c)) {
        const char* begin = p_;
        p_ = run_of(kBare);
        segment.assign(begin, p_);
      } else if (c == '"') {
        if (triple('"') || !basic_string(segment)) return false;
      } else if (c == '\'') {
        if (triple('\'') || !literal_string(segment)) return false;
      } else {
        return false;
      }
      skip_blanks();
      if (p_ == end_ || *p_ != '.') return true;
      ++p_;
      skip_blanks();
      if (p_ == end_) return false;
    }
  }

  template <typename T>
  static bool holds(const std::vector<T*>& list, const T* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  // At '[': the header line; the table that the lines below fill, or null.
  toml::table* header() {
    ++p_;
    const char* before = p_;
    skip_blanks();
    if (p_ == end_) return nullptr;
    bool is_array = false;
    if (*p_ == '[') {
      if (p_ != before) return nullptr;  // "[ [" is not an array header
      is_array = true;
      ++p_;
      skip_blanks();
      if (p_ == end_) return nullptr;
    }
    if (*p_ == ']' || !key()) return nullptr;
    skip_blanks();
    if (p_ == end_ || *p_ != ']') return nullptr;
    ++p_;
    if (is_array) {
      if (p_ == end_ || *p_ != ']') return nullptr;
      ++p_;
    }
    skip_blanks();
    if (!end_of_line()) return nullptr;

    toml::table* parent = &root_;
    for (std::size_t i = 0; i + 1 < key_count_; ++i) {
      const std::string& segment = keys_[i];
      auto it = parent->lower_bound(segment);
      if (it != parent->end() && it->first.str() == segment) {
        toml::node& node = it->second;
        if (auto* table = node.as_table()) {
          if (table->is_inline()) return nullptr;  // inline tables are closed
          parent = table;
        } else if (auto* array = node.as_array(); array && holds(table_arrays_, array)) {
          parent = array->back().as_table();  // the latest [[table]]
        } else {
          return nullptr;
        }
      } else {
        it = parent->emplace_hint<toml::table>(it, segment);
        auto* table = it->second.as_table();
        implicit_tables_.push_back(table);
        parent = table;
      }
    }

    const std::string& last = keys_[key_count_ - 1];
    auto it = parent->lower_bound(last);
    if (it != parent->end() && it->first.str() == last) {
      toml::node& node = it->second;
      if (auto* array = node.as_array(); is_array && array && holds(table_arrays_, array)) {
        return &array->emplace_back<toml::table>();
      }
      auto* table = node.as_table();
      if (is_array || !table) return nullptr;
      // A table only implied so far may get its own header, when it holds nothing but tables.
      const auto found = std::find(implicit_tables_.begin(), implicit_tables_.end(), table);
      if (found == implicit_tables_.end()) return nullptr;
      for (auto&& [name, child] : *table) {
        if (!child.is_table() && !child.is_array_of_tables()) return nullptr;
      }
      implicit_tables_.erase(found);
      return table;
    }
    if (is_array) {
      it = parent->emplace_hint<toml::array>(it, last);
      auto* array = it->second.as_array();
      table_arrays_.push_back(array);
      return &array->emplace_back<toml::table>();
    }
    it = parent->emplace_hint<toml::table>(it, last);
    return it->second.as_table();
  }

  // At a key: "key = value" into `table` (a dotted key through the tables it makes or reopens).
  bool key_value(toml::table* table) {
    if (!key()) return false;
    skip_blanks();
    if (p_ == end_ || *p_ != '=') return false;
    ++p_;
    skip_blanks();
    if (p_ == end_ || terminator(*p_)) return false;
    for (std::size_t i = 0; i + 1 < key_count_; ++i) {
      const std::string& segment = keys_[i];
      auto it = table->lower_bound(segment);
      if (it != table->end() && it->first.str() == segment) {
        auto* sub = it->second.as_table();
        if (!sub || !(holds(dotted_tables_, sub) || holds(implicit_tables_, sub))) return false;
        table = sub;
      } else {
        it = table->emplace_hint<toml::table>(it, segment);
        table = it->second.as_table();
        dotted_tables_.push_back(table);
      }
    }
    std::string name = std::move(keys_[key_count_ - 1]);  // the value may read keys of its own
    auto it = table->lower_bound(name);
    if (it != table->end() && it->first.str() == name) return false;  // defined twice
    return value([&](auto&& v) {
      using T = std::remove_cvref_t<decltype(v)>;
      table->emplace_hint<T>(it, std::move(name), std::forward<decltype(v)>(v));
    });
  }

  // At the first character of a value; `put` receives it.
  template <typename Put>
  bool value(Put&& put) {
    if (depth_ >= kMaxDepth) return false;
    const char c = *p_;
    switch (c) {
      case '"': {
        std::string text;
        if (!(triple('"') ? multi_line_basic_string(text) : basic_string(text))) return false;
        put(std::move(text));
        return true;
      }
      case '\'': {
        std::string text;
        if (!(triple('\'') ? multi_line_literal_string(text) : literal_string(text))) return false;
        put(std::move(text));
        return true;
      }
      case 't':
      case 'f': {
        const std::string_view word = c == 't' ? "true" : "false";
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
          return false;
        }
        p_ += word.size();
        if (p_ < end_ && !terminator(*p_)) return false;
        put(c == 't');
        return true;
      }
      case '[': {
        ++depth_;
        toml::array array;
        const bool ok = array_value(array);
        --depth_;
        if (!ok) return false;
        put(std::move(array));
        return true;
      }
      case '{': {
        ++depth_;
        toml::table table;
        table.is_inline(true);
        const bool ok = inline_table(table);
        --depth_;
        if (!ok) return false;
        put(std::move(table));
        return true;
      }
      default: {
        std::int64_t number = 0;
        if (!integer(number)) return false;
        put(number);
        return true;
      }
    }
  }

  // A decimal integer of at most 18 digits ("+1", "-0", "1_000"); anything else that starts like
  // a number (floats, dates, other bases, leading zeros, longer numbers) is left to toml::parse.
  bool integer(std::int64_t& out) {
    bool negative = false;
    if (*p_ == '+' || *p_ == '-') {
      negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::int64_t value = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      int digits = 0;
      for (;;) {
        if (++digits > 18) return false;
        value = value * 10 + (*p_ - '0');
        ++p_;
        if (p_ < end_ && *p_ == '_') ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') break;
      }
      if (p_[-1] == '_') return false;
    }
    if (p_ < end_ && !terminator(*p_)) return false;
    out = negative ? -value : value;
    return true;
  }

  // Blank space, line breaks and comments inside an array.
  bool array_space() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t') {
        ++p_;
      } else if (c == '\n' || c == '\r') {
        if (!line_break()) return false;
      } else if (c == '#') {
        if (!comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // At '[' of an array value.
  bool array_value(toml::array& array) {
    ++p_;
    if (p_ == end_) return false;
    bool after_value = false;
    for (;;) {
      if (!array_space() || p_ == end_) return false;
      if (*p_ == ',') {
        if (!after_value) return false;
        after_value = false;
        if (++p_ == end_) return false;
      } else if (*p_ == ']') {
        ++p_;
        return true;
      } else {
        if (after_value) return false;
        after_value = true;
        if (!value([&](auto&& v) {
              using T = std::remove_cvref_t<decltype(v)>;
              array.emplace_back<T>(std::forward<decltype(v)>(v));
            })) {
          return false;
        }
      }
    }
  }

  // At '{' of an inline table: one line, no trailing comma.
  bool inline_table(toml::table& table) {
    ++p_;
    if (p_ == end_) return false;
    enum class Last { kNone, kComma, kPair } last = Last::kNone;
    for (;;) {
      skip_blanks();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == ',') {
        if (last != Last::kPair) return false;
        last = Last::kComma;
        if (++p_ == end_) return false;
      } else if (c == '}') {
        if (last == Last::kComma) return false;
        ++p_;
        return true;
      } else if (bare_key_char(c) || c == '"' || c == '\'') {
        if (last == Last::kPair) return false;
        last = Last::kPair;
        if (!key_value(&table)) return false;
      } else {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
  toml::table root_;
  std::vector<std::string> keys_;  // the segments of the key being read (reused)
  std::size_t key_count_ = 0;
  std::vector<toml::table*> implicit_tables_;  // implied by a header path, not yet given their own
  std::vector<toml::table*> dotted_tables_;    // made by dotted keys
  std::vector<toml::array*> table_arrays_;     // made by [[headers]]
  int depth_ = 0;
};

}  // namespace

std::optional<toml::table> read_common_toml(std::string_view text) {
  Reader reader(text);
  if (!reader.run()) return std::nullopt;
  return reader.take();
}

}  // namespace toml_read_detail

std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    if (auto table = toml_read_detail::read_common_toml(text)) return table;
    return toml::parse(text);
  } catch (const std::exception&) {  // toml::parse_error and allocation failures alike
    return std::nullopt;
  }
}

}  // namespace vevodaz
