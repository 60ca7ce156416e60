#include "engine/proxy/forwarder/timer.h"

#include <boost/asio/steady_timer.hpp>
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

}  // namespace

const Timer& Timer::system() {
  static const SystemTimer instance;
  return instance;
}

}  // namespace vevodaz::proxy::forwarder
