/*
 * Keeps the waiter queue behind the lock and the event, and decides who proceeds next. Both share
 * one pattern: queue and flag change under the core's `mutex`, while completions are moved out
 * first and called after it is dropped, so no completion runs inside that critical section. A
 * release with waiters present leaves `busy` true and passes ownership along, so a newcomer cannot
 * slip in between.
 */
#include "engine/core/async_mutex.h"

#include <future>

#include <boost/asio/use_awaitable.hpp>

namespace vevodaz {
namespace async_detail {

std::uint64_t WaitCore::enter_or_queue(Completion& completion) {
  std::lock_guard lock(mutex);
  if (is_event) {
    if (!busy) return 0;  // already set
  } else if (!busy) {
    busy = true;  // the mutex is taken by the caller
    return 0;
  }
  // Ids start at 1, which leaves 0 free to mean "entered at once". Only this path moves
  // `completion` away; after a 0 the caller still has it to call.
  const std::uint64_t id = ++next_id;
  waiters.push_back(Waiter{id, std::move(completion)});
  return id;
}

void WaitCore::cancel(std::uint64_t id) {
  Completion found;
  {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        found = std::move(it->completion);
        waiters.erase(it);
        break;
      }
    }
  }
  // Whoever removes the waiter under the mutex completes it, so a cancel racing with a release
  // finds nothing and does nothing.
  if (found) found(false);
}

}  // namespace async_detail

void AsyncMutexGuard::Core::release() {
  async_detail::Completion next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      busy = false;
      return;
    }
    next = std::move(waiters.front().completion);
    waiters.pop_front();
    // The lock stays held: ownership passes to `next`.
  }
  next(true);
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  // Clearing `core_` first makes a second unlock a no-op, and the local pointer keeps the core
  // alive through the release.
  if (auto core = std::exchange(core_, nullptr)) core->release();
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<AsyncMutexGuard::Core>()) {}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() { co_return co_await async_lock(boost::asio::use_awaitable); }

AsyncMutexGuard AsyncMutex::lock_blocking() {
  std::promise<AsyncMutexGuard> promise;
  auto future = promise.get_future();
  async_lock([&promise](boost::system::error_code, AsyncMutexGuard guard) { promise.set_value(std::move(guard)); });
  return future.get();
}

AsyncMutexGuard AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->busy) return AsyncMutexGuard();
  core_->busy = true;
  return AsyncMutexGuard(core_);
}

AsyncEvent::AsyncEvent() : core_(std::make_shared<async_detail::WaitCore>()) {
  core_->is_event = true;
  core_->busy = true;  // unset
}

void AsyncEvent::set() {
  std::deque<async_detail::WaitCore::Waiter> woken;
  {
    std::lock_guard lock(core_->mutex);
    core_->busy = false;
    woken.swap(core_->waiters);
  }
  for (auto& w : woken) w.completion(true);
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(core_->mutex);
  return !core_->busy;
}

boost::asio::awaitable<void> AsyncEvent::wait() { co_await async_wait(boost::asio::use_awaitable); }

}  // namespace vevodaz
