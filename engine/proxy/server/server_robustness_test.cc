// The proxy server under clients that misbehave: it keeps answering /health and /status while
// clients abandon heads, bodies and waiting requests and hundreds of connections sit idle, and
// once they are gone it holds no task, descriptor or thread more than before.
//
// The server and every client run on one io_context that this test drives itself, so "no task
// left" is exact: after `stop` the context runs out of work. Waiting is by io steps: a wait runs
// what is ready and checks its condition whenever nothing is, for a bounded number of rounds.
#include <filesystem>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "engine/core/async_mutex.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/server/server.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t open_descriptors() { return count_entries("/proc/self/fd"); }
std::size_t threads() { return count_entries("/proc/self/task"); }

// Runs ready work; whenever nothing is ready, checks `done` and gives the CPU away once. Fails
// after `idle_rounds` such rounds without `done`.
template <typename Done>
bool drive_until(asio::io_context& io, Done done, std::size_t idle_rounds = 200000) {
  for (std::size_t idle = 0; idle < idle_rounds;) {
    if (io.poll() > 0) continue;
    if (io.stopped()) io.restart();
    if (done()) return true;
    ++idle;
    std::this_thread::yield();
  }
  return done();
}

// Chat Completions wait until their client goes: a request abandoned while its handler runs.
class WaitingHandlers : public RouteHandlers {
 public:
  asio::awaitable<HandlerResult> chat_completions(const ProxyState&, HttpRequest) override {
    ++started;
    struct Ended {
      int* n;
      ~Ended() { ++*n; }
    } ended{&this->ended};
    AsyncEvent never = this->never;
    co_await never.wait();
    co_return HttpResponse::json(200, "{}");
  }
  AsyncEvent never;
  int started = 0;  // the test's thread only
  int ended = 0;
};

struct Client {
  explicit Client(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  bool connected = false;
  bool written = false;
};

asio::awaitable<void> connect(Client& c, tcp::endpoint to) {
  auto [ec] = co_await c.socket.async_connect(to, as_tuple(use_awaitable));
  c.connected = !ec;
}

asio::awaitable<void> send(Client& c, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes), as_tuple(use_awaitable));
  c.written = !ec;
}

struct Probe {
  unsigned health = 0;
  std::string probe_echo;
  unsigned status = 0;
  std::string status_body;
  bool done = false;
};

// /health with the loopback-probe header, then /status, on one connection.
asio::awaitable<void> probe(tcp::endpoint to, Probe& out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(to, use_awaitable);
  beast::flat_buffer buffer;
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vevodaz-Loopback-Probe: p1\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(health), use_awaitable);
  http::response<http::string_body> h;
  co_await http::async_read(socket, buffer, h, use_awaitable);
  out.health = h.result_int();
  out.probe_echo = std::string(h["x-vevodaz-loopback-probe"]);
  const std::string status = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(status), use_awaitable);
  http::response<http::string_body> s;
  co_await http::async_read(socket, buffer, s, use_awaitable);
  out.status = s.result_int();
  out.status_body = s.body();
  out.done = true;
}

TEST(ServerRobustnessTest, ServesWhileClientsAbandonAndIdleThenReturnsToBaseline) {
  constexpr std::size_t kIdle = 500;
  constexpr std::size_t kEach = 40;  // per kind of abandoning client
  const std::size_t threads_before = threads();

  asio::io_context io(1);
  testing::ManualClock clock;
  auto handlers = std::make_shared<WaitingHandlers>();
  ProxyServerOptions options;
  options.handlers = handlers;
  options.clock = &clock;
  options.client_host = [] { return std::optional<std::string>(); };
  auto server = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, true}, nullptr, nullptr, options);

  std::optional<std::expected<ProxyServerInfo, ProxyError>> started;
  asio::co_spawn(io, server->start(), [&](std::exception_ptr, std::expected<ProxyServerInfo, ProxyError> r) {
    started = std::move(r);
  });
  ASSERT_TRUE(drive_until(io, [&] { return started.has_value(); }));
  ASSERT_TRUE(*started) << (*started).error().to_string();
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*started)->port);
  // With the listener open and nothing connected.
  const std::size_t descriptors_before = open_descriptors();

  auto open = [&](std::size_t n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Client>(io));
      asio::co_spawn(io, connect(*clients.back(), to), asio::detached);
    }
    EXPECT_TRUE(drive_until(io, [&] {
      for (const auto& c : clients) {
        if (!c->connected) return false;
      }
      return true;
    }));
    return clients;
  };
  auto write_all = [&](std::vector<std::unique_ptr<Client>>& clients, const std::string& bytes) {
    for (auto& c : clients) asio::co_spawn(io, send(*c, bytes), asio::detached);
    EXPECT_TRUE(drive_until(io, [&] {
      for (const auto& c : clients) {
        if (!c->written) return false;
      }
      return true;
    }));
  };
  auto probe_once = [&](std::string_view when) {
    SCOPED_TRACE(when);
    Probe p;
    asio::co_spawn(io, probe(to, p), asio::detached);
    ASSERT_TRUE(drive_until(io, [&] { return p.done; }));
    EXPECT_EQ(p.health, 200u);
    EXPECT_EQ(p.probe_echo, "p1");
    EXPECT_EQ(p.status, 200u);
    auto json = formats::json::parse(p.status_body);
    ASSERT_TRUE(json) << p.status_body;
    EXPECT_EQ(json->at("running"), true);
    EXPECT_EQ(json->at("port"), to.port());
  };

  auto idle = open(kIdle);
  auto heads = open(kEach);
  write_all(heads, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  auto bodies = open(kEach);
  write_all(bodies, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n{\"model\":");
  auto waiting = open(kEach);
  write_all(waiting, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(drive_until(io, [&] { return handlers->started == static_cast<int>(kEach); }));

  probe_once("with every kind of client hanging");

  // Half of each kind leave with a close, half with a reset.
  std::size_t i = 0;
  for (auto* group : {&heads, &bodies, &waiting}) {
    for (auto& c : *group) {
      boost::system::error_code ec;
      if (i++ % 2) c->socket.set_option(asio::socket_base::linger(true, 0), ec);
      c->socket.close(ec);
    }
    group->clear();
  }
  ASSERT_TRUE(drive_until(io, [&] { return handlers->ended == static_cast<int>(kEach); }))
      << "every abandoned handler is cancelled";
  probe_once("after the abandoning clients left, with the idle ones still there");

  for (auto& c : idle) {
    boost::system::error_code ec;
    c->socket.close(ec);
  }
  idle.clear();
  EXPECT_TRUE(drive_until(io, [&] { return open_descriptors() == descriptors_before; }))
      << "descriptors: " << open_descriptors() << " now, " << descriptors_before << " before";

  std::optional<std::expected<void, ProxyError>> stopped;
  asio::co_spawn(io, server->stop(), [&](std::exception_ptr, std::expected<void, ProxyError> r) { stopped = r; });
  ASSERT_TRUE(drive_until(io, [&] { return stopped.has_value(); }));
  EXPECT_TRUE(*stopped);
  server.reset();
  // No task of the server is left: the context runs out of work.
  std::size_t steps = 0;
  while (steps < 100000 && io.poll() > 0) ++steps;
  EXPECT_TRUE(io.stopped()) << "some task of the server is still waiting";
  EXPECT_EQ(threads(), threads_before);
}

}  // namespace
}  // namespace vevodaz::proxy
