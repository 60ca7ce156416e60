/*
 * Folds a burst of calls into one delayed event: a call that finds no wait pending spawns a
 * detached coroutine, which sleeps on the timer, clears the flag and emits.
 */
#include "engine/proxy/usage/events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include "engine/core/log.h"

namespace vevodaz::proxy::usage {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::usage::usage_events");
  return instance;
}

}  // namespace

LogRecordedNotifier::LogRecordedNotifier(std::shared_ptr<AppHandle> app_handle, const forwarder::Timer& timer,
                                         boost::asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>()), executor_(std::move(executor)) {
  shared_->app_handle = std::move(app_handle);
  shared_->timer = &timer;
}

namespace {

// `S` is deduced, since a free function cannot name the private nested `Shared`.
template <typename S>
boost::asio::awaitable<void> announce_later(std::shared_ptr<S> shared) {
  try {
    co_await shared->timer->wait_until(shared->timer->now() + kUsageEventDelay);
  } catch (...) {
    shared->pending.store(false);
    co_return;  // cancelled with its executor: nothing to announce to
  }
  // Cleared before the emit, so a row written while the event goes out arms a new wait.
  shared->pending.store(false);
  if (auto sent = shared->app_handle->emit(kUsageLogRecordedEvent, boost::json::value()); !sent) {
    logger()->warn("发送 usage-log-recorded 事件失败: {}", sent.error());
  }
}

}  // namespace

void LogRecordedNotifier::notify_log_recorded() {
  if (!shared_->app_handle) return;
  // Test and set in one step: of two simultaneous callers, one spawns the wait.
  if (shared_->pending.exchange(true)) return;
  boost::asio::co_spawn(executor_, announce_later(shared_), boost::asio::detached);
}

}  // namespace vevodaz::proxy::usage
