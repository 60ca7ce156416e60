#include "engine/proxy/upstream/hyper_client.h"

#include <chrono>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/io_runner.h"

namespace vevodaz::proxy::hyper_client {
namespace {

namespace asio = boost::asio;

// A live body: the given reads in order, then the end.
class ScriptedStream final : public BodyStream {
 public:
  explicit ScriptedStream(std::vector<BodyRead> reads) : reads_(reads.begin(), reads.end()) {}
  asio::awaitable<BodyRead> next() override {
    if (reads_.empty()) co_return BodyRead(std::nullopt);
    BodyRead r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<BodyRead> reads_;
};

// A body whose first read never completes unless cancelled.
class StalledStream final : public BodyStream {
 public:
  asio::awaitable<BodyRead> next() override {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return BodyRead(std::unexpected(std::string("cancelled")));
  }
};

HeaderMap content_type(std::string value) {
  HeaderMap h;
  h.append("content-type", std::move(value));
  return h;
}

std::vector<std::string> drain(testing::IoRunner& io, std::shared_ptr<BodyStream> stream) {
  return io.run([](std::shared_ptr<BodyStream> s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto r = co_await s->next();
      if (!r || !r->has_value()) break;
      out.push_back(**r);
    }
    co_return out;
  }(std::move(stream)));
}

std::expected<std::string, ProxyError> collect(testing::IoRunner& io, ProxyResponse response, std::size_t limit) {
  return *io.run([](ProxyResponse r, std::size_t limit)
                     -> asio::awaitable<std::optional<std::expected<std::string, ProxyError>>> {
    co_return co_await std::move(r).bytes_with_limit(limit);
  }(std::move(response), limit));
}

TEST(ProxyResponse, BytesWithLimitTable) {
  testing::IoRunner io(1);
  struct Case {
    const char* name;
    std::function<ProxyResponse()> make;
    std::size_t limit;
    std::expected<std::string, ProxyError> want;
  };
  auto chunks = [](std::vector<BodyRead> reads) { return std::make_shared<ScriptedStream>(std::move(reads)); };
  const std::vector<Case> cases = {
      {"second chunk crosses: size reached", [] { return ProxyResponse::streamed(200, {}, {"aaaaaa", "bbbbbb"}); }, 10,
       std::unexpected(ProxyError::upstream_body_too_large(12))},
      {"exact limit passes", [] { return ProxyResponse::streamed(200, {}, {"aaaaaa", "bbbbbb"}); }, 12,
       std::string("aaaaaabbbbbb")},
      {"buffered over: its length", [] { return ProxyResponse::buffered(200, {}, std::string(20, 'x')); }, 10,
       std::unexpected(ProxyError::upstream_body_too_large(20))},
      {"buffered empty", [] { return ProxyResponse::buffered(200, {}, ""); }, 0, std::string()},
      {"pooled stream", [&] { return ProxyResponse::pooled(200, {}, chunks({BodyRead("ab"), BodyRead("c")})); }, 3,
       std::string("abc")},
      {"connection cut after 100 bytes is an error, not a short body",
       [&] {
         return ProxyResponse::connection(
             200, {}, chunks({BodyRead(std::string(100, 'x')), BodyRead(std::unexpected(std::string("Recv failure: Connection reset by peer")))}));
       },
       1000,
       std::unexpected(ProxyError::forward_failed("Failed to read response body: Recv failure: Connection reset by peer"))},
      {"prefix then rest",
       [&] { return ProxyResponse::with_prefix(200, {}, {"data: 1\n\n"}, chunks({BodyRead(""), BodyRead("data: 2\n\n")})); },
       100, std::string("data: 1\n\ndata: 2\n\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(io, c.make(), c.limit), c.want) << c.name;
  }
}

TEST(ProxyResponse, BytesStreamByForm) {
  testing::IoRunner io(1);
  // An empty stored body is one empty chunk; live streams never hand out empty chunks.
  EXPECT_EQ(drain(io, ProxyResponse::buffered(200, {}, "").bytes_stream()), std::vector<std::string>{""});
  EXPECT_EQ(drain(io, ProxyResponse::streamed(200, {}, {"a", "", "b"}).bytes_stream()),
            (std::vector<std::string>{"a", "b"}));
  auto live = std::make_shared<ScriptedStream>(std::vector<BodyRead>{BodyRead(""), BodyRead("x"), BodyRead("")});
  EXPECT_EQ(drain(io, ProxyResponse::pooled(200, {}, live).bytes_stream()), std::vector<std::string>{"x"});
}

TEST(ProxyResponse, ContentTypeTests) {
  struct Case {
    std::optional<std::string> type;
    bool sse;
    bool json;
  };
  const std::vector<Case> cases = {
      {"text/event-stream; charset=utf-8", true, false},
      {"TEXT/EVENT-STREAM", false, false},
      {"application/vnd.api+json", false, true},
      {"  APPLICATION/JSON ; charset=utf-8", false, true},
      {"application/jsonx", false, false},
      {"text/json", false, false},
      {"", false, false},
      {"application/json\x01", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    HeaderMap h = c.type ? content_type(*c.type) : HeaderMap();
    auto r = ProxyResponse::buffered(200, h, "");
    EXPECT_EQ(r.is_sse(), c.sse) << c.type.value_or("(none)");
    EXPECT_EQ(r.is_json(), c.json) << c.type.value_or("(none)");
  }
  // Only the first Content-Type counts.
  HeaderMap two;
  two.append("content-type", "application/json");
  two.append("content-type", "text/event-stream");
  EXPECT_FALSE(ProxyResponse::buffered(200, two, "").is_sse());
}

TEST(ProxyResponse, TimedReadEndsAtTheDeadlineOrWithTheBody) {
  testing::IoRunner io(1);
  auto timed = [&](ProxyResponse r, std::chrono::steady_clock::duration d) {
    return io.run([](ProxyResponse r, std::chrono::steady_clock::duration d)
                      -> asio::awaitable<std::optional<std::expected<std::string, ProxyError>>> {
      co_return co_await std::move(r).timed_bytes_with_limit(100, d);
    }(std::move(r), d));
  };
  EXPECT_FALSE(timed(ProxyResponse::pooled(200, {}, std::make_shared<StalledStream>()), std::chrono::seconds(0))
                   .has_value());
  auto whole = timed(ProxyResponse::buffered(200, {}, "body"), std::chrono::hours(1));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, std::string("body"));
}

}  // namespace
}  // namespace vevodaz::proxy::hyper_client
