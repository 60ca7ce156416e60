// Small helpers shared by the Claude Desktop sources; not part of the module's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/provider.h"
#include "engine/core/unicode_text.h"

namespace vevodaz::claude_desktop_config::detail {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `needle` (lower-case ASCII) first occurs in `text` with A to Z folded; npos when it does not.
inline std::size_t find_ascii_ci(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (ascii_lower_char(text[i]) != needle[0]) continue;
    std::size_t j = 1;
    while (j < needle.size() && ascii_lower_char(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}
inline bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && find_ascii_ci(text.substr(0, prefix.size()), prefix) == 0;
}

// Unicode white space at both ends removed. Most ids and models have printable ASCII at both ends
// and need no Unicode look-ups at all (this runs per route on every gateway request).
inline std::string_view trim(std::string_view s) {
  if (!s.empty()) {
    const auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
    if (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()))) return s;
  }
  return trim_unicode_whitespace(s);
}
// Nothing but Unicode white space. Decided at the first ASCII character that is not white space,
// without walking the rest (thinking texts run to kilobytes).
inline bool is_blank(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return trim_unicode_whitespace(s).empty();
    if (c != 0x20 && (c < 0x09 || c > 0x0D)) return false;
  }
  return true;
}

inline bool is_official(const Provider& provider) { return provider.id == "claude-desktop-official"; }

// "xai_oauth", "codex_oauth", "github_copilot": providers signed in through an account the
// engine manages, which only the local gateway can serve.
bool is_oauth_provider_type(std::string_view type);
bool is_oauth_provider(const Provider& provider);

// The member `key` of `v` when `v` is an object holding it; null otherwise.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return nullptr;
  return obj->if_contains(key);
}
inline const boost::json::object* env_of(const Provider& provider) {
  const auto* env = member(provider.settings_config, "env");
  return env ? env->if_object() : nullptr;
}
// The value's text when it is a string.
inline std::optional<std::string_view> text_of(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

}  // namespace vevodaz::claude_desktop_config::detail
