/*
 * Splits JSON5 text into tokens from front to back, checking and decoding literals on the way. The
 * text is first checked as UTF-8, because the code point decoder behind the scanners relies on
 * well-formed sequences. A loop then looks at the character under the shared cursor, hands over to
 * the scanner for that kind of token, and takes the token's length from how far the cursor moved.
 * The first failure ends the pass and is turned from a byte offset into a line and column. Finite
 * numbers get a second stage that picks int64, uint64 or double.
 */
#include "engine/formats/json5/lexer.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/formats/text/utf8.h"

namespace vevodaz::formats::json5 {
namespace {

using json::JsonError;

// Decodes the code point at `p` of well-formed UTF-8 text; `len` receives its byte length.
char32_t decode_at(std::string_view s, std::size_t p, std::size_t& len) {
  // The lead byte alone gives the length, so `p` must sit on the first byte of a character that is
  // complete in `s`. For C3 A9 the lead gives length 2 and bits 00011, the next byte adds 101001,
  // and the result is 0xE9.
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  char32_t cp;
  if (c < 0xE0) {
    len = 2;
    cp = c & 0x1F;
  } else if (c < 0xF0) {
    len = 3;
    cp = c & 0x0F;
  } else {
    len = 4;
    cp = c & 0x07;
  }
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[p + k]) & 0x3F);
  return cp;
}

bool is_line_terminator(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

bool is_white_space(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0xA0: case 0xFEFF: case 0x2028: case 0x2029:
      return true;
    default:
      // U+2028, U+2029 and U+FEFF are listed above because their Unicode category is not space
      // separator, so this lookup would miss them. ASCII never reaches the lookup.
      return cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
  }
}

bool is_id_start(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
  // Outside ASCII the Unicode general category decides, so ü may open a name but a combining
  // accent may not.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_LETTER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_id_part(char32_t cp) {
  if (is_id_start(cp)) return true;
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // The zero-width non-joiner and joiner are format characters, so the category test below would
  // refuse them.
  if (cp == 0x200C || cp == 0x200D) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_NON_SPACING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "'x'" for printable ASCII, "U+XXXX" for anything else.
std::string describe(char32_t cp) {
  if (cp > 0x20 && cp < 0x7F) return fmt::format("'{}'", static_cast<char>(cp));
  return fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
}

// A one-shot scanner: the cursor starts at 0 and is never reset, so each text needs a fresh
// object. It holds only a view of the text, which must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : t_(text) {}

  std::expected<std::vector<Token>, JsonError> run() {
    // Must come before the first `next`: from here on, scanners may decode at the cursor without
    // checking for truncated sequences, and comparing single bytes with ASCII characters cannot
    // hit the inside of a longer one.
    if (std::size_t bad = text::valid_utf8_prefix(t_); bad != t_.size()) {
      return std::unexpected(error_at(t_, bad, "invalid UTF-8"));
    }
    std::vector<Token> out;
    // Configuration files average well over eight bytes a token; one guess saves the regrowths.
    out.reserve(t_.size() / 8 + 1);
    while (p_ < t_.size()) {
      Token tok;
      tok.offset = p_;
      // On success `next` has moved the cursor by at least one byte, which is what ends this loop;
      // a new token kind must keep to that.
      auto ok = next(tok);
      if (!ok) return std::unexpected(std::move(ok).error());
      tok.size = p_ - tok.offset;
      out.push_back(std::move(tok));
    }
    // A default Token is already of kind End with size 0, so only the offset is set. Empty text
    // gives just this token.
    Token end;
    end.offset = t_.size();
    out.push_back(std::move(end));
    return out;
  }

 private:
  std::unexpected<JsonError> fail(std::size_t at, std::string message) const {
    return std::unexpected(error_at(t_, at, std::move(message)));
  }

  char32_t peek_cp(std::size_t p, std::size_t& len) const { return decode_at(t_, p, len); }
  bool at(std::size_t p, char c) const { return p < t_.size() && t_[p] == c; }

  std::expected<void, JsonError> next(Token& tok) {
    std::size_t len = 0;
    const char32_t cp = peek_cp(p_, len);
    // A '/' goes the same way as white space, since outside strings it can only open a comment;
    // `trivia` reports one that does not.
    if (is_white_space(cp) || cp == '/') {
      tok.kind = TokenKind::Trivia;
      return trivia();
    }
    switch (cp) {
      case '{': tok.kind = TokenKind::LeftBrace; ++p_; return {};
      case '}': tok.kind = TokenKind::RightBrace; ++p_; return {};
      case '[': tok.kind = TokenKind::LeftBracket; ++p_; return {};
      case ']': tok.kind = TokenKind::RightBracket; ++p_; return {};
      case ':': tok.kind = TokenKind::Colon; ++p_; return {};
      case ',': tok.kind = TokenKind::Comma; ++p_; return {};
      case '"': case '\'':
        tok.kind = TokenKind::String;
        return string(tok);
      default:
        break;
    }
    // Unsigned Infinity and NaN do not pass here; they start with a letter and become Identifier
    // tokens, so a key may be spelled that way.
    if (cp == '+' || cp == '-' || cp == '.' || (cp >= '0' && cp <= '9')) {
      tok.kind = TokenKind::Number;
      return number(tok.number);
    }
    if (cp == '\\' || is_id_start(cp)) {
      tok.kind = TokenKind::Identifier;
      return identifier(tok.decoded);
    }
    return fail(p_, "unexpected character " + describe(cp));
  }

  // A run of white space and comments.
  std::expected<void, JsonError> trivia() {
    while (p_ < t_.size()) {
      std::size_t len = 0;
      const char32_t cp = peek_cp(p_, len);
      if (is_white_space(cp)) {
        p_ += len;
      } else if (cp == '/' && at(p_ + 1, '/')) {
        // A line comment ends before the line terminator, which is white space of its own.
        p_ += 2;
        while (p_ < t_.size()) {
          const char32_t c = peek_cp(p_, len);
          if (is_line_terminator(c)) break;
          p_ += len;
        }
      } else if (cp == '/' && at(p_ + 1, '*')) {
        const std::size_t close = t_.find("*/", p_ + 2);
        if (close == std::string_view::npos) return fail(p_, "unterminated block comment");
        p_ = close + 2;
      } else if (cp == '/') {
        return fail(p_, "unexpected character '/'");
      } else {
        break;
      }
    }
    return {};
  }

  std::expected<void, JsonError> string(Token& tok) {
    const std::size_t start = p_;
    const char quote = t_[p_++];
    // Most strings hold no escape: their value is their text, read in place.
    for (std::size_t end = p_; end < t_.size(); ++end) {
      const char d = t_[end];
      if (d == quote) {
        // The quotes stay within the token, so the value is the token minus its first and last
        // byte; '' has size 2 and an empty value.
        tok.verbatim = true;
        p_ = end + 1;
        return {};
      }
      // The cursor still stands just after the opening quote, so the loop below starts over and
      // copies the text from its beginning.
      if (d == '\\' || d == '\n' || d == '\r') break;
    }
    std::string& out = tok.decoded;
    while (true) {
      if (p_ >= t_.size()) return fail(start, "unterminated string");
      const char c = t_[p_];
      if (c == quote) {
        ++p_;
        return {};
      }
      if (c == '\n' || c == '\r') return fail(p_, "line break in string");
      if (c != '\\') {
        // Copy the run of plain bytes up to the next quote, escape or line break at once.
        std::size_t end = p_ + 1;
        while (end < t_.size()) {
          const char d = t_[end];
          if (d == quote || d == '\\' || d == '\n' || d == '\r') break;
          ++end;
        }
        out.append(t_.data() + p_, end - p_);
        p_ = end;
        continue;
      }
      // `esc` keeps the backslash's offset for error positions, while the cursor moves on to the
      // character after it.
      const std::size_t esc = p_++;
      if (p_ >= t_.size()) return fail(start, "unterminated string");
      const char e = t_[p_];
      switch (e) {
        case 'b': out.push_back('\b'); ++p_; break;
        case 'f': out.push_back('\f'); ++p_; break;
        case 'n': out.push_back('\n'); ++p_; break;
        case 'r': out.push_back('\r'); ++p_; break;
        case 't': out.push_back('\t'); ++p_; break;
        case 'v': out.push_back('\v'); ++p_; break;
        case '0':
          if (p_ + 1 < t_.size() && is_digit(t_[p_ + 1])) return fail(esc, "invalid escape sequence");
          out.push_back('\0');
          ++p_;
          break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          return fail(esc, "invalid escape sequence");
        case 'x': {
          // Each digit has its own bounds check, so a text ending inside the escape yields -1
          // rather than a read past the end. \x41 gives 4 and 1, hence 65, which is A.
          const int h = p_ + 1 < t_.size() ? hex_value(t_[p_ + 1]) : -1;
          const int l = p_ + 2 < t_.size() ? hex_value(t_[p_ + 2]) : -1;
          if (h < 0 || l < 0) return fail(esc, "invalid hexadecimal escape");
          text::append_utf8(out, static_cast<char32_t>(h * 16 + l));
          p_ += 3;
          break;
        }
        case 'u': {
          auto unit = hex4(p_ + 1);
          if (!unit) return fail(esc, "invalid Unicode escape");
          p_ += 5;
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(esc, "lone surrogate in Unicode escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = at(p_, '\\') && at(p_ + 1, 'u') ? hex4(p_ + 2) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail(esc, "lone surrogate in Unicode escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            p_ += 6;
          }
          text::append_utf8(out, cp);
          break;
        }
        case '\r':
          ++p_;
          // CR LF is one line break; leaving the LF would trip the line break error on the next
          // round.
          if (at(p_, '\n')) ++p_;
          break;
        case '\n':
          ++p_;
          break;
        default: {
          // Any other character stands for itself; U+2028 and U+2029 continue the line.
          std::size_t len = 0;
          const char32_t cp = peek_cp(p_, len);
          if (cp != 0x2028 && cp != 0x2029) out.append(t_.substr(p_, len));
          p_ += len;
          break;
        }
      }
    }
  }

  // Reads exactly four hex digits at `p`, or gives nothing if the text ends first or one is no hex
  // digit. The cursor stays put, so callers advance it themselves.
  std::optional<char32_t> hex4(std::size_t p) const {
    if (p + 4 > t_.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(t_[p + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  }

  // A number may not run straight into an identifier or another digit ("1a", "0x1g", "01").
  std::expected<void, JsonError> number_end(std::size_t start) {
    if (p_ >= t_.size()) return {};
    std::size_t len = 0;
    const char32_t cp = peek_cp(p_, len);
    if (cp == '\\' || is_id_part(cp)) return fail(start, "invalid number");
    return {};
  }

  bool take_word(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  std::expected<void, JsonError> number(Number& out) {
    const std::size_t start = p_;
    bool negative = false;
    if (t_[p_] == '+' || t_[p_] == '-') {
      negative = t_[p_] == '-';
      ++p_;
    }
    if (take_word("Infinity")) {
      out.kind = Number::Kind::Double;
      out.d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      out.non_finite = true;
      return number_end(start);
    }
    if (take_word("NaN")) {
      out.kind = Number::Kind::Double;
      out.d = std::numeric_limits<double>::quiet_NaN();
      out.non_finite = true;
      return number_end(start);
    }
    if (at(p_, '0') && (at(p_ + 1, 'x') || at(p_ + 1, 'X'))) {
      p_ += 2;
      const std::size_t digits = p_;
      while (p_ < t_.size() && hex_value(t_[p_]) >= 0) ++p_;
      if (p_ == digits) return fail(start, "invalid number");
      if (auto ok = number_end(start); !ok) return ok;
      return hex_number(start, t_.substr(digits, p_ - digits), negative, out);
    }
    const std::size_t body = p_;
    std::size_t int_digits = 0, frac_digits = 0;
    bool is_integer = true;
    while (p_ < t_.size() && is_digit(t_[p_])) ++p_, ++int_digits;
    // Digits are counted first, so a lone 0 passes while 01 fails; hex was handled above and may
    // have leading zeros.
    if (int_digits > 1 && t_[body] == '0') return fail(start, "invalid number");
    if (at(p_, '.')) {
      is_integer = false;
      ++p_;
      while (p_ < t_.size() && is_digit(t_[p_])) ++p_, ++frac_digits;
    }
    // Either side of the point may be empty, but not both: ".5" and "5." pass, "." and a bare sign
    // fail.
    if (int_digits + frac_digits == 0) return fail(start, "invalid number");
    if (at(p_, 'e') || at(p_, 'E')) {
      is_integer = false;
      ++p_;
      if (at(p_, '+') || at(p_, '-')) ++p_;
      const std::size_t exp_digits = p_;
      while (p_ < t_.size() && is_digit(t_[p_])) ++p_;
      if (p_ == exp_digits) return fail(start, "invalid number");
    }
    if (auto ok = number_end(start); !ok) return ok;
    // The sign is left out of the slice, as `std::from_chars` takes no leading '+'.
    return decimal_number(start, t_.substr(body, p_ - body), negative, is_integer, int_digits, out);
  }

  std::expected<void, JsonError> hex_number(std::size_t start, std::string_view digits, bool negative,
                                            Number& out) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Sixteen hex digits fill 64 bits exactly, so the sum cannot overflow once leading zeros are
    // gone.
    if (digits.size() <= 16) {
      std::uint64_t u = 0;
      for (char c : digits) u = u * 16 + static_cast<std::uint64_t>(hex_value(c));
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!negative && u <= kMax) {
        out.kind = Number::Kind::Int64;
        out.i = static_cast<std::int64_t>(u);
      } else if (!negative) {
        out.kind = Number::Kind::Uint64;
        out.u = u;
      } else if (u == 0) {
        out.kind = Number::Kind::Double;  // -0x0 is negative zero, as "-0" is
        out.d = -0.0;
      } else if (u <= kMax + 1) {
        out.kind = Number::Kind::Int64;
        // The negative range reaches one further than the positive: for -0x8000000000000000, u is
        // kMax + 1 and 0 - u wraps to the bit pattern of the smallest int64.
        out.i = static_cast<std::int64_t>(0 - u);
      } else {
        out.kind = Number::Kind::Double;
        out.d = -static_cast<double>(u);
      }
      return {};
    }
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::hex);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return fail(start, "number out of range");
    out.kind = Number::Kind::Double;
    out.d = negative ? -d : d;
    return {};
  }

  std::expected<void, JsonError> decimal_number(std::size_t start, std::string_view body, bool negative,
                                                bool is_integer, std::size_t int_digits, Number& out) {
    std::string text;
    text.reserve(body.size() + 1);
    if (negative) text.push_back('-');
    text.append(body);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (is_integer) {
      // An int64 has no negative zero, so this text is caught before the integer parse.
      if (text == "-0") {
        out.kind = Number::Kind::Double;
        out.d = -0.0;
        return {};
      }
      // Integer types are tried before double: 9223372036854775808 overflows int64 and lands in
      // uint64, 18446744073709551616 overflows both and falls through.
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        out.kind = Number::Kind::Int64;
        out.i = i;
        return {};
      }
      std::uint64_t u = 0;
      if (!negative) {
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          out.kind = Number::Kind::Uint64;
          out.u = u;
          return {};
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large fails; too small is zero. The order of magnitude decides which.
      std::string_view digits = body.substr(0, body.find_first_of("eE"));
      long exponent = 0;
      if (auto e = body.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view ex = body.substr(e + 1);
        if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
        long parsed = 0;
        auto er = std::from_chars(ex.data(), ex.data() + ex.size(), parsed);
        // An exponent too long for `long` is replaced by half the limit, with its sign, so adding
        // the digit counts below cannot overflow.
        exponent = er.ec == std::errc() ? parsed : (ex.front() == '-' ? std::numeric_limits<long>::min() / 2
                                                                      : std::numeric_limits<long>::max() / 2);
      }
      std::size_t first_nonzero = 0;
      std::size_t seen = 0;
      for (char c : digits) {
        if (c == '.') continue;
        if (c != '0') break;
        ++seen;
      }
      first_nonzero = seen;
      // The power of ten of the leading digit. 1e400 gives 1 - 0 - 1 + 400 = 400 and fails;
      // 0.000001e-400 gives 1 - 6 - 1 - 400 = -406 and becomes zero.
      const long order = static_cast<long>(int_digits) - static_cast<long>(first_nonzero) - 1 + exponent;
      if (order >= 0) return fail(start, "number out of range");
      out.kind = Number::Kind::Double;
      out.d = negative ? -0.0 : 0.0;
      return {};
    }
    if (r.ec != std::errc() || r.ptr != last) return fail(start, "invalid number");
    out.kind = Number::Kind::Double;
    out.d = d;
    return {};
  }

  std::expected<void, JsonError> identifier(std::string& out) {
    bool first = true;
    while (p_ < t_.size()) {
      if (t_[p_] == '\\') {
        const std::size_t esc = p_;
        auto cp = at(p_ + 1, 'u') ? hex4(p_ + 2) : std::nullopt;
        if (!cp || (first ? !is_id_start(*cp) : !is_id_part(*cp)) || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
          return fail(esc, "invalid identifier escape");
        }
        text::append_utf8(out, *cp);
        p_ += 6;
      } else {
        std::size_t len = 0;
        const char32_t cp = peek_cp(p_, len);
        if (first ? !is_id_start(cp) : !is_id_part(cp)) break;
        out.append(t_.substr(p_, len));
        p_ += len;
      }
      first = false;
    }
    return {};
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace


json::JsonError error_at(std::string_view text, std::size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    // Continuation bytes are skipped, so é and 密 each move the column by one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return json::JsonError{std::move(message), line, column};
}

// Tokens carry offsets rather than views; a verbatim String has no copy of its value, so the
// caller must keep `text` to read it.
std::expected<std::vector<Token>, json::JsonError> tokenize(std::string_view text) {
  return Lexer(text).run();
}

}  // namespace vevodaz::formats::json5
