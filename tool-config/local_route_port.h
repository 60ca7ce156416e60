// The local route's listen configuration: before the mode controller starts the proxy for Claude
// Desktop, the proxy is moved to 127.0.0.1 at a port of the route's own, with request logging off.
//
//   auto settled = co_await settle_port(state);     // nothing when a server is already running
//
// The port: the stored one, except that the proxy's default 15721 and 0 become 16881; when that
// port cannot be bound on 127.0.0.1 now, 0 (the system picks one, which the proxy service saves
// once the server is bound).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_state.h"

namespace vevodaz::tool_config {

inline constexpr std::uint16_t kProxyDefaultPort = 15721;
inline constexpr std::uint16_t kLocalRoutePort = 16881;
inline constexpr const char* kLocalRouteAddress = "127.0.0.1";

// The port the route asks for when `stored` is configured: 16881 for 15721 and 0, else `stored`;
// 0 when that port cannot be bound on 127.0.0.1 now.
std::uint16_t choose_route_port(std::uint16_t stored);

// Moves the listen configuration as above unless a server is running; the display text of the
// first error (reading or saving the configuration, restarting a server).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> settle_port(const AppState& state);

}  // namespace vevodaz::tool_config
