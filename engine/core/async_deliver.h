// Delivering an asynchronous result to a waiting coroutine from any thread.
//
//   auto done = async_detail::deliver(std::move(handler));   // in an async_initiate initiation
//   std::thread([done = std::move(done)]() mutable { done(ec, value); }).detach();
//
// Internal to the engine's waiting primitives (async_mutex.h, blocking.h).
#pragma once

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace vevodaz::async_detail {

// Wraps a completion handler: keeps its executor's work counted until the handler has run there,
// and when called posts the handler with the given arguments. Nothing of the executor is touched
// on the delivering thread after the post (the counted work is released by the posted function
// itself), so the executor's context may be destroyed as soon as the handler has run. A posted
// handler that never runs (its context shut down) is destroyed with its arguments.
template <typename Handler>
auto deliver(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  auto work = boost::asio::make_work_guard(ex);
  return [handler = std::move(handler), ex, work = std::move(work)](auto&&... args) mutable {
    boost::asio::post(ex, [handler = std::move(handler), work = std::move(work),
                           ... values = std::forward<decltype(args)>(args)]() mutable {
      work.reset();
      std::move(handler)(std::move(values)...);
    });
  };
}

}  // namespace vevodaz::async_detail
