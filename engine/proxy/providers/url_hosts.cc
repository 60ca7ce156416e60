/*
 * Decides by the parsed host, not by searching the text, whether a URL belongs to a provider. The
 * Mistral test wants one exact host, while the Moonshot test goes through the shared domain match,
 * which trims the text and accepts subdomains.
 */
#include "engine/proxy/providers/url_hosts.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/providers/hosts.h"

namespace vevodaz::proxy::providers {

bool is_mistral_api(std::string_view url) {
  auto parsed = formats::url::Url::parse(url);
  return parsed && parsed->host() && parsed->host()->text == kMistralApiHost;
}

bool url_host_is_or_under(std::string_view url, std::span<const std::string_view> domains) {
  auto parsed = formats::url::Url::parse(trim_unicode_whitespace(url));
  if (!parsed || !parsed->host() || parsed->host()->text.empty()) return false;
  const std::string host = lower_ascii(parsed->host()->text);
  return std::ranges::any_of(domains, [&](std::string_view domain) {
    // The size check keeps the index from wrapping below zero. For "badexample.com" and
    // "example.com" the index is 14 - 11 - 1 = 2, a "d" and not a dot, so there is no match.
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  });
}

bool is_moonshot_api(std::string_view url) {
  static constexpr std::array<std::string_view, 3> kHosts{kMoonshotCnApiHost, kMoonshotAiApiHost, kKimiApiHost};
  return url_host_is_or_under(url, kHosts);
}

}  // namespace vevodaz::proxy::providers
