/*
 * Decides what a piece of YAML scalar text means. `resolve_plain` tries null, boolean, integer and
 * float in that order and falls back to a string; `resolve_core_tagged` uses the same recognizers
 * but accepts just the type the tag names. `is_plain_safe` answers the reverse question, whether a
 * string can stand unquoted, and ends by asking `resolve_plain`, so the two must be kept in step.
 * Numbers beyond the 64-bit or double range have defined results instead of errors.
 */
#include "engine/formats/yaml/scalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vevodaz::formats::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run does not match, which is what rejects a lone sign as an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]?[0-9]+
bool is_decimal_int(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the dot: "1." and ".5" pass, "." does not.
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text has to be consumed: "1.2.3" stops at the second dot and is no float.
  return i == s.size();
}

// Reads a text that matched `is_core_float` (or `is_decimal_int`). Out of the double range: an
// infinity when the magnitude is too large, a signed zero when too small.
double read_float(std::string_view s) {
  // The sign is taken off first because `from_chars` rejects a leading '+', and put back at the
  // end, so that an underflow such as "-1e-400" still gives -0.0.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // `from_chars` reports overflow and underflow with the same code and leaves `d` unchanged, so
  // the side has to be worked out from the text. For "1e400" the leading digit has exponent 0, and
  // 0 + 400 > 0 gives infinity; for "1e-400" the sum is -400 and gives zero.
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading significant digit decides which side of the range it fell.
    long long exponent = 0;
    std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view exp_text = s.substr(e + 1);
      bool exp_negative = !exp_text.empty() && exp_text[0] == '-';
      if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
      for (char c : exp_text) {
        exponent = exponent * 10 + (c - '0');
        // Stopping here also keeps `exponent` from overflowing on a very long run of digits.
        if (exponent > 1'000'000'000LL) break;  // far beyond any double either way
      }
      if (exp_negative) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::size_t first = int_part.find_first_not_of('0');
    long long lead;
    if (first != std::string_view::npos) {
      // Digits after the first nonzero one: 3 for "1234", 0 for "007".
      lead = static_cast<long long>(int_part.size() - first) - 1;
    } else {
      std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
      std::size_t nz = frac.find_first_not_of('0');
      // With no integer digits the exponent is negative: "0.001" has two zeros after the dot, so
      // -2 - 1 = -3.
      lead = nz == std::string_view::npos ? -1'000'000'000LL : -static_cast<long long>(nz) - 1;
    }
    d = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -d : d;
}

// Returns nullopt when the text is not written as an integer. A result need not be an integer,
// though: one too large becomes a string (hexadecimal, octal) or a float (decimal), so callers
// that need an integer must check `is_int`.
std::optional<Value> read_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    int base = s[1] == 'x' ? 16 : 8;
    std::string_view digits = s.substr(2);
    if (base == 16 ? !all_of(digits, is_hex) : !all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
      return std::nullopt;
    }
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return Value(std::string(s));  // too large
    return Value(u);
  }
  if (!is_decimal_int(s)) return std::nullopt;
  // `from_chars` accepts a leading '-' but not a '+'.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  // Negative numbers are read as int64 and the rest as uint64, so together they cover
  // -9223372036854775808 to 18446744073709551615.
  if (body[0] == '-') {
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), i);
    if (ec == std::errc() && ptr == body.data() + body.size()) return Value(i);
  } else {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
    if (ec == std::errc() && ptr == body.data() + body.size()) return Value(u);
  }
  return Value(read_float(s));
}

std::optional<double> special_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // Compared with `s`, not `body`: a signed ".nan" is no float and stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Also matches plain decimal integers, since the float pattern needs neither dot nor exponent.
// `resolve_plain` therefore has to try `read_int` first, or 1 would read as 1.0.
std::optional<double> float_text(std::string_view s) {
  if (auto special = special_float(s)) return special;
  if (is_core_float(s)) return read_float(s);
  return std::nullopt;
}

// Decodes one UTF-8 sequence at s[i] (already validated) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x3F >> (len - 1));
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len) && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += k;
  return cp;
}

// White space a reader might trim or a person would not see at the edge of a plain scalar.
bool is_edge_blank(char32_t c) {
  return c == ' ' || c == '\t' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Lowers `a` alone, so `b` has to be in lower case already.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Value resolve_plain(std::string_view text) {
  if (is_null_text(text)) return Value();
  if (auto b = bool_text(text)) return Value(*b);
  if (auto i = read_int(text)) return *i;
  if (auto f = float_text(text)) return Value(*f);
  return Value(std::string(text));
}

std::optional<Value> resolve_core_tagged(std::string_view tag_suffix, std::string_view text) {
  if (tag_suffix == "str") return Value(std::string(text));
  if (tag_suffix == "null") {
    if (is_null_text(text)) return Value();
    return std::nullopt;
  }
  if (tag_suffix == "bool") {
    if (auto b = bool_text(text)) return Value(*b);
    return std::nullopt;
  }
  if (tag_suffix == "int") {
    auto i = read_int(text);
    // Refuses an oversized number, which `read_int` returns as a float or string.
    if (i && i->is_int()) return i;
    return std::nullopt;
  }
  if (tag_suffix == "float") {
    if (auto f = float_text(text)) return Value(*f);
    // Decimal integers were already taken by `float_text`; this is for the other bases, so "0x1F"
    // under !!float gives 31.0.
    if (auto i = read_int(text); i && i->is_int()) {
      if (auto v = i->as_i64()) return Value(static_cast<double>(*v));
      return Value(static_cast<double>(*i->as_u64()));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Leaves out the control characters other than tab, line feed, carriage return and U+0085, as well
// as DEL, the surrogates, U+FFFE and U+FFFF.
bool is_printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_plain_safe(std::string_view text) {
  // Empty text would be read back as null.
  if (text.empty()) return false;
  // Indicators and characters that start something else when first (YAML 1.1 and 1.2), plus
  // digits, signs, dots, "~", "<" and "=": every number, date, .inf, .nan, null "~", merge key
  // and value key starts with one of them.
  static constexpr std::string_view kBadFirst = "-?:,[]{}#&*!|>'\"%@`0123456789+.~<= \t";
  if (kBadFirst.find(text.front()) != std::string_view::npos) return false;
  // A colon at the end would make the text a mapping key, and a trailing space would be trimmed on
  // reading.
  if (text.back() == ':' || text.back() == ' ') return false;
  // Inside a plain scalar, ": " starts a mapping value and " #" a comment.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  std::size_t i = 0;
  bool first = true;
  char32_t last = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    // Tabs, line breaks and U+FEFF count as printable but are refused anywhere in the text, not
    // just at its edges.
    if (!is_printable(c) || c == '\t' || c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029 ||
        c == 0xFEFF) {
      return false;
    }
    if (first && is_edge_blank(c)) return false;
    first = false;
    last = c;
  }
  if (is_edge_blank(last)) return false;
  // Words that a YAML 1.1 or 1.2 reader types, in any case.
  static constexpr std::array<std::string_view, 9> kWords = {"y", "n", "yes", "no", "true", "false", "on", "off",
                                                             "null"};
  for (std::string_view w : kWords) {
    if (ascii_iequals(text, w)) return false;
  }
  // The final check uses the reader's own rules, so a text that would come back as another type is
  // turned down even if the tests above let it through.
  return resolve_plain(text).is_string();
}

}  // namespace vevodaz::formats::yaml
