// The upstream guard: whether an address an upstream URL leads to is the proxy's own listener, so
// a provider configured with the proxy's own address cannot make the proxy call itself in a loop.
//
//   if (upstream_guard::is_listener_address(resolved, listener)) return refuse(...);
//
// Ports are not part of this check; the caller compares them.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace vevodaz::proxy::upstream_guard {

// True when `candidate` reaches `listener`: the same address (an IPv4-mapped IPv6 address counts
// as its IPv4 form); for a wildcard listener (0.0.0.0 or ::) also the wildcard itself, the
// loopback range and any address local to this machine; and the IPv4 wildcard for a 127.x
// listener, the IPv6 wildcard for a ::1 listener. An IPv4 candidate never reaches an IPv6
// listener other than ::, nor the reverse.
bool is_listener_address(const boost::asio::ip::address& candidate, const boost::asio::ip::address& listener);

// Whether a UDP socket can be bound to `address` with port 0 (the socket is closed at once).
bool is_local_address(const boost::asio::ip::address& address);

}  // namespace vevodaz::proxy::upstream_guard
