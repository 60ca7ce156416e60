#include "engine/proxy/upstream/curl_multi.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/curl_wake_ups.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/streaming_upstream.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::http_client::detail {
namespace {

namespace asio = boost::asio;
using testing::StreamingUpstream;

struct Outcome {
  bool ok = false;
  std::uint16_t status = 0;
  std::string body;
  std::string error;
  bool timeout = false;
};

// How a transfer is driven from the client's side.
enum class Reader { Whole, HeadThenDrop };

// Reads the body to its end into `o` (its error, or ok).
asio::awaitable<void> read_body(BodyStream& body, Outcome& o) {
  for (;;) {
    BodyRead read = co_await body.next();
    if (!read) {
      o.error = read.error();
      co_return;
    }
    if (!*read) {
      o.ok = true;
      co_return;
    }
    o.body += **read;
  }
}

// Runs one transfer on the awaiting context; every reference to it is gone before `out` is set.
asio::awaitable<void> fetch_into(TransferOptions options, Reader reader, std::shared_ptr<std::promise<Outcome>> out) {
  Outcome o;
  {
    auto transfer = CurlTransfer::start(co_await asio::this_coro::executor, std::move(options));
    auto head = co_await transfer->head();
    if (!head) {
      o.error = head.error().describe();
      o.timeout = head.error().timeout;
    } else {
      o.status = head->status;
      if (reader == Reader::HeadThenDrop) {
        o.ok = true;
        transfer->abandon();
      } else {
        auto body = transfer->body();
        co_await read_body(*body, o);
      }
    }
  }
  out->set_value(std::move(o));
}

TransferOptions plain_get(std::string url) {
  TransferOptions o;
  o.method = "GET";
  o.url = std::move(url);
  return o;
}

class CurlHandleTest : public ::testing::Test {
 protected:
  CurlHandleTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      home_.unset_env(name);
    }
  }

  std::future<Outcome> fetch(TransferOptions options, Reader reader = Reader::Whole) {
    auto out = std::make_shared<std::promise<Outcome>>();
    auto future = out->get_future();
    io_.spawn(fetch_into(std::move(options), reader, out));
    return future;
  }

  HandleStats stats() { return io_.run(handle_stats()); }

  // Answers the next request of `upstream` with 200 "ok" and returns what it was.
  static StreamingUpstream::Request answer_ok(StreamingUpstream& upstream, bool head_only = false) {
    auto exchange = upstream.next_exchange();
    exchange->write_head(200, {{"Content-Length", "2"}});
    if (!head_only) exchange->write("ok");
    exchange->finish();
    return exchange->request;
  }

  testing::TempHome home_;
  testing::IoRunner io_{2};
};

// The pooled client speaks http and https only, whatever URL reaches it: a file URL reads nothing.
TEST_F(CurlHandleTest, OnlyHttpAndHttpsAreSpoken) {
  const auto file = home_.write("local-secret.txt", "local bytes");
  Outcome o = fetch(plain_get("file://" + file.string())).get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.body, "");
  EXPECT_NE(o.error.find("file"), std::string::npos) << o.error;
}

TEST_F(CurlHandleTest, APooledHandleCarriesNothingOfThePreviousRequest) {
  testing::RecordingProxy proxy;
  HeaderMap first_headers;
  first_headers.append("x-first", "1");
  first_headers.append("authorization", "Bearer sk-first");
  first_headers.append("content-type", "application/json");
  struct Case {
    const char* name;
    std::function<void(TransferOptions&)> first;
  };
  const std::vector<Case> cases = {
      {"headers", [&](TransferOptions& o) { o.headers = &first_headers; }},
      {"method and body",
       [](TransferOptions& o) {
         o.method = "PUT";
         o.body = std::make_shared<const std::string>("{\"a\":1}");
       }},
      {"a large body sent in pieces",
       [](TransferOptions& o) {
         o.method = "POST";
         o.body = std::make_shared<const std::string>(std::string(300 * 1024, 'b'));
       }},
      {"HEAD", [](TransferOptions& o) { o.method = "HEAD"; }},
      {"proxy", [&](TransferOptions& o) { o.proxy = proxy.url(); }},
  };
  for (const auto& c : cases) {
    StreamingUpstream upstream;
    TransferOptions first = plain_get(upstream.base_url() + "/first");
    c.first(first);
    const bool head_only = first.method == "HEAD";
    auto first_done = fetch(std::move(first));
    answer_ok(upstream, head_only);
    Outcome a = first_done.get();
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
    const HandleStats before = stats();
    ASSERT_GE(before.idle, 1u) << c.name;

    auto second_done = fetch(plain_get(upstream.base_url() + "/second"));
    const StreamingUpstream::Request seen = answer_ok(upstream);
    Outcome b = second_done.get();
    ASSERT_TRUE(b.ok) << c.name << ": " << b.error;
    EXPECT_EQ(b.body, "ok") << c.name;
    EXPECT_EQ(stats().reused, before.reused + 1) << c.name << ": the second request took the pooled handle";

    EXPECT_EQ(seen.method, "GET") << c.name;
    EXPECT_EQ(seen.target, "/second") << c.name;
    EXPECT_EQ(seen.body, "") << c.name;
    for (const char* name : {"x-first", "authorization", "content-type", "content-length", "transfer-encoding",
                             "expect", "proxy-connection"}) {
      EXPECT_FALSE(seen.header(name)) << c.name << ": " << name;
    }
    // Through the proxy the first request came on the proxy's own connection; the second one
    // must open its own.
    EXPECT_EQ(upstream.connections(), c.name == std::string("proxy") ? 2 : 1) << c.name;
  }
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

// A reused handle runs under its own request's time limit, not the one before it. The second
// request outlives the first one's limit: a third request with a longer limit times out while the
// second is still waiting, and only then is the second answered.
TEST_F(CurlHandleTest, AReusedHandleKeepsNoTimeLimitOfTheRequestBefore) {
  StreamingUpstream upstream;
  StreamingUpstream silent;
  TransferOptions first = plain_get(upstream.base_url() + "/first");
  first.timeout = std::chrono::milliseconds(1000);
  auto first_done = fetch(std::move(first));
  answer_ok(upstream);
  ASSERT_TRUE(first_done.get().ok);
  const HandleStats before = stats();

  auto second_done = fetch(plain_get(upstream.base_url() + "/second"));
  auto second = upstream.next_exchange();
  TransferOptions third = plain_get(silent.base_url() + "/third");
  third.timeout = std::chrono::milliseconds(2000);
  auto third_done = fetch(std::move(third));
  auto unanswered = silent.next_exchange();
  Outcome c = third_done.get();
  ASSERT_FALSE(c.ok);
  EXPECT_TRUE(c.timeout) << c.error;

  second->write_head(200, {{"Content-Length", "2"}});
  second->write("ok");
  second->finish();
  Outcome b = second_done.get();
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.body, "ok");
  EXPECT_EQ(stats().reused, before.reused + 1);
  unanswered->close();
}

// A connection stays with the reactor, unwatched, while curl keeps it between transfers: the next
// transfers go out on it and their answers are read; one the upstream closed while it waited is
// replaced by a new connection (which may get the same descriptor number).
TEST_F(CurlHandleTest, AKeptConnectionServesLaterTransfersAndOneClosedWhileIdleIsReplaced) {
  StreamingUpstream upstream;
  auto fetch_ok = [&](const std::string& target, bool close_after) {
    auto done = fetch(plain_get(upstream.base_url() + target));
    auto exchange = upstream.next_exchange();
    EXPECT_EQ(exchange->request.target, target);
    exchange->write_head(200, {{"Content-Length", "2"}});
    exchange->write("ok");
    if (close_after) {
      exchange->close();
    } else {
      exchange->finish();
    }
    Outcome o = done.get();
    EXPECT_TRUE(o.ok) << target << ": " << o.error;
    EXPECT_EQ(o.body, "ok") << target;
  };
  for (const char* target : {"/a", "/b", "/c"}) fetch_ok(target, false);
  EXPECT_EQ(upstream.connections(), 1);
  fetch_ok("/closed-after", true);
  for (const char* target : {"/d", "/e"}) fetch_ok(target, false);
  EXPECT_EQ(upstream.connections(), 2);
}

// At most ten connections per origin stay open for reuse: fifteen transfers at once need fifteen
// connections, and of those only ten serve the next fifteen, which open five more.
TEST_F(CurlHandleTest, AtMostTenIdleConnectionsAreKeptPerOrigin) {
  StreamingUpstream upstream;
  auto round = [&](std::string_view name) {
    std::vector<std::future<Outcome>> done;
    std::vector<std::shared_ptr<StreamingUpstream::Exchange>> exchanges;
    for (int i = 0; i < 15; ++i) {
      // One at a time until the upstream has the request: each finds every earlier one still busy.
      done.push_back(fetch(plain_get(fmt::format("{}/{}/{}", upstream.base_url(), name, i))));
      exchanges.push_back(upstream.next_exchange());
    }
    for (auto& exchange : exchanges) {
      exchange->write_head(200, {{"Content-Length", "2"}});
      exchange->write("ok");
      exchange->finish();
    }
    for (auto& d : done) {
      Outcome o = d.get();
      EXPECT_TRUE(o.ok) << o.error;
    }
  };
  round("first");
  EXPECT_EQ(upstream.connections(), 15);
  round("second");
  EXPECT_EQ(upstream.connections(), 20) << "ten kept, five opened";
  round("third");
  EXPECT_EQ(upstream.connections(), 25);
}

TEST_F(CurlHandleTest, AHandleWhoseTransferFailedOrWasAbandonedIsNeverReused) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    Reader reader;
    std::function<void(StreamingUpstream::Exchange&)> upstream;
  };
  const std::vector<Case> cases = {
      {"connection reset in the body", std::chrono::milliseconds(600'000), Reader::Whole,
       [](StreamingUpstream::Exchange& e) {
         e.write_head(200, {{"Content-Length", "10"}});
         e.write("abc");
         e.reset();
       }},
      {"body cut short by a close", std::chrono::milliseconds(600'000), Reader::Whole,
       [](StreamingUpstream::Exchange& e) {
         e.write_head(200, {{"Content-Length", "10"}});
         e.write("abc");
         e.close();
       }},
      {"abandoned after the head", std::chrono::milliseconds(600'000), Reader::HeadThenDrop,
       [](StreamingUpstream::Exchange& e) {
         e.write_head(200, {{"Content-Type", "text/event-stream"}});
         e.write_chunk("data: a\n\n");
       }},
      {"timed out waiting for the head", std::chrono::milliseconds(200), Reader::Whole,
       [](StreamingUpstream::Exchange&) {}},
  };
  for (const auto& c : cases) {
    StreamingUpstream upstream;
    const HandleStats before = stats();
    TransferOptions first = plain_get(upstream.base_url() + "/first");
    first.timeout = c.timeout;
    auto first_done = fetch(std::move(first), c.reader);
    auto exchange = upstream.next_exchange();
    c.upstream(*exchange);
    Outcome a = first_done.get();
    if (c.reader == Reader::Whole) {
      EXPECT_FALSE(a.ok) << c.name;
    }
    const HandleStats after_failure = stats();
    EXPECT_EQ(after_failure.idle, before.idle) << c.name << ": the handle was not pooled";

    auto second_done = fetch(plain_get(upstream.base_url() + "/second"));
    const StreamingUpstream::Request seen = answer_ok(upstream);
    Outcome b = second_done.get();
    ASSERT_TRUE(b.ok) << c.name << ": " << b.error;
    EXPECT_EQ(b.body, "ok") << c.name;
    EXPECT_EQ(seen.target, "/second") << c.name;
    const HandleStats after = stats();
    EXPECT_EQ(after.reused, before.reused) << c.name;
    EXPECT_EQ(after.created, before.created + 2) << c.name;
  }
}

// A body goes out from the shared buffer it was handed in: every byte arrives as it stands, the
// buffer is left as it was, and nothing of the client holds it once the transfer is over.
TEST_F(CurlHandleTest, ABodySentFromTheSharedBufferArrivesByteForByte) {
  testing::FakeHttpServer upstream(
      [](const testing::FakeHttpServer::Request&) { return testing::FakeHttpServer::Response{200, {}, "ok"}; });
  std::string every_byte;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) every_byte.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  HeaderMap json;
  json.append("content-type", "application/json");
  struct Case {
    const char* method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", every_byte},
      {"POST", ""},
      {"PUT", std::string(70 * 1024, '\0') + "end"},
      {"PATCH", "{\"model\":\"m\"}"},
  };
  for (const auto& c : cases) {
    auto shared = std::make_shared<const std::string>(c.body);
    TransferOptions options = plain_get(upstream.base_url() + "/v1/x");
    options.method = c.method;
    options.headers = &json;
    options.body = shared;
    Outcome o = fetch(std::move(options)).get();
    ASSERT_TRUE(o.ok) << c.method << " " << c.body.size() << ": " << o.error;
    EXPECT_EQ(o.body, "ok");
    const auto seen = upstream.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body.size(), c.body.size()) << c.method;
    EXPECT_TRUE(seen.body == c.body) << c.method << " " << c.body.size();
    EXPECT_EQ(seen.header("content-length"), std::to_string(c.body.size())) << c.method;
    EXPECT_TRUE(*shared == c.body);
    (void)stats();
    EXPECT_EQ(shared.use_count(), 1) << c.method << " " << c.body.size();
  }
}

// A reader busy elsewhere while the body keeps coming: what arrives meanwhile is held for it (the
// pieces joined, the transfer paused once it holds its bound) and the reader then gets every byte
// in order. How much arrives before the reader starts is up to the scheduler.
TEST_F(CurlHandleTest, ABodyThatArrivesWhileTheReaderIsBusyComesWholeAndInOrder) {
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  StreamingUpstream upstream;
  auto gate = std::make_shared<Gate>(io_.executor(), 1);
  auto out = std::make_shared<std::promise<Outcome>>();
  auto done = out->get_future();
  auto read_later = [](TransferOptions options, std::shared_ptr<Gate> gate,
                       std::shared_ptr<std::promise<Outcome>> out) -> asio::awaitable<void> {
    Outcome o;
    {
      auto transfer = CurlTransfer::start(co_await asio::this_coro::executor, std::move(options));
      auto head = co_await transfer->head();
      if (head) {
        co_await gate->async_receive(asio::use_awaitable);
        auto body = transfer->body();
        co_await read_body(*body, o);
      } else {
        o.error = head.error().describe();
      }
    }
    out->set_value(std::move(o));
  };
  io_.spawn(read_later(plain_get(upstream.base_url() + "/stream"), gate, out));
  auto exchange = upstream.next_exchange();
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
  // About 100 KB in pieces of many sizes up to 5 KB: more than a transfer holds for its reader,
  // little enough to wait in the connection's buffers for the rest.
  std::string expected;
  for (int i = 0; expected.size() < 100 * 1024; ++i) {
    std::string piece(static_cast<std::size_t>(1 + (i * 977) % 5000), static_cast<char>('a' + i % 26));
    piece += std::to_string(i);
    exchange->write_chunk(piece);
    expected += piece;
  }
  exchange->end_chunks();
  ASSERT_TRUE(gate->try_send(boost::system::error_code()));
  Outcome o = done.get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body.size(), expected.size());
  EXPECT_TRUE(o.body == expected);
}

// An event stream whose upstream sends several events in one write, each an HTTP chunk of its own
// (curl hands them over one by one): the reader gets them in one read, and gets it before the
// upstream sends anything more, whether the bytes came before the reader asked or while it waited.
TEST_F(CurlHandleTest, TheEventsOfOneUpstreamWriteComeInOneReadAfterTheFirstWithoutWaitingForTheNext) {
  using Reads = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  StreamingUpstream upstream;
  auto reads = std::make_shared<Reads>(io_.executor(), 16);
  auto read_each = [](TransferOptions options, std::shared_ptr<Reads> reads) -> asio::awaitable<void> {
    auto transfer = CurlTransfer::start(co_await asio::this_coro::executor, std::move(options));
    auto head = co_await transfer->head();
    if (!head) {
      co_await reads->async_send(boost::system::error_code(), "head failed: " + head.error().describe(),
                                 asio::use_awaitable);
      co_return;
    }
    auto body = transfer->body();
    for (;;) {
      BodyRead read = co_await body->next();
      std::string item = !read ? "error: " + read.error() : !*read ? std::string("end") : std::move(**read);
      co_await reads->async_send(boost::system::error_code(), std::move(item), asio::use_awaitable);
      if (!read || !*read) co_return;
    }
  };
  auto next_read = [&reads] {
    return asio::co_spawn(reads->get_executor(), reads->async_receive(asio::use_awaitable), asio::use_future).get();
  };
  auto events = [](int from, int to) {
    std::string wire;
    std::string text;
    for (int i = from; i < to; ++i) {
      const std::string event = fmt::format("data: {{\"n\":{}}}\n\n", i);
      wire += fmt::format("{:x}\r\n{}\r\n", event.size(), event);
      text += event;
    }
    return std::pair{wire, text};
  };
  const auto [first_wire, first_text] = events(0, 12);
  const auto [second_wire, second_text] = events(12, 30);
  const std::string opening = events(0, 1).second;

  io_.spawn(read_each(plain_get(upstream.base_url() + "/stream"), reads));
  auto exchange = upstream.next_exchange();
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
  exchange->write(first_wire);
  // The body's first read is its first piece alone, so the answer's first bytes are not held for
  // what comes with them; the rest of that write is the next read, whole.
  EXPECT_EQ(next_read(), opening) << "the first event, at once";
  EXPECT_EQ(next_read(), first_text.substr(opening.size())) << "the other eleven events, one read";
  // The reader waits for its next read now; the upstream goes on only once it has seen this one.
  exchange->write(second_wire);
  EXPECT_EQ(next_read(), second_text) << "eighteen events, one read";
  exchange->end_chunks();
  EXPECT_EQ(next_read(), "end");
}

// A context run until it has no work (a caller with a loop of its own for one transfer) returns once
// that transfer has ended, answered or dropped: a wake-up set for one of curl's deadlines goes when
// curl no longer waits for any. The transfer's deadline is far away, and the upstream answers only
// once the reactor waits for a long wake-up (the connection's 30 s limit); the loop must be done
// well before that would come.
TEST_F(CurlHandleTest, AContextRunUntilItHasNoWorkReturnsWhenItsTransferEnds) {
  for (const Reader reader : {Reader::Whole, Reader::HeadThenDrop}) {
    SCOPED_TRACE(reader == Reader::Whole ? "answered" : "dropped after the head");
    StreamingUpstream upstream;
    testing::CurlWakeUps wake_ups(std::chrono::seconds(20));
    TransferOptions options = plain_get(upstream.base_url() + "/slow");
    options.timeout = std::chrono::minutes(10);
    auto out = std::make_shared<std::promise<Outcome>>();
    auto outcome = out->get_future();
    struct Loop {
      asio::io_context io;
      std::promise<void> ran_out;
      std::thread thread;
      ~Loop() {
        io.stop();
        if (thread.joinable()) thread.join();
      }
    } loop;
    auto returned = loop.ran_out.get_future();
    asio::co_spawn(loop.io, fetch_into(std::move(options), reader, out), asio::detached);
    loop.thread = std::thread([&loop] {
      loop.io.run();
      loop.ran_out.set_value();
    });

    auto exchange = upstream.next_exchange();
    ASSERT_TRUE(wake_ups.wait()) << "the reactor never set a long wake-up";
    exchange->write_head(200, {{"Content-Length", "2"}});
    if (reader == Reader::Whole) exchange->write("ok");
    const Outcome o = outcome.get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.body, reader == Reader::Whole ? "ok" : "");
    EXPECT_TRUE(returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        << "the loop waited for the reactor's wake-up";
    exchange->close();
  }
}

}  // namespace
}  // namespace vevodaz::proxy::http_client::detail
