// IoRunner: an io_context served by its own threads, for tests of asynchronous code.
//
//   vevodaz::testing::IoRunner io(2);                          // two threads
//   auto info = io.run(server.start());                        // waits for the coroutine's result
//   io.spawn(background());                                    // runs detached
//
// `run` blocks the test thread (never an io thread) until the awaitable completes and returns its
// value; an exception inside it is rethrown in the test. The destructor stops the context and
// joins the threads.
#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vevodaz::testing {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if constexpr (std::is_void_v<T>) {
      future.get();
    } else {
      return future.get();
    }
  }

  template <typename T>
  void spawn(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vevodaz::testing
