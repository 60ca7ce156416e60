#include "engine/proxy/server/connection_threads.h"

#include <future>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/upstream/http_client.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;

std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> id;
  asio::post(executor, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(ConnectionThreadsTest, ConnectionsGoToTheThreadWithTheFewestAndLeasesGiveTheirPlaceBack) {
  auto made = ConnectionThreads::create(3);
  ASSERT_TRUE(made) << made.error();
  ConnectionThreads& threads = **made;
  ASSERT_EQ(threads.size(), 3u);

  // Every thread idle: three connections take the three threads.
  auto a = threads.place();
  auto b = threads.place();
  auto c = threads.place();
  EXPECT_EQ(threads.open_counts(), (std::vector<int>{1, 1, 1}));
  const std::set<std::thread::id> distinct = {thread_of(a.executor), thread_of(b.executor), thread_of(c.executor)};
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);

  // The one whose connection closed takes the next.
  const std::thread::id freed = thread_of(b.executor);
  b.lease.reset();
  auto d = threads.place();
  EXPECT_EQ(thread_of(d.executor), freed);
  auto e = threads.place();
  const auto counts = threads.open_counts();
  EXPECT_EQ(std::multiset<int>(counts.begin(), counts.end()), (std::multiset<int>{1, 1, 2}));
  a.lease.reset();
  c.lease.reset();
  d.lease.reset();
  e.lease.reset();
  EXPECT_EQ(threads.open_counts(), (std::vector<int>{0, 0, 0}));
}

TEST(ConnectionThreadsTest, AThreadTheSystemRefusesFailsTheCreation) {
  int started = 0;
  const runtime::ThreadStarter refuse_second = [&started](std::function<void()> body) {
    if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  auto made = ConnectionThreads::create(3, refuse_second);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("无法启动代理连接线程: ")) << made.error();
}

TEST(ConnectionThreadsTest, AHandlerThatThrowsLeavesItsThreadServingTheOthers) {
  auto made = ConnectionThreads::create(1);
  ASSERT_TRUE(made) << made.error();
  auto place = (*made)->place();
  const std::thread::id before = thread_of(place.executor);
  asio::post(place.executor, [] { throw std::runtime_error("stray"); });
  asio::post(place.executor, [] { throw 42; });
  EXPECT_EQ(thread_of(place.executor), before);
}

// An upstream exchange awaited on a connection thread resumes on that same thread: the transfer is
// driven by the curl multi of that thread's own context.
TEST(ConnectionThreadsTest, AnUpstreamExchangeStaysOnItsConnectionsThread) {
  testing::FakeHttpServer upstream([](const testing::FakeHttpServer::Request&) {
    return testing::FakeHttpServer::Response{200, {}, "pong"};
  });
  auto made = ConnectionThreads::create(2);
  ASSERT_TRUE(made) << made.error();
  auto place = (*made)->place();
  auto exchange = [](std::string url) -> asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    for (int i = 0; i < 3; ++i) {
      http_client::Request request;
      request.url = url;
      auto answer = co_await http_client::direct().send(std::move(request));
      seen.push_back(std::this_thread::get_id());
      if (!answer) throw std::runtime_error(answer.error().describe());
      auto body = co_await std::move(*answer).bytes_with_limit(1024);
      seen.push_back(std::this_thread::get_id());
      if (!body || *body != "pong") throw std::runtime_error("wrong answer");
    }
    co_return seen;
  };
  const auto seen = asio::co_spawn(place.executor, exchange(upstream.base_url() + "/ping"), asio::use_future).get();
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& id : seen) EXPECT_EQ(id, seen.front());
  EXPECT_EQ(upstream.requests().size(), 3u);
}

}  // namespace
}  // namespace vevodaz::proxy
