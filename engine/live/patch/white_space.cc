/*
 * Strips white space from UTF-8 text one character per pass, by narrowing the view. Nothing is
 * copied, so the result points into the caller's storage and must not outlive it.
 */
#include "engine/live/patch/white_space.h"

namespace vevodaz::live {
namespace {

constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_start(std::string_view s) {
  for (;;) {
    if (!s.empty() && is_ascii_space(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    bool wide = false;
    for (auto w : kWide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        wide = true;
        break;
      }
    }
    if (!wide) return s;
  }
}

std::string_view trim_end(std::string_view s) {
  for (;;) {
    if (!s.empty() && is_ascii_space(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    bool wide = false;
    for (auto w : kWide) {
      if (s.ends_with(w)) {
        // The whole encoded sequence goes at once, three bytes for U+3000, so no partial character
        // is left behind; the next pass may then find ASCII space again.
        s.remove_suffix(w.size());
        wide = true;
        break;
      }
    }
    if (!wide) return s;
  }
}

}  // namespace vevodaz::live
