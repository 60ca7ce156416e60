#include "engine/core/runtime.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vevodaz::runtime {
namespace {

namespace asio = boost::asio;

Runtime& rt() {
  auto r = shared();
  EXPECT_TRUE(r.has_value()) << r.error();
  return **r;
}

// A starter that refuses once `allowed` threads have been started, the way the system does when
// it is out of threads; counts the started threads that have ended.
struct RefusingStarter {
  int allowed = 0;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  ThreadStarter starter() const {
    return [*this](std::function<void()> body) {
      if (started->load() >= allowed) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread creation refused");
      }
      ++*started;
      return std::thread([body = std::move(body), ended = ended] {
        body();
        ++*ended;
      });
    };
  }
};

asio::awaitable<int> answer(int v) { co_return v; }
asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}
asio::awaitable<bool> on_own_thread(Runtime* r) { co_return r->is_own_thread(); }
asio::awaitable<std::string> nested_block_on(Runtime* r) {
  auto inner = r->block_on(answer(1));
  co_return inner ? std::string("ran") : inner.error();
}

TEST(Runtime, SharedIsMadeOnceAndRunsBodiesOnItsIoThreads) {
  auto a = shared();
  auto b = shared();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(rt().is_own_thread());
  EXPECT_EQ(rt().block_on(answer(42)), 42);
  EXPECT_EQ(rt().block_on(on_own_thread(&rt())), true);
}

TEST(Runtime, RefusesToBlockOnItsOwnThreadInsteadOfDeadlocking) {
  EXPECT_EQ(rt().block_on(nested_block_on(&rt())), "不能在异步运行时自己的线程上阻塞等待");
}

TEST(Runtime, BodyThatThrowsIsAnErrorAndTheRuntimeLivesOn) {
  auto r = rt().block_on(throws());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "task panicked: boom");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rt().block_on(answer(i)), i);  // every io thread still serves
}

TEST(Runtime, CreationThatCannotStartAThreadIsAnErrorAndLeavesNothingRunning) {
  RefusingStarter refusing{.allowed = 2};
  auto made = Runtime::create(3, refusing.starter());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "无法启动异步运行时线程: thread creation refused: Resource temporarily unavailable");
  EXPECT_EQ(refusing.started->load(), 2);
  EXPECT_EQ(refusing.ended->load(), 2);  // the two started threads were stopped and joined

  RefusingStarter enough{.allowed = 2};
  auto ok = Runtime::create(2, enough.starter());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)->block_on(answer(7)), 7);
  ok->reset();
  EXPECT_EQ(enough.ended->load(), 2);
}

TEST(OnFreshThread, RunsOnAnotherThreadAndReportsEachFailure) {
  const auto caller = std::this_thread::get_id();
  auto ran = on_fresh_thread([&] { return std::this_thread::get_id() != caller; });
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran);

  RefusingStarter refusing{.allowed = 0};
  bool called = false;
  auto refused = on_fresh_thread([&] { return called = true; }, refusing.starter());
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().started);
  EXPECT_EQ(refused.error().detail, "thread creation refused: Resource temporarily unavailable");
  EXPECT_FALSE(called);

  auto thrown = on_fresh_thread([]() -> int { throw std::logic_error("bad state"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().started);
  EXPECT_EQ(thrown.error().detail, "task panicked: bad state");
}

// Awaits off_runtime the way callers do: the work named before the co_await.
template <typename F>
asio::awaitable<Result<int>> await_off_runtime(F work) {
  auto named = std::move(work);
  co_return co_await off_runtime(named);
}

Result<int> run_off_runtime(std::function<Result<int>()> work) {
  auto r = rt().block_on(await_off_runtime(std::move(work)));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : std::unexpected(AppError::message("block_on failed"));
}

TEST(OffRuntime, GivesTheWorksOwnResultFromAPoolThread) {
  std::thread::id worker;
  auto value = run_off_runtime([&]() -> Result<int> {
    worker = std::this_thread::get_id();
    return 5;
  });
  EXPECT_EQ(value, 5);
  EXPECT_NE(worker, std::this_thread::get_id());

  auto failed = run_off_runtime([]() -> Result<int> { return std::unexpected(AppError::config("无效的路径")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<AppError::Config>());
  EXPECT_EQ(failed.error().to_string(), "配置错误: 无效的路径");
}

TEST(OffRuntime, WorkThatThrowsIsABackgroundFailureAndThePoolLivesOn) {
  auto failed = run_off_runtime([]() -> Result<int> { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "后台线程异常退出: task panicked: disk on fire");
  // More work than the pool has threads: none of them died with the exception.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(run_off_runtime([i]() -> Result<int> { return i; }), i);
}

TEST(OffRuntime, ResumesOnTheAwaitingCoroutinesOwnExecutor) {
  // A coroutine on a context of the caller's own (not the shared runtime's) gets its result
  // back on that context's thread.
  asio::io_context own;
  std::thread::id resumed;
  Result<int> got = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto work = []() -> Result<int> { return 9; };
    got = co_await off_runtime(work);
    resumed = std::this_thread::get_id();
  };
  asio::co_spawn(own, body(), asio::detached);
  own.run();
  EXPECT_EQ(got, 9);
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

}  // namespace
}  // namespace vevodaz::runtime
