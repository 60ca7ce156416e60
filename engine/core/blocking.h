// The blocking pool: where async code runs work that may block a thread (database calls, file
// reads), so the io threads never wait on a disk or a lock.
//
//   auto read = [db] { return db->get_global_proxy_config(); };   // named: see below
//   Result<GlobalProxyConfig> cfg = co_await run_blocking(read);
//
// `run_blocking` runs the function on the process-wide pool and resumes the awaiting coroutine on
// its own executor with the result. The function must not throw. The pool's threads are created
// on first use and live until the process ends.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/async_deliver.h"
#include "engine/core/work_counters.h"

namespace vevodaz {

boost::asio::thread_pool& blocking_pool();

// Deliberately not a coroutine. g++ 12 builds a by-value argument that is a temporary of a class
// type with implicit copy and move (a lambda, an aggregate holding a string) by copying its bytes
// when that temporary lives in the frame of a coroutine whose co_await expression creates it, so a
// string inside it later frees memory it does not own. Callers therefore build their lambdas in a
// plain function (or name them first) and never write `co_await f(Aggregate{...})` with such a
// temporary; the same care applies to every coroutine taking class types by value.
//
// The result is handed back through `deliver`: the pool thread touches nothing of the awaiting
// coroutine's executor once it has posted the result, so that executor's context may end as soon
// as the coroutine has resumed.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Signature = std::conditional_t<std::is_void_v<R>, void(), void(R)>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [](auto handler, F f) {
        work_counters::count_blocking_trip();
        boost::asio::post(blocking_pool(),
                          [done = async_detail::deliver(std::move(handler)), f = std::move(f)]() mutable {
                            if constexpr (std::is_void_v<R>) {
                              f();
                              done();
                            } else {
                              done(f());
                            }
                          });
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace vevodaz
