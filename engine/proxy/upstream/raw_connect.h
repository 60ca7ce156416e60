// How the raw client reaches an upstream host: its name resolved (a numeric address as it is), the
// addresses of the first address's family tried in turn and those of the other family from 300 ms
// on (or as soon as the first family has failed); the first connection wins.
//
//   auto socket = co_await connect_within("api.example.com", 443, std::chrono::seconds(10));
//   if (!socket) ...  // "dns error: ...", "tcp connect error: ..." or "connect timed out"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vevodaz::proxy::hyper_client {

// Connects within `timeout` (none: no limit of its own).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_within(
    const std::string& host, std::uint16_t port, std::optional<std::chrono::milliseconds> timeout);

}  // namespace vevodaz::proxy::hyper_client
