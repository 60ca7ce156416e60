/*
 * Decides whether a tag can be written and produces its text. The short "!" and "!!" forms are
 * tried first under the stricter character check, and what fails there is tried again as a
 * verbatim "!<...>" under the looser one.
 */
#include "engine/formats/yaml/tag.h"

#include <array>

namespace vevodaz::formats::yaml {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-;/?:@&=+$,_.!~*'()[]#").find(c) != std::string_view::npos;
}

// Every character a URI character (with "%" only as "%XX") and, for a shorthand suffix, none of
// "!" and the flow indicators.
bool all_tag_chars(std::string_view s, bool shorthand) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: in "a%4" the "%" is at 1, and 1 + 2 reaches the
      // size 3, so it is refused.
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_uri_char(c)) return false;
    if (shorthand && (c == '!' || c == ',' || c == '[' || c == ']')) return false;
  }
  return true;
}

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
constexpr std::array<std::string_view, 7> kApplied = {"str", "int", "float", "bool", "null", "seq", "map"};

}  // namespace

std::optional<std::string> tag_text(std::string_view tag) {
  if (tag.empty() || tag == "!" || tag == "?" || tag.starts_with(kCorePrefix)) return std::nullopt;
  if (tag.starts_with("!!")) {
    std::string_view suffix = tag.substr(2);
    for (std::string_view applied : kApplied) {
      if (suffix == applied) return std::nullopt;
    }
    if (all_tag_chars(suffix, true)) return std::string(tag);
  } else if (tag.starts_with("!")) {
    if (all_tag_chars(tag.substr(1), true)) return std::string(tag);
  }
  // Short forms that failed arrive here too: "!a!b" has a "!" in its suffix, yet every character
  // is a URI character, so it becomes "!<!a!b>".
  if (all_tag_chars(tag, false)) return "!<" + std::string(tag) + ">";
  return std::nullopt;
}

}  // namespace vevodaz::formats::yaml
