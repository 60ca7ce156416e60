// The task that serves one client connection of the local proxy (HTTP/1.0 and HTTP/1.1, no TLS,
// no upgrades). Internal to the server.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/proxy/server/router.h"

namespace vevodaz::proxy {

class TrimActivity;

// The head limit: heads above 8 KiB are accepted (tools send long header sets); a longer head is
// answered 431 and the connection closed.
inline constexpr std::uint32_t kRequestHeadLimit = 256 * 1024;

// Peeks the first bytes for the header-name casings, then serves requests until the client closes
// or the connection fails. Requests pass the router's guard before their body is read; a body
// over the limit is refused from its Content-Length without reading it; "100 Continue" goes out
// only once the request is admitted. A handler runs while the connection is watched: a client
// that closes its side cancels it. Each request's start and end are noted on `activity` (when
// given). Between requests the connection keeps a small read buffer, whatever the last one needed.
// Never throws.
boost::asio::awaitable<void> handle_client_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<const Router> router,
                                                      std::shared_ptr<TrimActivity> activity = nullptr);

}  // namespace vevodaz::proxy
