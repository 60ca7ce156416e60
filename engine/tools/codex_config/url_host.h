// Lenient host reading of the base URLs written into Codex settings: what the provider checks and
// the coding-plan detection compare against their host lists.
//
//   codex_config::codex_url_host(" HTTPS://User@API.Example.com.:8443/v1");   // "api.example.com"
//   codex_config::codex_url_host_matches_any(url, kDomains);                 // host or sub-host
//
// Pure text functions: no URL is normalised, resolved or fetched, and nothing ever fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vevodaz::codex_config {

// The text after the first "://" when what precedes it is a scheme name (an ASCII letter, then
// letters, digits, "+", "-" or "."); otherwise the whole text.
std::string_view url_after_scheme(std::string_view url);
// The host of a URL read leniently: after trimming and url_after_scheme, the authority up to the
// first "/", "?" or "#", without user information, port or IPv6 brackets, trailing "." removed,
// ASCII-lower-cased. Possibly empty; never fails.
std::string codex_url_host(std::string_view url);
// Whether codex_url_host(url) is one of `domains` (leading "." ignored, ASCII case ignored) or a
// sub-host of one (ends with "." followed by it). An empty host matches nothing.
bool codex_url_host_matches_any(std::string_view url, std::span<const std::string_view> domains);

}  // namespace vevodaz::codex_config
