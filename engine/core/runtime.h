// The engine's shared async runtime: a few io threads running one io_context, with the blocking
// pool of blocking.h beside them. It is made on first use and lives until the process ends.
//
//   auto rt = runtime::shared();                         // error text when a thread cannot start
//   auto r = (*rt)->block_on(make_body(args));           // from a plain thread: body's value or error
//
//   auto fresh = runtime::on_fresh_thread([&] { return step(); });   // a plain thread, joined
//
//   auto work = [db] { return db->load(); };             // named: see blocking.h on g++ 12
//   Result<Row> row = co_await runtime::off_runtime(work);   // on the pool, awaited
//
// Synchronous code that must wait for async work and may itself be running on one of the io
// threads crosses over on a fresh thread (`on_fresh_thread`) which then blocks in `block_on`:
// `block_on` refuses to wait on one of the runtime's own threads, because that thread might be the
// one the body needs.
//
// Nothing here crashes the process when the system refuses a thread: creating the runtime,
// starting a fresh thread and running work all report that as an error value, and an exception
// escaping a body or a piece of work is caught, reported, and leaves every thread of the runtime
// running.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/core/blocking.h"
#include "engine/core/error.h"

namespace vevodaz::runtime {

// Starts a thread running `body`. Throws std::system_error when the system refuses, exactly as
// constructing a std::thread does; the default does just that. Tests pass one that refuses.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
const ThreadStarter& default_thread_starter();

// The text of a body or a piece of work that ended by an exception: "task panicked: " followed
// by the exception's message ("unknown exception" for one that is not a std::exception).
std::string panic_text(std::exception_ptr error);

class Runtime {
 public:
  // A runtime with `io_threads` io threads (at least one is made) and the process's blocking pool.
  // Fails with the system's text when a thread cannot be started; the io threads already started
  // are stopped and joined first, so a failed creation leaves nothing running.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(
      unsigned io_threads, const ThreadStarter& start = default_thread_starter());
  // Stops the io threads and joins them; work still queued is dropped. The shared runtime is
  // never destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  // Whether the calling thread is one of this runtime's io threads.
  bool is_own_thread() const;

  // Runs the coroutine on the io threads and blocks the calling thread until it returns. The
  // error is a text: "task panicked: ..." when the body ended by an exception, or the refusal of a
  // call made on one of the runtime's own io threads (nothing is run then).
  template <typename T>
  std::expected<T, std::string> block_on(boost::asio::awaitable<T> body) {
    std::optional<T> out;
    auto done = block_on_void(store_into(std::move(body), out));
    if (!done) return std::unexpected(std::move(done).error());
    return std::move(*out);
  }
  std::expected<void, std::string> block_on(boost::asio::awaitable<void> body) {
    return block_on_void(std::move(body));
  }

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);

  template <typename T>
  static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
  }
  std::expected<void, std::string> block_on_void(boost::asio::awaitable<void> body);

  std::unique_ptr<Impl> impl_;
};

// The shared runtime, created on first use with a few io threads. A creation that fails is
// reported and tried again on the next call. The pointer stays valid until the process ends.
std::expected<Runtime*, std::string> shared();

// Why `on_fresh_thread` has no value.
struct ThreadFailure {
  // False: the thread could not be started and nothing ran. True: the function ended by an
  // exception (`detail` is its panic_text).
  bool started = false;
  std::string detail;
};

// Runs `fn` on a fresh plain thread and joins it: for synchronous code that must block on the
// runtime while it may itself be running on one of the runtime's threads. `fn`'s references stay
// valid because the caller waits for the thread.
template <typename F>
std::expected<std::invoke_result_t<F&>, ThreadFailure> on_fresh_thread(F fn,
                                                                      const ThreadStarter& start = default_thread_starter()) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "on_fresh_thread needs a function returning a value");
  std::optional<R> out;
  std::exception_ptr thrown;
  std::thread worker;
  try {
    worker = start([&] {
      try {
        out.emplace(fn());
      } catch (...) {
        thrown = std::current_exception();
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(ThreadFailure{false, e.what()});
  } catch (...) {
    return std::unexpected(ThreadFailure{false, "unknown exception"});
  }
  if (worker.joinable()) worker.join();
  if (thrown) return std::unexpected(ThreadFailure{true, panic_text(thrown)});
  if (!out) return std::unexpected(ThreadFailure{false, "the thread did not run"});
  return std::move(*out);
}

// "后台线程异常退出: " followed by the join error's text.
AppError background_failure(std::string_view join_error);

namespace detail {
// The awaitable that runs `work` on the blocking pool; an exception becomes background_failure.
// A plain function, not a coroutine (see blocking.h).
template <typename F>
auto guarded_on_pool(F work) {
  using R = std::invoke_result_t<F&>;
  auto guarded = [work = std::move(work)]() mutable -> R {
    try {
      return work();
    } catch (...) {
      return std::unexpected(background_failure(panic_text(std::current_exception())));
    }
  };
  return run_blocking(std::move(guarded));
}
}  // namespace detail

// Runs blocking `work` (returning a Result) on the shared runtime's blocking pool and waits for it
// without blocking the awaiting coroutine's thread; the coroutine resumes on its own executor.
// Makes sure the shared runtime exists first. The work's own result comes back unchanged; when
// the work cannot complete (the runtime or the pool cannot start, or the work ended by an
// exception) the result is background_failure with the reason. Pass `work` as a named value, not
// a temporary built in the co_await expression.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_runtime(F work) {
  auto rt = shared();
  if (!rt) co_return std::unexpected(background_failure(rt.error()));
  std::exception_ptr failed;
  try {
    auto op = detail::guarded_on_pool(std::move(work));
    co_return co_await std::move(op);
  } catch (...) {
    failed = std::current_exception();
  }
  co_return std::unexpected(background_failure(panic_text(failed)));
}

}  // namespace vevodaz::runtime
