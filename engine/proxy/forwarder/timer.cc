#include "engine/proxy/forwarder/timer.h"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vevodaz::proxy::forwarder {
namespace {

class SystemTimer final : public Timer {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> wait_until(TimePoint deadline) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline);
    // Cancellation throws operation_aborted: a cancelled wait never reads as the deadline.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

// The deadline side of `run_until`: the wait, then what ends the operation.
boost::asio::awaitable<void> expire(const Timer& timer, Timer::TimePoint deadline, std::function<void()> on_expiry) {
  co_await timer.wait_until(deadline);
  if (on_expiry) on_expiry();
}

boost::asio::awaitable<bool> race(const Timer& timer, Timer::TimePoint deadline, boost::asio::awaitable<void> op,
                                  std::function<void()> on_expiry) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named operands: g++ 12 mishandles temporaries built inside a co_await expression.
  auto expiry = expire(timer, deadline, std::move(on_expiry));
  auto raced = co_await (std::move(op) || std::move(expiry));
  co_return raced.index() == 0;
}

}  // namespace

boost::asio::awaitable<bool> run_until(const Timer& timer, Timer::TimePoint deadline, boost::asio::awaitable<void> op,
                                       std::function<void()> on_expiry) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto raced = race(timer, deadline, std::move(op), std::move(on_expiry));
  co_return co_await boost::asio::co_spawn(strand, std::move(raced), boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> run_until(const Timer& timer, Timer::TimePoint deadline, boost::asio::awaitable<void> op) {
  std::function<void()> nothing;
  co_return co_await run_until(timer, deadline, std::move(op), std::move(nothing));
}

const Timer& Timer::system() {
  static const SystemTimer instance;
  return instance;
}

}  // namespace vevodaz::proxy::forwarder
