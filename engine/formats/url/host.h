// Host parsing and serialisation as the URL standard defines them.
//
//   auto h = parse_host("EXAMPLE.com", /*is_opaque=*/false);  // Domain "example.com"
//   parse_host("0x7f.1", false)->text;                        // "127.0.0.1" (IPv4)
//   parse_host("[::FFFF:1.2.3.4]", false)->text;              // "[::ffff:102:304]"
//   parse_host("Ex%41mple", true)->text;                      // "Ex%41mple" (opaque: as written)
//
// A special URL's host (http, https, ws, wss, ftp, file) is percent-decoded, read as UTF-8 and
// mapped through UTS #46 (ICU; non-transitional, bidi and joiner checks, no STD3 rules, no DNS
// length checks), then refused when it holds a forbidden domain code point; when its last label
// is a number in any of the standard's forms (decimal, 0x hex, 0-prefixed octal) the whole host
// must be an IPv4 address. Other schemes keep an opaque host: forbidden host code points are
// refused and the rest is kept with control and non-ASCII bytes escaped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/formats/url/url_error.h"

namespace vevodaz::formats::url {

struct Host {
  enum class Kind : std::uint8_t { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };
  Kind kind = Kind::kEmpty;
  // The serialisation: the ASCII domain, dotted IPv4, bracketed compressed IPv6, the opaque text.
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  friend bool operator==(const Host&, const Host&) = default;
};

// Parses `input` (the text between the authority's "@" and port) as a host; `is_opaque` is set
// for URLs whose scheme is not special. The empty input gives an empty host (callers that need a
// host refuse it first).
[[nodiscard]] std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque);

// The standard's IPv6 serialisation, without brackets: lower-case hex, the first longest run of
// two or more zero pieces written "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace vevodaz::formats::url
