/*
 * Scans one line of YAML for tags, anchors, aliases and merge keys without parsing it. The line is
 * first decoded into code points so that Unicode white space is recognised. One pass then tracks
 * the open quote, whether a token may start here and whether a blank came just before, and stops
 * at the first hit or at a comment.
 */
#include "engine/tools/omp_config.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <vector>

namespace vevodaz::omp_config {
namespace {

// The line's code points; a malformed byte stands for itself (it is never white space).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as its lead byte alone, which keeps s[i +
    // k] below in range.
    if (i + len > s.size()) len = 1;
    // The mask strips the length marker: for the bytes C3 A9, len is 2, 0xC3 & 0x1F is 3, and (3
    // << 6) | 0x29 gives U+00E9.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace

bool has_yaml_reference_tokens(std::string_view text) {
  enum class Quote { kNone, kDouble, kSingle };
  std::vector<char32_t> chars = code_points(text);
  Quote quote = Quote::kNone;
  bool escape = false;
  bool token_start = true;
  bool after_blank = true;
  char32_t last[2] = {U' ', U' '};
  auto remember = [&](char32_t c) {
    last[0] = last[1];
    last[1] = c;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (quote == Quote::kDouble) {
      if (escape) {
        escape = false;
      } else if (c == U'\\') {
        escape = true;
      } else if (c == U'"') {
        quote = Quote::kNone;
        token_start = false;
        after_blank = false;
      }
      continue;
    }
    if (quote == Quote::kSingle) {
      if (c == U'\'') {
        if (i + 1 < chars.size() && chars[i + 1] == U'\'') {
          ++i;  // an escaped quote stays inside
        } else {
          quote = Quote::kNone;
          token_start = false;
          after_blank = false;
        }
      }
      continue;
    }
    if (is_white_space(c)) {
      remember(c);
      // token_start stays as it was: in "k: &a" the colon's true survives the blank, while in "k:
      // x &a" the x has cleared it.
      after_blank = true;
      continue;
    }
    if ((c == U'!' || c == U'&' || c == U'*') && token_start) return true;
    if ((c == U'"' || c == U'\'') && token_start) {
      quote = c == U'"' ? Quote::kDouble : Quote::kSingle;
      remember(c);
      after_blank = false;
      continue;
    }
    if (c == U'#' && after_blank) return false;
    if (c == U':' && last[0] == U'<' && last[1] == U'<') return true;
    if ((c == U'-' || c == U'?') && token_start) {
      if (i + 1 == chars.size()) return false;
      // "- " and "? " keep the token start for what follows; "-&x" is a plain word.
      if (!is_white_space(chars[i + 1])) token_start = false;
    } else {
      token_start = c == U',' || c == U':' || c == U'[' || c == U'{';
    }
    after_blank = false;
    remember(c);
  }
  return false;
}

}  // namespace vevodaz::omp_config
