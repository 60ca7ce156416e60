// What a markdown text already links, read far enough to place url citations as links without
// doubling them. For now this holds the url test the request translation shares with it.
//
//   has_http_url_scheme("HTTPS://example.com/a.png");   // true
//   has_http_url_scheme("ftp://example.com");           // false
//
// Pure functions over one text; nothing is kept.
#pragma once

#include <string_view>

namespace vevodaz::proxy::providers::markdown_link_context {

// True when `text` begins with "http://" or "https://", letters compared without regard to
// ASCII case. Nothing is trimmed: leading white space fails.
bool has_http_url_scheme(std::string_view text);

}  // namespace vevodaz::proxy::providers::markdown_link_context
