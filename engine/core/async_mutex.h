// AsyncMutex and AsyncEvent: waiting primitives for coroutines on Asio executors.
//
//   AsyncMutex mutex;                                    // a handle; copies share one lock
//   AsyncMutexGuard guard = co_await mutex.lock();       // suspends, never blocks the thread
//   co_await do_work();                                  // the guard may be held across awaits,
//   worker(std::move(guard));                            // moved to another task, dropped anywhere
//
//   AsyncMutexGuard g = mutex.lock_blocking();           // from a plain thread (never an io thread)
//
//   AsyncEvent done;                                     // one-shot; set() wakes every waiter
//   co_await done.wait();                                // returns at once once set
//
// Waiters are served in arrival order. A waiting coroutine that is cancelled (its cancellation
// slot emits) leaves the queue and never takes the lock; the cancellation surfaces as
// `operation_aborted`, which unwinds the coroutine the way any Asio operation under
// `use_awaitable` does. A waiter keeps its executor's work counted, so an io_context does not run
// dry while a task waits here. Completions are posted to the waiter's own executor: releasing a
// lock never runs the next holder inline. The lock handed to a waiter travels inside its posted
// completion, so a completion that is destroyed unrun (its executor shut down) releases it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "engine/core/async_deliver.h"

namespace vevodaz {

class AsyncMutex;

// Proof of holding an AsyncMutex. Owns a handle to the mutex, so it stays valid however long it
// is kept; releases the lock when destroyed or `unlock`ed. Move-only; a default-constructed guard
// holds nothing.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const { return core_ != nullptr; }
  void unlock();

 private:
  friend class AsyncMutex;
  friend class AsyncEvent;
  struct Core;
  explicit AsyncMutexGuard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

namespace async_detail {

// What a queued waiter is completed with: `true` to proceed, `false` when cancelled.
using Completion = std::move_only_function<void(bool proceed)>;

// The shared waiter queue of a mutex or an event. `busy` is the mutex's held flag or the event's
// unset flag; both are guarded by `mutex`.
struct WaitCore : std::enable_shared_from_this<WaitCore> {
  struct Waiter {
    std::uint64_t id;
    Completion completion;
  };
  std::mutex mutex;
  bool busy = false;
  bool is_event = false;
  std::uint64_t next_id = 0;
  std::deque<Waiter> waiters;  // guarded by mutex

  // Enters at once (returns 0) when allowed, else queues `completion` and returns its id.
  std::uint64_t enter_or_queue(Completion& completion);
  // Completes the waiter `id` with `false` when it is still queued.
  void cancel(std::uint64_t id);
};

}  // namespace async_detail

struct AsyncMutexGuard::Core : async_detail::WaitCore {
  // Hands the lock to the next waiter or frees it.
  void release();
};

class AsyncMutex {
 public:
  AsyncMutex();

  // Completes with (success, guard) once the caller holds the lock, or with
  // (operation_aborted, empty guard) when cancelled first.
  template <typename Token>
  auto async_lock(Token&& token) {
    using Signature = void(boost::system::error_code, AsyncMutexGuard);
    return boost::asio::async_initiate<Token, Signature>(
        [core = core_](auto handler) {
          // The slot belongs to the waiting operation, not to the handler object: read it first.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          async_detail::Completion completion =
              [core, completion = async_detail::deliver(std::move(handler))](bool proceed) mutable {
                AsyncMutexGuard guard = proceed ? AsyncMutexGuard(core) : AsyncMutexGuard();
                completion(proceed ? boost::system::error_code() : boost::asio::error::operation_aborted,
                           std::move(guard));
              };
          const std::uint64_t id = core->enter_or_queue(completion);
          if (id == 0) {
            completion(true);
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<async_detail::WaitCore>(core), id](boost::asio::cancellation_type t) {
              if (t == boost::asio::cancellation_type::none) return;
              if (auto c = weak.lock()) c->cancel(id);
            });
          }
        },
        token);
  }

  // Waits for the lock in a coroutine.
  boost::asio::awaitable<AsyncMutexGuard> lock();
  // Waits for the lock by blocking the calling thread. Never call it from a thread that the
  // current holder needs in order to finish.
  AsyncMutexGuard lock_blocking();
  // The lock when it is free right now, else an empty guard.
  AsyncMutexGuard try_lock();

 private:
  std::shared_ptr<AsyncMutexGuard::Core> core_;
};

// A one-shot event: unset until `set`, then set for good. Waiting completes once it is set.
class AsyncEvent {
 public:
  AsyncEvent();
  void set();
  bool is_set() const;

  // Completes with success once the event is set, or with operation_aborted when cancelled first.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          async_detail::Completion completion =
              [completion = async_detail::deliver(std::move(handler))](
                  bool proceed) mutable {
                completion(proceed ? boost::system::error_code() : boost::asio::error::operation_aborted);
              };
          const std::uint64_t id = core->enter_or_queue(completion);
          if (id == 0) {
            completion(true);
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<async_detail::WaitCore>(core), id](boost::asio::cancellation_type t) {
              if (t == boost::asio::cancellation_type::none) return;
              if (auto c = weak.lock()) c->cancel(id);
            });
          }
        },
        token);
  }
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<async_detail::WaitCore> core_;
};

}  // namespace vevodaz
