// The local proxy's own listening port, as the outgoing HTTP clients need to know it: a proxy
// setting or upstream that points back at this listener must not be followed into a loop.
//
//   http_client::set_proxy_port(bound_port);        // by the server after every bind
//   std::uint16_t own = http_client::proxy_port();  // 15721 until the first bind
//
// One process-wide value; a stop never clears it, so after the proxy stops its last port is still
// treated as its own.
#pragma once

#include <cstdint>

namespace vevodaz::proxy::http_client {

// The local proxy's default listen port, what `proxy_port` answers before any bind.
inline constexpr std::uint16_t kDefaultProxyPort = 15721;

// Records the bound port. The first call logs "[GlobalProxy] Initialized Vevodaz proxy port to {}",
// later ones "[GlobalProxy] Updated Vevodaz proxy port to {}" (debug, target "proxy::http_client").
// Thread-safe; never fails.
void set_proxy_port(std::uint16_t port);

// The last recorded port, or 15721 when none was recorded yet. Thread-safe.
std::uint16_t proxy_port();

}  // namespace vevodaz::proxy::http_client
