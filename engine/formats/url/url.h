// Url: an absolute URL parsed by the URL standard's rules (the "basic URL parser" without a base
// URL), its serialisation and its origin.
//
//   auto u = Url::parse("  HTTPS://API.Example.com:443/v1/../models?q=a b#x ");
//   u->scheme();        // "https"
//   u->host_text();     // "api.example.com"
//   u->port();          // nullopt: the scheme's default port is dropped
//   u->path();          // "/models"
//   u->href();          // "https://api.example.com/models?q=a%20b#x"
//   same_origin(*u, *Url::parse("https://api.example.com"));   // true
//
// This differs from RFC 3986 readers (Boost.URL) on purpose: leading and trailing C0 controls and
// spaces are trimmed and tabs and line breaks removed; raw spaces, non-ASCII text and bad escapes
// such as "%zz" are kept (escaped where the standard escapes them); "http:example.com" has the
// host example.com; "http://" (no host) and port 99999 are refused; scheme and domain are
// lower-cased, "\" counts as "/" in special URLs, "." and ".." segments are resolved, and a
// host such as "0x7f.1" or "2130706433" is read as an IPv4 address.
//
// Every URL parsed here is absolute: without a base URL a text with no scheme is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/url/host.h"
#include "engine/formats/url/url_error.h"

namespace vevodaz::formats::url {

class Url {
 public:
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);

  // Lower-case scheme without ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // None for a URL without an authority ("mailto:x", "vevodaz:import").
  const std::optional<Host>& host() const { return host_; }
  // The host's serialisation, "" when there is none.
  std::string host_text() const { return host_ ? host_->text : std::string(); }
  // The port written in the URL; none when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port (none for schemes without one).
  std::optional<std::uint16_t> port_or_default() const;
  // Whether the path is opaque (a scheme not followed by "/", as in "mailto:x").
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The serialised path: "/" + segments joined by "/", or the opaque path.
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialisation.
  std::string href() const;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The standard's origin: a tuple (scheme, host, port) for http, https, ws, wss and ftp URLs
// (the port defaulted), the origin of the inner URL for a "blob:" URL holding an http(s) URL,
// otherwise opaque.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};
Origin origin_of(const Url& url);
// Tuple origins equal when scheme, host and port do; an opaque origin equals nothing.
bool same_origin(const Origin& a, const Origin& b);
inline bool same_origin(const Url& a, const Url& b) { return same_origin(origin_of(a), origin_of(b)); }

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vevodaz::formats::url
