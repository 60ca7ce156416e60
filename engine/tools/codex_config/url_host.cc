/*
 * Narrows a view of the URL text step by step down to its host, then compares that host with
 * domain lists. codex_url_host relies on url_after_scheme to drop the scheme;
 * codex_url_host_matches_any lower-cases each domain as the host was.
 */
#include "engine/tools/codex_config/url_host.h"

#include "engine/core/unicode_text.h"

namespace vevodaz::codex_config {
namespace {

void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string_view url_after_scheme(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return url;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return url;
  for (char c : url.substr(0, sep)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return url;
  }
  return url.substr(sep + 3);
}

std::string codex_url_host(std::string_view url) {
  std::string_view rest = url_after_scheme(trim_unicode_whitespace(url));
  // The path is cut off before "@" is looked for, so "h.com/a@b" gives "h.com" and not "b".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  ascii_lower(out);
  return out;
}

bool codex_url_host_matches_any(std::string_view url, std::span<const std::string_view> domains) {
  const std::string host = codex_url_host(url);
  if (host.empty()) return false;
  for (std::string_view domain : domains) {
    while (domain.starts_with('.')) domain.remove_prefix(1);
    std::string d(domain);
    ascii_lower(d);
    // The size test keeps the index in range. "notexample.com" ends with "example.com", but the
    // character before that is "t", not ".", so it does not match.
    if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace vevodaz::codex_config
