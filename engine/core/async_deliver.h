// Delivering an asynchronous result to a waiting coroutine from any thread.
//
//   auto done = async_detail::deliver(std::move(handler));   // in an async_initiate initiation
//   std::thread([done = std::move(done)]() mutable { done(ec, value); }).detach();
//
// Internal to the engine's waiting primitives (async_mutex.h, blocking.h).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace vevodaz::async_detail {

// Wraps a completion handler: keeps its executor's work counted until the handler has run there,
// and when called queues the handler with the given arguments, never running it inline. Called on
// a thread of the handler's own context (a curl callback, a lock released there), the handler is
// queued as a continuation: it runs on this thread once the current handler returns, instead of
// waking another thread of the pool and moving the waiting coroutine over to it. From any other
// thread it is an ordinary post. The handler waits, before it runs,
// until the delivering thread has let go of its copy of the executor: a strand's executor shares
// the strand's state, whose release touches the executor's context, and that context may be
// stopped and destroyed as soon as the handler has run. The wait is only ever for the few
// instructions between the post and the release. A posted handler that never runs (its context
// shut down) is destroyed with its arguments.
template <typename Handler>
auto deliver(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  auto work = boost::asio::make_work_guard(std::move(ex));
  return [handler = std::move(handler), work = std::move(work)](auto&&... args) mutable {
    auto released = std::make_shared<std::atomic<bool>>(false);
    {
      auto target = work.get_executor();
      boost::asio::defer(target, [handler = std::move(handler), work = std::move(work), released,
                                 ... values = std::forward<decltype(args)>(args)]() mutable {
        released->wait(false);
        work.reset();
        std::move(handler)(std::move(values)...);
      });
    }
    released->store(true);
    released->notify_one();
  };
}

}  // namespace vevodaz::async_detail
