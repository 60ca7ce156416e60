// Why a text is not a URL. The description is what error messages embed.
#pragma once

#include <cstdint>
#include <string_view>

namespace vevodaz::formats::url {

enum class UrlError : std::uint8_t {
  kRelativeWithoutBase,     // no scheme (or not followed by ":")
  kEmptyHost,               // a special URL whose host is empty
  kInvalidPort,             // not digits, or above 65535
  kInvalidIpv4,             // a host ending in a number that is no IPv4 address
  kInvalidIpv6,             // a bracketed host that is no IPv6 address
  kInvalidDomainCharacter,  // a forbidden code point in a host
  kIdna,                    // a domain that UTS #46 refuses (bad labels, bidi or joiner rules)
};

// "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name".
std::string_view describe(UrlError error);

}  // namespace vevodaz::formats::url
