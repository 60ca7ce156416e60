// The self-loop guard of one attempt: the proxy never forwards a request to its own listener, so
// a provider configured with the proxy's own address (by mistake or through an import link)
// cannot make the proxy call itself until it runs out of connections.
//
//   ListenAddress listener{.host = "127.0.0.1", .port = 15721};
//   auto checked = co_await check_not_own_listener(upstream_url, listener, timer);
//   if (!checked) co_return std::unexpected(checked.error());   // ConfigError, nothing sent
//
// Only a URL on the listener's port is looked at, and only when the listener is bound to an IP
// address: an IP literal is compared directly, a loopback name ("localhost") as 127.0.0.1 and ::1,
// any other name through the system resolver. The lookup never blocks the runtime and is bounded
// by `kSelfLoopLookupTimeout` on the given timer; a lookup that fails or times out passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <boost/asio/awaitable.hpp>
#include "engine/proxy/error.h"

namespace vevodaz::proxy::forwarder {

class Timer;

inline constexpr std::chrono::seconds kSelfLoopLookupTimeout{3};
inline constexpr std::string_view kSelfLoopMessage =
    "Upstream URL points to Vevodaz's own proxy listener. Set the provider base URL to the real upstream service.";

// The proxy's listen address as the running server reports it (port 0: not listening).
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// The system resolver, as the guard asks it: the addresses of (host, port), or an error.
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(
      const std::string& host, std::uint16_t port) const;
  // The system resolver. Lives for the whole process.
  static const NameResolver& system();
};

// Passes, or ConfigError `kSelfLoopMessage` when `upstream_url` reaches the listener.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProxyError>> check_not_own_listener(
    std::string_view upstream_url, const ListenAddress& listener, const Timer& timer,
    const NameResolver& resolver = NameResolver::system());

}  // namespace vevodaz::proxy::forwarder
