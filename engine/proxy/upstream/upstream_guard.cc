/*
 * Decides whether connecting to one address would arrive at a listener bound to another. Both
 * addresses are first reduced to IPv4 where they are mapped, then compared by family, with
 * wildcards widening the match. When the listener is a wildcard, is_local_address settles the
 * remaining cases by asking the system to bind a socket.
 */
#include "engine/proxy/upstream/upstream_guard.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vevodaz::proxy::upstream_guard {
namespace {

namespace ip = boost::asio::ip;

ip::address unmap(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool is_127(const ip::address_v4& a) { return (a.to_uint() >> 24) == 127; }

}  // namespace

bool is_local_address(const ip::address& address) {
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(address.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (ec) return false;
  // Port 0 lets the system pick a free port, so a port already in use does not make a local
  // address look foreign.
  socket.bind(ip::udp::endpoint(address, 0), ec);
  socket.close();
  return !ec;
}

bool is_listener_address(const ip::address& candidate_in, const ip::address& listener_in) {
  const ip::address candidate = unmap(candidate_in);
  const ip::address listener = unmap(listener_in);
  if (candidate.is_v4() && listener.is_v4()) {
    const auto c = candidate.to_v4();
    const auto l = listener.to_v4();
    if (c == l) return true;
    if (l.is_unspecified()) return c.is_unspecified() || is_127(c) || is_local_address(candidate);
    return c.is_unspecified() && is_127(l);
  }
  if (candidate.is_v4() && listener.is_v6()) {
    if (!listener.to_v6().is_unspecified()) return false;
    const auto c = candidate.to_v4();
    return c.is_unspecified() || is_127(c) || is_local_address(candidate);
  }
  // Past this point both are IPv6, which the to_v6 calls need, as they throw on an IPv4 address.
  if (candidate.is_v6() && listener.is_v4()) return false;
  const auto c = candidate.to_v6();
  const auto l = listener.to_v6();
  if (c == l) return true;
  if (l.is_unspecified()) return c.is_unspecified() || c.is_loopback() || is_local_address(candidate);
  return c.is_unspecified() && l.is_loopback();
}

}  // namespace vevodaz::proxy::upstream_guard
