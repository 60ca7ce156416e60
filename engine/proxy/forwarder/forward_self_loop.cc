#include "engine/proxy/forwarder/forward_self_loop.h"

#include <optional>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/upstream_guard.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

ProxyError self_loop_error() { return ProxyError::config(std::string(kSelfLoopMessage)); }

// The addresses `host` resolves to on `port`; empty when the lookup fails or the timer wins.
asio::awaitable<std::vector<asio::ip::address>> resolve_bounded(const NameResolver& resolver, const std::string& host,
                                                                std::uint16_t port, const Timer& timer) {
  const auto deadline = timer.now() + kSelfLoopLookupTimeout;
  auto raced = co_await (resolver.resolve(host, port) || timer.wait_until(deadline));
  if (raced.index() != 0) co_return std::vector<asio::ip::address>{};
  auto& resolved = std::get<0>(raced);
  if (!resolved) co_return std::vector<asio::ip::address>{};
  co_return std::move(*resolved);
}

}  // namespace

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> NameResolver::resolve(
    const std::string& host, std::uint16_t port) const {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [error, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(error.message());
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

const NameResolver& NameResolver::system() {
  static const NameResolver instance;
  return instance;
}

asio::awaitable<std::expected<void, ProxyError>> check_not_own_listener(std::string_view upstream_url,
                                                                       const ListenAddress& listener,
                                                                       const Timer& timer,
                                                                       const NameResolver& resolver) {
  if (listener.port == 0) co_return std::expected<void, ProxyError>{};
  auto parsed = boost::urls::parse_uri(upstream_url);
  if (!parsed) co_return std::expected<void, ProxyError>{};
  const auto& url = *parsed;
  std::optional<std::uint16_t> port;
  if (url.has_port() && !url.port().empty()) {
    port = url.port_number();
  } else {
    port = default_port(url.scheme());
  }
  if (!port || *port != listener.port) co_return std::expected<void, ProxyError>{};

  std::string_view listen_host = listener.host;
  if (listen_host.starts_with('[')) listen_host.remove_prefix(1);
  if (listen_host.ends_with(']')) listen_host.remove_suffix(1);
  boost::system::error_code parse_error;
  const auto listen_ip = asio::ip::make_address(std::string(listen_host), parse_error);
  if (parse_error) co_return std::expected<void, ProxyError>{};

  std::vector<asio::ip::address> candidates;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      candidates.push_back(asio::ip::address_v4(url.host_ipv4_address().to_uint()));
      break;
    case boost::urls::host_type::ipv6: {
      const auto bytes = url.host_ipv6_address().to_bytes();
      asio::ip::address_v6::bytes_type b;
      std::copy(bytes.begin(), bytes.end(), b.begin());
      candidates.push_back(asio::ip::address_v6(b));
      break;
    }
    case boost::urls::host_type::name:
      if (http_client::is_loopback_url(upstream_url)) {
        candidates.push_back(asio::ip::make_address("127.0.0.1"));
        candidates.push_back(asio::ip::make_address("::1"));
      } else {
        std::string host = url.encoded_host().decode();
        candidates = co_await resolve_bounded(resolver, host, *port, timer);
      }
      break;
    default:
      co_return std::expected<void, ProxyError>{};
  }
  for (const auto& candidate : candidates) {
    if (upstream_guard::is_listener_address(candidate, listen_ip)) co_return std::unexpected(self_loop_error());
  }
  co_return std::expected<void, ProxyError>{};
}

}  // namespace vevodaz::proxy::forwarder
