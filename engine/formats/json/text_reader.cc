/*
 * Reads JSON by moving one cursor, p_, forward to end_, and returns failures as JsonError values
 * whose line and column are worked out from that cursor. Token functions take strings, numbers and
 * keywords; container functions decide whether another element or key follows. On these rest a
 * recursive parser that builds Boost values, a loop that skips a value, and typed reads that
 * accept one kind of value. Token functions expect the caller to have consumed an opening quote, a
 * minus sign or a keyword's first letter. scratch_ is shared by string decoding and skipping, so a
 * string view must be used or copied before reading on.
 */
#include "engine/formats/json/text_reader.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cstring>
#include <system_error>

#include "engine/formats/json/record.h"
#include "engine/formats/json/string_scan.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::formats::json {

namespace {

using std::unexpected;

constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the negative result standing for the end of input can be passed straight in
// and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// True when every digit of a number's mantissa (before its exponent) is zero.
bool significand_is_zero(const char* token) {
  // Has no end check: it relies on the token containing an exponent letter, which holds because
  // the caller has already consumed one. Signs, points and zeros are passed over, so "-0.00e"
  // gives true and "0.01e" gives false.
  for (const char* q = token;; ++q) {
    if (*q == 'e' || *q == 'E') return true;
    if (*q >= '1' && *q <= '9') return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Positions.

JsonError TextReader::error_at(const char* at, std::string_view message) const {
  // Line: 1 + line feeds before the start of the line holding `at`; column: bytes from the line
  // start to `at` (so an error about a consumed byte names that byte's 1-based column).
  const char* line_start = begin_;
  // Rescans from the beginning, a cost paid only when an error is built, which spares the normal
  // path from counting lines.
  std::size_t line = 1;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return JsonError{std::string(message), line, static_cast<std::size_t>(at - line_start)};
}

// For problems with a byte already consumed: p_ is one past it, which makes the distance its
// 1-based column.
JsonError TextReader::error(std::string_view message) const { return error_at(p_, message); }

JsonError TextReader::peek_error(std::string_view message) const {
  // Names the byte about to be read, hence the extra one. At the end of input there is no such
  // byte, so the position is held at the last one: an unclosed text of 22 bytes reports column 22.
  return error_at(std::min(end_, p_ + 1), message);
}

void TextReader::fix_position(JsonError& e) const {
  if (e.line != 0) return;
  JsonError positioned = error_at(p_, "");
  e.line = positioned.line;
  e.column = positioned.column;
}

std::expected<void, JsonError> TextReader::enter() {
  // Decrements before testing, so a budget of n admits n - 1 open levels. It must run before the
  // bracket is consumed, because peek_error names the next byte.
  if (--remaining_depth_ == 0) return unexpected(peek_error(syntax::kRecursionLimitExceeded));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Tokens.

std::expected<void, JsonError> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingValue));
    // Consumes before comparing, so the error names the byte that did not match: "nulx" fails at
    // column 4.
    char next = *p_++;
    if (next != expected) return unexpected(error(syntax::kExpectedSomeIdent));
  }
  return {};
}

std::expected<std::uint16_t, JsonError> TextReader::decode_hex_escape() {
  if (end_ - p_ < 4) {
    // With fewer than four bytes left the cursor jumps to the end, so the error is reported there,
    // even if one of the remaining bytes is no hex digit.
    p_ = end_;
    return unexpected(error(syntax::kEofWhileParsingString));
  }
  int n = 0;
  // A bad digit is only remembered; all four bytes are consumed first, so the error position is
  // the fourth byte whichever one was wrong.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(p_[k]));
    if (h < 0) ok = false;
    // For "00e9" n goes 0, 0, 14, 233. A bad digit puts meaningless bits here, but the result is
    // then discarded.
    n = (n << 4) | (h & 0xF);
  }
  p_ += 4;
  if (!ok) return unexpected(error(syntax::kInvalidEscape));
  return static_cast<std::uint16_t>(n);
}

std::expected<void, JsonError> TextReader::parse_str_into(std::string& out, bool validate_utf8) {
  // The caller has consumed the opening quote; `out` receives the decoded text.
  const char* start = p_;
  // `start` marks the plain run not yet copied. The run is appended when a quote or backslash ends
  // it, and `start` moves past each escape, so plain text is copied in blocks instead of byte by
  // byte.
  for (;;) {
    p_ = string_scan::next_special(p_, end_);
    if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingString));
    char c = *p_;
    if (c == '"') {
      out.append(start, p_);
      ++p_;
      // Checks the whole of `out`, including text the caller put there beforehand, and only after
      // the closing quote has been consumed, which fixes the column of the error.
      if (validate_utf8 &&
          !text::is_valid_utf8(out)) {
        return unexpected(error(syntax::kInvalidUnicodeCodePoint));
      }
      return {};
    }
    if (c == '\\') {
      out.append(start, p_);
      ++p_;
      if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingString));
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto n = decode_hex_escape();
          if (!n) return unexpected(std::move(n.error()));
          std::uint32_t cp = *n;
          // A trailing surrogate with no leading one before it cannot form a code point.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return unexpected(error(syntax::kLoneLeadingSurrogateInHexEscape));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingString));
            if (*p_++ != '\\') return unexpected(error(syntax::kUnexpectedEndOfHexEscape));
            if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingString));
            if (*p_++ != 'u') return unexpected(error(syntax::kUnexpectedEndOfHexEscape));
            auto n2 = decode_hex_escape();
            if (!n2) return unexpected(std::move(n2.error()));
            if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
              return unexpected(error(syntax::kLoneLeadingSurrogateInHexEscape));
            }
            cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return unexpected(error(syntax::kInvalidEscape));
      }
      start = p_;
      continue;
    }
    // A control character.
    ++p_;
    // The control byte was consumed just above so that the column names it; ignore_str reports one
    // byte earlier.
    return unexpected(error(syntax::kControlCharacterWhileParsingString));
  }
}

// Expects the opening quote to be consumed. The view points either into the input or into
// scratch_, and in the second case the next decoded string or skipped value overwrites it.
std::expected<std::string_view, JsonError> TextReader::parse_str() {
  // Fast path: no escape before the closing quote, so the text itself is the string.
  const char* q = string_scan::next_special(p_, end_);
  if (q != end_ && *q == '"') {
    std::string_view s(p_, static_cast<std::size_t>(q - p_));
    // The cursor moves past the closing quote before the UTF-8 check, so the error has the same
    // position as on the slow path.
    p_ = q + 1;
    if (!text::is_valid_utf8(s)) {
      return unexpected(error(syntax::kInvalidUnicodeCodePoint));
    }
    return s;
  }
  // The plain text before the first special byte is not scanned again.
  scratch_.assign(p_, q);
  p_ = q;
  // scratch_ already holds the text before the first special byte, and validation covers that
  // prefix together with what is decoded here.
  if (auto r = parse_str_into(scratch_, true); !r) return unexpected(std::move(r.error()));
  return std::string_view(scratch_);
}

std::expected<void, JsonError> TextReader::ignore_escape() {
  if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingString));
  char e = *p_++;
  switch (e) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      // Any four hex digits: whether a surrogate is acceptable depends on a reading that never
      // happens for a skipped value.
      auto n = decode_hex_escape();
      if (!n) return unexpected(std::move(n.error()));
      return {};
    }
    default:
      return unexpected(error(syntax::kInvalidEscape));
  }
}

// Walks to the closing quote without decoding or copying. Escapes and control characters are still
// checked, but UTF-8 is not, and scratch_ stays untouched, which ignore_value depends on.
std::expected<void, JsonError> TextReader::ignore_str() {
  for (;;) {
    p_ = string_scan::next_special(p_, end_);
    if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingString));
    char c = *p_;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c == '\\') {
      ++p_;
      if (auto r = ignore_escape(); !r) return r;
      continue;
    }
    // A control character, reported before it is consumed.
    return unexpected(error(syntax::kControlCharacterWhileParsingString));
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers.

std::expected<Number, JsonError> TextReader::parse_integer(bool positive) {
  // The token's text, with its sign, for the exact conversion of non-integers.
  const char* token = positive ? p_ : p_ - 1;
  // The caller has consumed a minus sign, if there was one, so this must find the first digit; "-"
  // alone ends here.
  if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingValue));
  char first = *p_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "01" is refused at the 1, while "0", "0.5" and "0e1" go on.
    if (is_digit(peek())) return unexpected(peek_error(syntax::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // Tests before multiplying, since the product could wrap. UINT64_MAX ends in ...1615: with
        // ...161 collected, a next digit 5 still fits because the limit is (max - 5) / 10 =
        // ...161, but 6 lowers the limit to ...160 and sets overflow. Remaining digits are still
        // consumed.
        if (significand > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++p_;
    }
  } else {
    return unexpected(error(syntax::kInvalidNumber));
  }

  // An integer too large for 64 bits is not an error; it goes on as a double, converted from the
  // token text because significand is incomplete.
  bool is_float = overflow;
  int c = peek();
  if (c == '.') {
    is_float = true;
    ++p_;
    if (!is_digit(peek())) {
      // Both cases lack a digit after the point; input that ends, as in "1.", is told apart from a
      // wrong byte, as in "1.x".
      if (p_ == end_) return unexpected(peek_error(syntax::kEofWhileParsingValue));
      return unexpected(peek_error(syntax::kInvalidNumber));
    }
    while (is_digit(peek())) ++p_;
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    ++p_;
    int s = peek();
    // No sign counts as positive. The direction matters only for exponents too long for 32 bits,
    // handled in the loop below.
    bool positive_exp = s != '-';
    if (s == '+' || s == '-') ++p_;
    if (p_ == end_) return unexpected(error(syntax::kEofWhileParsingValue));
    char d0 = *p_++;
    if (!is_digit(d0)) return unexpected(error(syntax::kInvalidNumber));
    std::int64_t exp = d0 - '0';
    while (is_digit(peek())) {
      int digit = *p_++ - '0';
      // Keeps exp within INT32_MAX: from 214748364 a next digit 7 gives 2147483647 and is
      // accepted, while 8 takes this branch.
      if (exp > (INT32_MAX - digit) / 10) {
        // An exponent beyond 32 bits: infinity is refused where it is found, zero is zero.
        bool zero = significand_is_zero(token);
        // "1e99999999999" fails here with the remaining digits unread; "0e99999999999" and
        // "1e-99999999999" both become zero, and the rest of their digits is consumed.
        if (!zero && positive_exp) return unexpected(error(syntax::kNumberOutOfRange));
        while (is_digit(peek())) ++p_;
        Number z;
        z.kind = Number::Kind::kDouble;
        z.d = positive ? 0.0 : -0.0;
        return z;
      }
      exp = exp * 10 + digit;
    }
  }

  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::kUnsigned;
      n.u = significand;
      return n;
    }
    // The magnitude may be one more than INT64_MAX, because the lowest int64 is
    // -9223372036854775808. Zero is excluded since an integer cannot keep the sign of "-0".
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::kSigned;
      // Subtracts in unsigned arithmetic, where wrapping is defined. For 1 this gives 2^64 - 1,
      // which converts to -1; for 2^63 it gives the lowest int64 without ever negating a signed
      // value.
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
    // "-0" and integers below the int64 range are doubles.
  }
  // p_ now stands just past the number, and parse_long_number takes it as the end of the token.
  auto d = parse_long_number(token, positive);
  if (!d) return unexpected(std::move(d.error()));
  n.kind = Number::Kind::kDouble;
  n.d = *d;
  return n;
}

std::expected<double, JsonError> TextReader::parse_long_number(const char* start, bool positive) {
  double d = 0;
  // Converts the token text directly, so digits beyond 64 bits still count in the rounding.
  // std::from_chars ignores the locale and leaves d unchanged when the result is out of range.
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc() && ptr == p_) {
    if (std::isinf(d)) return unexpected(error(syntax::kNumberOutOfRange));
    return d;
  }
  // Out of range: too large is an error; too small is zero. Tell them apart by the decimal
  // exponent of the first significant digit.
  const char* q = start;
  if (*q == '-') ++q;
  // Counts integer digits from the first nonzero one, so leading zeros do not inflate the size
  // estimate.
  long long int_digits = 0;
  long long lead_zeros_after_point = 0;
  bool seen_nonzero = false;
  for (; q != p_ && is_digit(*q); ++q) {
    if (*q != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (q != p_ && *q == '.') {
    for (++q; q != p_ && is_digit(*q); ++q) {
      if (!seen_nonzero) {
        if (*q == '0') {
          ++lead_zeros_after_point;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  long long exp = 0;
  if (q != p_ && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') neg = (*q++ == '-');
    for (; q != p_; ++q) {
      // Stops growing once nine digits are reached, so the sum below cannot overflow; 2147483647
      // is held as 214748364, still far beyond the range of a double.
      if (exp < 100000000) exp = exp * 10 + (*q - '0');
    }
    if (neg) exp = -exp;
  }
  // The power of ten of the first significant digit. "1e400" gives 1 - 1 + 400 = 400 and is
  // refused as too large; "0.001e-400" has two zeros after the point, gives -400 - 2 - 1 = -403
  // and becomes zero.
  long long magnitude = int_digits > 0 ? int_digits - 1 + exp : exp - lead_zeros_after_point - 1;
  if (seen_nonzero && magnitude > 0) return unexpected(error(syntax::kNumberOutOfRange));
  // A vanishing negative number keeps its sign as -0.0.
  return positive ? 0.0 : -0.0;
}

std::expected<void, JsonError> TextReader::ignore_integer() {
  // As parse_integer, checking the syntax only.
  int first = p_ != end_ ? static_cast<unsigned char>(*p_++) : 0;
  if (first == '0') {
    if (is_digit(peek())) return unexpected(peek_error(syntax::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++p_;
  } else {
    return unexpected(error(syntax::kInvalidNumber));
  }
  int c = peek();
  if (c == '.') {
    ++p_;
    if (!is_digit(peek())) return unexpected(peek_error(syntax::kInvalidNumber));
    while (is_digit(peek())) ++p_;
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    ++p_;
    int s = peek();
    if (s == '+' || s == '-') ++p_;
    int d = p_ != end_ ? static_cast<unsigned char>(*p_++) : 0;
    if (!is_digit(d)) return unexpected(error(syntax::kInvalidNumber));
    while (is_digit(peek())) ++p_;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Containers.

std::expected<bool, JsonError> TextReader::next_element(bool& first) {
  // Called with `first` true after the opening bracket is consumed, then once before each element.
  // On true the cursor is on the element's first byte, whitespace skipped; on false it is still on
  // the closing bracket, which end_seq takes.
  int c = skip_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++p_;
    c = skip_ws();
  } else if (c >= 0) {
    // A first element needs no comma and any later one does. For "[,1]" the comma passes through
    // here as if it began an element, and the value reader then refuses it.
    if (!first) return unexpected(peek_error(syntax::kExpectedListCommaOrEnd));
    first = false;
  } else {
    return unexpected(peek_error(syntax::kEofWhileParsingList));
  }
  // Reached only behind a comma, because an immediate closing bracket has returned already.
  if (c == ']') return unexpected(peek_error(syntax::kTrailingComma));
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  return true;
}

std::expected<bool, JsonError> TextReader::next_key(bool& first) {
  // Same protocol as next_element, except that true leaves the cursor on the key's opening quote,
  // which the caller must consume before parse_str.
  int c = skip_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++p_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return unexpected(peek_error(syntax::kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return unexpected(peek_error(syntax::kEofWhileParsingObject));
  }
  if (c == '"') return true;
  if (c == '}') return unexpected(peek_error(syntax::kTrailingComma));
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  // Covers any other byte where a key should begin, including the comma in "{,".
  return unexpected(peek_error(syntax::kKeyMustBeAString));
}

std::expected<void, JsonError> TextReader::parse_object_colon() {
  int c = skip_ws();
  if (c == ':') {
    ++p_;
    return {};
  }
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingObject));
  return unexpected(peek_error(syntax::kExpectedColon));
}

std::expected<void, JsonError> TextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    ++p_;
    return {};
  }
  // Matters when the caller stops after a fixed number of elements, as a positional record does.
  // For three fields, [1,"k",{},2] gives trailing characters and [1,"k",{},] a trailing comma,
  // both at column 11, the byte after the last comma.
  if (c == ',') {
    ++p_;
    if (skip_ws() == ']') return unexpected(peek_error(syntax::kTrailingComma));
    return unexpected(peek_error(syntax::kTrailingCharacters));
  }
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingList));
  return unexpected(peek_error(syntax::kTrailingCharacters));
}

std::expected<void, JsonError> TextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    ++p_;
    return {};
  }
  // The comma is not consumed, so the error names the comma itself, whereas end_seq looks behind
  // it.
  if (c == ',') return unexpected(peek_error(syntax::kTrailingComma));
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingObject));
  return unexpected(peek_error(syntax::kTrailingCharacters));
}

std::expected<void, JsonError> TextReader::end() {
  // Only whitespace may follow a complete value: in [1,"k"] x the error names the x at column 9.
  if (skip_ws() >= 0) return unexpected(peek_error(syntax::kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Whole values.

namespace {

// The recursive value parser behind parse_value: writes into `out`, keeps the first error.
class ValueParser {
 public:
  explicit ValueParser(TextReader& r) : r_(r) {}

  // `c` is the next byte, already looked at but not consumed, with whitespace skipped. On false
  // the reason is in error_ and `out` may be partly filled, so the caller must discard it.
  bool parse(boost::json::value& out, int c) {
    switch (c) {
      case 'n':
        r_.eat();
        if (!check(r_.parse_ident("ull"))) return false;
        out = nullptr;
        return true;
      case 't':
        r_.eat();
        if (!check(r_.parse_ident("rue"))) return false;
        out = true;
        return true;
      case 'f':
        r_.eat();
        if (!check(r_.parse_ident("alse"))) return false;
        out = false;
        return true;
      case '-':
        // parse_integer(false) steps back one byte to include the sign in its token, so the minus
        // must be consumed right before the call.
        r_.eat();
        return number(out, false);
      case '"': {
        r_.eat();
        auto s = r_.parse_str();
        if (!s) return fail(std::move(s.error()));
        // Copies the view at once, because the next string may reuse the buffer behind it.
        out.emplace_string().assign(s->data(), s->size());
        return true;
      }
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        if (c >= '0' && c <= '9') return number(out, true);
        return fail(r_.peek_error(syntax::kExpectedSomeValue));
    }
  }

  JsonError take_error() { return std::move(error_); }

 private:
  // Returns false so that a failing step can record its error and leave in one statement.
  bool fail(JsonError e) {
    error_ = std::move(e);
    return false;
  }
  bool check(std::expected<void, JsonError>&& r) {
    if (!r) return fail(std::move(r.error()));
    return true;
  }

  bool number(boost::json::value& out, bool positive) {
    auto n = r_.parse_integer(positive);
    if (!n) return fail(std::move(n.error()));
    // Keeps the kind chosen by parse_integer, so 5 is stored as uint64, -5 as int64 and 5.0 as
    // double; later type messages depend on this distinction.
    switch (n->kind) {
      case Number::Kind::kUnsigned: out.emplace_uint64() = n->u; break;
      case Number::Kind::kSigned: out.emplace_int64() = n->i; break;
      case Number::Kind::kDouble: out.emplace_double() = n->d; break;
    }
    return true;
  }

  bool array(boost::json::value& out) {
    // The depth check comes before the bracket is consumed so that its error names the bracket. A
    // level is given back with leave() only on success, since an error ends the whole parse.
    if (!check(r_.enter())) return false;
    r_.eat();
    boost::json::array& arr = out.emplace_array();
    bool first = true;
    for (;;) {
      auto has = r_.next_element(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      // Appends a null and fills it in place, avoiding a move. The reference stays valid because
      // nothing else is appended to this array until the element is done.
      boost::json::value& slot = arr.emplace_back(nullptr);
      if (!parse(slot, r_.peek())) return false;
    }
    r_.leave();
    return check(r_.end_seq());
  }

  bool object(boost::json::value& out) {
    if (!check(r_.enter())) return false;
    r_.eat();
    boost::json::object& obj = out.emplace_object();
    bool first = true;
    for (;;) {
      auto has = r_.next_key(first);
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      r_.eat();
      auto key = r_.parse_str();
      if (!key) return fail(std::move(key.error()));
      // A repeated key replaces the earlier value in its first position.
      const std::size_t members = obj.size();
      // The object makes its own copy of the key, so the view may be overwritten while the value
      // is read. A missing key is inserted as null; an unchanged size therefore means the key was
      // there before.
      boost::json::value& slot = obj[*key];
      if (obj.size() == members) r_.count_repeated_key();
      if (!check(r_.parse_object_colon())) return false;
      int c = r_.skip_ws();
      if (c < 0) return fail(r_.peek_error(syntax::kEofWhileParsingValue));
      // For a repeated key the slot still holds the earlier value, which this call replaces.
      if (!parse(slot, c)) return false;
    }
    r_.leave();
    return check(r_.end_map());
  }

  TextReader& r_;
  JsonError error_;
};

}  // namespace

std::expected<boost::json::value, JsonError> TextReader::parse_value(boost::json::storage_ptr storage) {
  int c = skip_ws();
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  return parse_value_at(c, std::move(storage));
}

// For callers that have skipped whitespace and looked at the next byte already; `c` must be that
// byte.
std::expected<boost::json::value, JsonError> TextReader::parse_value_at(int c, boost::json::storage_ptr storage) {
  // The root is created on the given storage, and the values emplaced beneath it use the same
  // memory resource.
  boost::json::value out(std::move(storage));
  ValueParser parser(*this);
  if (!parser.parse(out, c)) return unexpected(parser.take_error());
  return out;
}

std::expected<void, JsonError> TextReader::ignore_value() {
  // Iterative, so that a skipped value of any depth needs no stack.
  std::string& frames = scratch_;
  // One byte per outer container, '[' or '{', kept in the shared buffer to save an allocation.
  // Strings inside the skipped value go through ignore_str, which leaves this stack alone.
  frames.clear();
  // The innermost open container, held outside the stack, with 0 meaning none. A flat array or
  // object thus never pushes anything.
  char enclosing = 0;
  // Each pass takes one value, then closes what ends there. For [[1],2] the second bracket pushes
  // the first; after 1 the inner array closes and the outer one is popped; the comma leads to 2,
  // and the last bracket finds the stack empty and returns.
  for (;;) {
    int c = skip_ws();
    if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
    char frame = 0;
    switch (c) {
      case 'n':
        ++p_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        ++p_;
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        ++p_;
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        ++p_;
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '"':
        ++p_;
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[':
      case '{':
        if (enclosing != 0) frames.push_back(enclosing);
        enclosing = 0;
        ++p_;
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (auto r = ignore_integer(); !r) return r;
          break;
        }
        return unexpected(peek_error(syntax::kExpectedSomeValue));
    }

    // True when a value has just ended in `frame`, so a comma or the closing bracket must follow;
    // false right after opening, where a comma would be misplaced.
    bool accept_comma;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    } else {
      // A scalar outside any container is complete by itself.
      return {};
    }

    // Loops because one value can be followed by several closing brackets, as in [[[1]]]; each one
    // completes a value in the container around it.
    for (;;) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        ++p_;
        // A closing bracket right after this comma is not looked for here: it fails as an
        // unexpected value in an array, or as a key that is no string in an object.
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++p_;
        // The outermost container has closed; what follows it belongs to the caller.
        if (frames.empty()) return {};
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) {
        return unexpected(peek_error(frame == '[' ? syntax::kEofWhileParsingList
                                                  : syntax::kEofWhileParsingObject));
      }
      if (accept_comma) {
        return unexpected(peek_error(frame == '[' ? syntax::kExpectedListCommaOrEnd
                                                  : syntax::kExpectedObjectCommaOrEnd));
      }
      // The container was just opened and is not empty, so its first element or key comes next.
      break;
    }

    // In an object the key and colon are consumed here, so that the top of the loop only ever
    // deals with values.
    if (frame == '{') {
      int k = skip_ws();
      if (k == '"') {
        ++p_;
      } else if (k < 0) {
        return unexpected(peek_error(syntax::kEofWhileParsingObject));
      } else {
        return unexpected(peek_error(syntax::kKeyMustBeAString));
      }
      if (auto r = ignore_str(); !r) return r;
      int colon = skip_ws();
      if (colon == ':') {
        ++p_;
      } else if (colon < 0) {
        return unexpected(peek_error(syntax::kEofWhileParsingObject));
      } else {
        return unexpected(peek_error(syntax::kExpectedColon));
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------------------------
// Typed reads.

JsonError TextReader::peek_invalid_type(std::string_view expected) {
  // Builds the "invalid type" error for a value the caller cannot accept. Scalars are consumed to
  // describe them, so the column is their last byte; arrays and objects are only looked at, so it
  // is the byte before the bracket. A malformed scalar returns its own syntax error instead.
  int c = p_ != end_ ? static_cast<unsigned char>(*p_) : 0;
  std::string met;
  switch (c) {
    case 'n':
      ++p_;
      if (auto r = parse_ident("ull"); !r) return std::move(r.error());
      met = "null";
      break;
    case 't':
      ++p_;
      if (auto r = parse_ident("rue"); !r) return std::move(r.error());
      met = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (auto r = parse_ident("alse"); !r) return std::move(r.error());
      met = "boolean `false`";
      break;
    case '"': {
      ++p_;
      auto s = parse_str();
      if (!s) return std::move(s.error());
      met = unexpected_string(*s);
      break;
    }
    case '[':
      met = "sequence";
      break;
    case '{':
      met = "map";
      break;
    default: {
      // Something that cannot begin a value is a syntax error and not a wrong type; the 0 used for
      // the end of input lands here too.
      if (c != '-' && !is_digit(c)) return peek_error(syntax::kExpectedSomeValue);
      bool positive = c != '-';
      if (!positive) ++p_;
      auto n = parse_integer(positive);
      if (!n) return std::move(n.error());
      switch (n->kind) {
        case Number::Kind::kUnsigned: met = "integer `" + std::to_string(n->u) + "`"; break;
        case Number::Kind::kSigned: met = "integer `" + std::to_string(n->i) + "`"; break;
        case Number::Kind::kDouble: met = unexpected_float(n->d); break;
      }
      break;
    }
  }
  JsonError e = invalid_type_text(met, expected);
  // Must come after the value has been consumed, since the position is taken from the cursor.
  fix_position(e);
  return e;
}

std::expected<std::string, JsonError> TextReader::read_string() {
  int c = skip_ws();
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (c != '"') return unexpected(peek_invalid_type("a string"));
  ++p_;
  auto s = parse_str();
  if (!s) return unexpected(std::move(s.error()));
  // Returns an owned copy, because the view may point into the shared buffer.
  return std::string(*s);
}

std::expected<bool, JsonError> TextReader::read_bool() {
  int c = skip_ws();
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (c == 't') {
    ++p_;
    if (auto r = parse_ident("rue"); !r) return unexpected(std::move(r.error()));
    return true;
  }
  if (c == 'f') {
    ++p_;
    if (auto r = parse_ident("alse"); !r) return unexpected(std::move(r.error()));
    return false;
  }
  return unexpected(peek_invalid_type("a boolean"));
}

// Settles only that a number is present. Its kind and range are left to the caller, and `expected`
// is used just for the message when something else is found.
std::expected<Number, JsonError> TextReader::read_number(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (c == '-') {
    ++p_;
    return parse_integer(false);
  }
  if (is_digit(c)) return parse_integer(true);
  return unexpected(peek_invalid_type(expected));
}

std::expected<bool, JsonError> TextReader::read_null_if_present() {
  // False consumes nothing but whitespace, also at the end of input, so the following read reports
  // the missing value. An n commits to null: "nope" is an error, not false.
  if (skip_ws() != 'n') return false;
  ++p_;
  if (auto r = parse_ident("ull"); !r) return unexpected(std::move(r.error()));
  return true;
}

// Accepts null alone; it is the counterpart of the {"auto":null} form of an enumeration, where
// {"auto":false} gives "expected unit".
std::expected<void, JsonError> TextReader::read_unit() {
  int c = skip_ws();
  if (c < 0) return unexpected(peek_error(syntax::kEofWhileParsingValue));
  if (c == 'n') {
    ++p_;
    return parse_ident("ull");
  }
  return unexpected(peek_invalid_type("unit"));
}

}  // namespace vevodaz::formats::json
