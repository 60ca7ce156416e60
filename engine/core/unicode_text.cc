#include "engine/core/unicode_text.h"

#include <optional>
#include <string>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "engine/formats/text/utf8.h"

namespace vevodaz {
namespace {

// Decodes the character at `i`; an invalid sequence yields a negative code point and length 1.
UChar32 decode_at(std::string_view text, std::size_t i, std::size_t& next) {
  int32_t offset = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
  next = static_cast<std::size_t>(offset);
  return c;
}

// ASCII is answered without ICU (model ids and keys are trimmed on every proxied request): its
// White_Space characters are exactly U+0009 to U+000D and the space.
bool is_blank(UChar32 c) {
  if (c >= 0 && c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::size_t leading_blank_bytes(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_blank(decode_at(text, i, next))) break;
    i = next;
  }
  return i;
}

// ASCII text is mapped without ICU (model names are lower-cased on every proxied request): the
// root locale's full mappings take an ASCII letter to its ASCII pair and leave every other ASCII
// character alone.
std::optional<std::string> ascii_case_mapped(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::nullopt;
    if (upper && b >= 'a' && b <= 'z') c = static_cast<char>(b - 'a' + 'A');
    if (!upper && b >= 'A' && b <= 'Z') c = static_cast<char>(b - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::int32_t scalar_at(std::string_view text, std::size_t i, std::size_t& next) {
  const UChar32 c = decode_at(text, i, next);
  return c < 0 ? -1 : c;
}

bool is_unicode_white_space(std::int32_t c) { return is_blank(c); }

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  return text.substr(leading_blank_bytes(text));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_unicode_whitespace_start(text);
  // A last byte that is ASCII is a character of its own whatever comes before it (no UTF-8
  // sequence, valid or not, takes an ASCII byte in): when it is not blank, nothing is cut, and a
  // long text is not walked.
  if (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !is_blank(static_cast<UChar32>(last))) return text;
  }
  // Walk forwards and remember where the last non-blank character ended: decoding backwards
  // through invalid bytes is not well defined.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_blank(decode_at(text, i, next))) end = next;
    i = next;
  }
  return text.substr(0, end);
}

std::string unicode_lower(std::string_view text) {
  if (auto ascii = ascii_case_mapped(text, false)) return std::move(*ascii);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  if (auto ascii = ascii_case_mapped(text, true)) return std::move(*ascii);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::size_t scalar_count(std::string_view text) { return formats::text::char_count(text); }

std::string_view scalar_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::size_t next = i;
    decode_at(text, i, next);
    i = next;
  }
  return text.substr(0, i);
}

CollapsedText collapse_unicode_whitespace(std::string_view text, std::size_t max_chars) {
  CollapsedText out;
  std::size_t chars = 0;
  bool blank_before = false;  // white space since the last piece
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (is_blank(decode_at(text, i, next))) {
      blank_before = true;
      i = next;
      continue;
    }
    // The space between two pieces is written only once the next piece starts.
    const bool space = blank_before && !out.text.empty();
    blank_before = false;
    if (chars + (space ? 2 : 1) > max_chars) {
      if (space && chars < max_chars) out.text += ' ';
      out.cut = true;
      return out;
    }
    if (space) {
      out.text += ' ';
      ++chars;
    }
    out.text.append(text.substr(i, next - i));
    ++chars;
    i = next;
  }
  return out;
}

}  // namespace vevodaz
