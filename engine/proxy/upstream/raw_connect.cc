#include "engine/proxy/upstream/raw_connect.h"

#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/timer.h"

namespace vevodaz::proxy::hyper_client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kFamilyDelay = std::chrono::milliseconds(300);

// Tries `endpoints` in turn; throws the last error when none connects (the parallel group below
// tells success from failure by the exception).
asio::awaitable<std::optional<tcp::socket>> connect_in_turn(std::vector<tcp::endpoint> endpoints) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::optional<tcp::socket>(std::move(socket));
    last = ec;
  }
  throw boost::system::system_error(last);
}

// The second family: starts when `start` fires (300 ms after the first family began, or at once
// when the first family has failed), unless the race was decided before.
asio::awaitable<std::optional<tcp::socket>> connect_later(std::vector<tcp::endpoint> endpoints,
                                                          std::shared_ptr<asio::steady_timer> start) {
  co_await start->async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  co_return co_await connect_in_turn(std::move(endpoints));
}

asio::awaitable<std::optional<tcp::socket>> connect_first(std::vector<tcp::endpoint> endpoints,
                                                          std::shared_ptr<asio::steady_timer> start) {
  try {
    co_return co_await connect_in_turn(std::move(endpoints));
  } catch (...) {
    start->cancel();  // no reason to wait: the other family goes now
    throw;
  }
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code().message();
  } catch (const std::exception& err) {
    return err.what();
  }
}

// Resolves and connects: the addresses of the first address's family in turn, and those of the
// other family in turn from 300 ms on (or as soon as the first family has failed); the first
// connection wins and the other attempt is cancelled.
asio::awaitable<std::expected<tcp::socket, std::string>> connect_host(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto numeric = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(numeric, port);
  } else {
    tcp::resolver resolver(ex);
    // A lookup does not heed cancellation by itself: the cancellation cancels the resolver, so a
    // lookup that hangs never holds up the deadline that beat it.
    asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    if (rec) co_return std::unexpected(describe_error_chain("dns error", std::vector<std::string>{rec.message()}));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return std::unexpected(std::string("dns error: no addresses"));
  const bool v6_first = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first, second;
  for (const auto& ep : endpoints) (ep.address().is_v6() == v6_first ? first : second).push_back(ep);
  if (second.empty()) {
    try {
      auto socket = co_await connect_in_turn(std::move(first));
      co_return std::move(*socket);
    } catch (...) {
      co_return std::unexpected(describe_error_chain("tcp connect error", std::vector<std::string>{error_text(std::current_exception())}));
    }
  }
  auto start = std::make_shared<asio::steady_timer>(ex, kFamilyDelay);
  auto [order, e1, s1, e2, s2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, connect_first(std::move(first), start), asio::deferred),
          asio::co_spawn(ex, connect_later(std::move(second), start), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  if (!e1 && s1) co_return std::move(*s1);
  if (!e2 && s2) co_return std::move(*s2);
  co_return std::unexpected(describe_error_chain("tcp connect error", std::vector<std::string>{error_text(e1 ? e1 : e2)}));
}

asio::awaitable<void> connect_into(std::string host, std::uint16_t port, std::expected<tcp::socket, std::string>& out) {
  out = co_await connect_host(host, port);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, std::string>> connect_within(const std::string& host, std::uint16_t port,
                                                                        std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) co_return co_await connect_host(host, port);
  const forwarder::Timer& timer = forwarder::Timer::system();
  std::expected<tcp::socket, std::string> connected = std::unexpected(std::string());
  auto connect = connect_into(host, port, connected);
  if (co_await forwarder::run_until(timer, timer.now() + *timeout, std::move(connect))) co_return std::move(connected);
  co_return std::unexpected(std::string("connect timed out"));
}

}  // namespace vevodaz::proxy::hyper_client
