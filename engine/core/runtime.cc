#include "engine/core/runtime.h"

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace vevodaz::runtime {

namespace {

// The runtime whose io thread this is; null on every other thread.
thread_local const void* tl_own_runtime = nullptr;

constexpr std::string_view kOwnThreadRefusal = "不能在异步运行时自己的线程上阻塞等待";

}  // namespace

const ThreadStarter& default_thread_starter() {
  static const ThreadStarter start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  return start;
}

std::string panic_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
  }
  return "task panicked: unknown exception";
}

AppError background_failure(std::string_view join_error) {
  return AppError::message(fmt::format("后台线程异常退出: {}", join_error));
}

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  void stop_and_join() {
    work.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { impl_->stop_and_join(); }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned io_threads, const ThreadStarter& start) {
  // The pool first: a pool that cannot start its threads means no runtime at all.
  try {
    (void)blocking_pool();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("无法启动阻塞线程池: {}", e.what()));
  }
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  const unsigned count = std::max(1U, io_threads);
  for (unsigned i = 0; i < count; ++i) {
    try {
      raw->threads.push_back(start([raw] {
        tl_own_runtime = raw;
        // A handler never throws here: bodies are wrapped by block_on and by their spawners.
        raw->io.run();
      }));
    } catch (const std::exception& e) {
      raw->stop_and_join();
      return std::unexpected(fmt::format("无法启动异步运行时线程: {}", e.what()));
    }
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

bool Runtime::is_own_thread() const { return tl_own_runtime == impl_.get(); }

std::expected<void, std::string> Runtime::block_on_void(boost::asio::awaitable<void> body) {
  if (is_own_thread()) return std::unexpected(std::string(kOwnThreadRefusal));
  std::promise<std::exception_ptr> finished;
  auto outcome = finished.get_future();
  try {
    boost::asio::co_spawn(impl_->io, std::move(body),
                          [&finished](std::exception_ptr error) { finished.set_value(std::move(error)); });
  } catch (...) {
    return std::unexpected(panic_text(std::current_exception()));
  }
  std::exception_ptr error = outcome.get();
  if (error) return std::unexpected(panic_text(error));
  return {};
}

std::expected<Runtime*, std::string> shared() {
  // Never destroyed: io threads may still be running work while static destructors run at exit.
  static std::mutex creating;
  static Runtime* instance = nullptr;
  std::scoped_lock lock(creating);
  if (instance != nullptr) return instance;
  const unsigned cores = std::thread::hardware_concurrency();
  auto made = Runtime::create(std::clamp(cores, 2U, 4U));
  if (!made) return std::unexpected(std::move(made).error());
  instance = made->release();
  return instance;
}

}  // namespace vevodaz::runtime
