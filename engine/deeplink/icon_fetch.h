// Icon URLs of import links: only a plain https address of a public-looking domain is kept.
//
//   auto u = parse_icon_url(" https://CDN.Example.com:443 ");
//   u->href();                                    // "https://cdn.example.com/"
//   parse_icon_url("https://127.0.0.1/i.png");    // none: an address, not a domain
//
// Refused (none, never an error): more than 2048 bytes after trimming, another scheme, user
// information, an explicit port other than 443, an IPv4 or IPv6 host (in any of the number forms
// the URL standard reads, "0x7f.1" included), a dotless host, "localhost" and its sub-hosts.
#pragma once

#include <optional>
#include <string_view>

#include "engine/formats/url/url.h"

namespace vevodaz::deeplink {

std::optional<formats::url::Url> parse_icon_url(std::string_view value);

}  // namespace vevodaz::deeplink
