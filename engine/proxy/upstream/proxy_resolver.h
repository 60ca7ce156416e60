// Which proxy an outgoing request takes: the proxy environment read once per client, the platform's
// entries after it, NO_PROXY and the platform's exceptions, loopback targets always direct, and the
// check that no setting leads back into our own listener.
//
//   ProxySettings settings = ProxySettings::read(environment_now(), platform_source->current());
//   if (settings.points_at_listener(proxy_port())) ... use none at all ...
//   std::string proxy = settings.proxy_for(url);        // "" for direct, else "http://host:port"
//
// Pure: nothing here reads the process environment except `environment_now`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform_proxy.h"

namespace vevodaz::proxy::http_client {

// The proxy variables as set, by name (unset variables are absent).
using ProxyEnvironment = std::map<std::string, std::string, std::less<>>;

// HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY, no_proxy from
// the process environment.
ProxyEnvironment environment_now();

// A proxy setting's value read as a URL: as written, or with "http://" in front when it does not
// parse; none when neither parses, the URL has no host, or its scheme is not http, https, socks5 or
// socks5h.
std::optional<std::string> normalize_proxy_value(std::string_view value);

// Whether `host` (a URL's host text, brackets allowed) is excluded by a NO_PROXY-style list:
// "*" excludes all; an IP address or CIDR range excludes matching addresses; a name excludes itself
// and its subdomains (a leading "." or "*." is ignored). Case-insensitive.
bool host_excluded(std::string_view host, const std::vector<std::string>& exceptions);

struct ProxySettings {
  // From the environment, first set variable in the order above, normalised.
  std::optional<std::string> env_http;   // HTTP_PROXY, http_proxy
  std::optional<std::string> env_https;  // HTTPS_PROXY, https_proxy
  std::optional<std::string> env_all;    // ALL_PROXY, all_proxy
  std::vector<std::string> env_no_proxy;
  // The six proxy variables' values as set (trimmed, not blank), in the order above: the listener
  // check looks at every one, not only the one that decides.
  std::vector<std::string> env_raw;
  std::optional<platform::PlatformProxyEntries> platform;

  static ProxySettings read(const ProxyEnvironment& env, std::optional<platform::PlatformProxyEntries> platform);

  // Whether any variable or platform entry (as written, in the variables' order) names a loopback
  // host with the explicit port `listener_port`.
  bool points_at_listener(std::uint16_t listener_port) const;

  // The proxy URL for `url`, "" for a direct connection. Loopback targets are direct. The
  // environment decides when it names a proxy for the URL's scheme (or ALL_PROXY); otherwise the
  // platform's entry for the scheme, under the platform's exceptions.
  std::string proxy_for(std::string_view url) const;

  // A text naming the effective setting, equal for equal settings.
  std::string key() const;
};

}  // namespace vevodaz::proxy::http_client
