/*
 * Checks the scripted upstream over real loopback connections, reading raw bytes where exact
 * framing and endings matter and parsed responses elsewhere. The tests mostly set a script, send a
 * request, read a known amount, then open a gate or leave. They wait for the server's own counts
 * before reading its records, because those are written on the server's thread. Gates take the
 * place of sleeps, so a test knows how far a script has got.
 */
#include "testing/fault_upstream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testing/raw_http_client.h"

namespace vevodaz::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Script = FaultUpstream::Script;
using End = FaultUpstream::End;

// HTTP/1.1 without "Connection: close" means keep-alive, so the server adds no "connection: close"
// line and `kSseHead` can match its head byte for byte.
constexpr std::string_view kPost = "POST /v1/messages HTTP/1.1\r\nHost: up\r\nContent-Length: 2\r\n\r\n{}";
constexpr std::string_view kSseHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";

// "data: a\n\n" is 9 bytes and becomes "9\r\ndata: a\n\n\r\n".
std::string framed(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// A plain blocking socket: exact reads, so a test knows what arrived before it lets a script on.
struct Socket {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Socket(std::uint16_t port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }
  // Blocks until n bytes are in and throws if the connection ends sooner; n = 0 returns at once.
  std::string read_exactly(std::size_t n) {
    std::string out(n, '\0');
    asio::read(socket, asio::buffer(out));
    return out;
  }
  // Everything until the peer closes or resets; the error code tells which.
  std::string read_rest(boost::system::error_code& ec) {
    std::string out;
    char buf[4096];
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }
};

TEST(FaultUpstreamTest, WholeAnswersOnOneKeptConnection) {
  struct Case {
    Script script;
    unsigned status;
    std::string body;
    std::string header;  // name=value that must be present, or empty
  };
  // The event stream case has an empty chunk, which must not end the body, and spreads the three
  // bytes of one character over two chunks.
  const std::vector<Case> cases = {
      {Script::json(200, R"({"ok":true})"), 200, R"({"ok":true})", "content-type=application/json"},
      {Script::json(503, R"({"error":"down"})"), 503, R"({"error":"down"})", ""},
      {Script::rate_limited(), 429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})", "retry-after=1"},
      {Script::sse({"data: a\n\n", "", "data: \xE2\x82", "\xAC\n\n"}), 200, "data: a\n\ndata: \xE2\x82\xAC\n\n",
       "transfer-encoding=chunked"},
  };
  FaultUpstream upstream;
  RawHttpClient client(upstream.port());
  for (const auto& c : cases) {
    // The server asks for a script after reading each request, so a change made before sending
    // takes effect on the connection already open.
    upstream.set_script(c.script);
    client.send(kPost);
    auto r = client.read_response();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    if (!c.header.empty()) {
      const auto eq = c.header.find('=');
      EXPECT_EQ(r[c.header.substr(0, eq)], c.header.substr(eq + 1));
    }
  }
  client.close();
  // After a complete answer the server waits for another request, so it is the client's close that
  // ends the connection.
  upstream.wait_for_ended(1);
  const auto connections = upstream.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].requests.size(), cases.size());
  EXPECT_EQ(connections[0].requests[0].target, "/v1/messages");
  EXPECT_EQ(connections[0].requests[0].body, "{}");
  EXPECT_EQ(connections[0].requests[0].header("HOST"), "up");
  EXPECT_EQ(connections[0].end, End::ByClient);
}

TEST(FaultUpstreamTest, BrokenEndingsDeliverExactlyWhatCameBefore) {
  struct Case {
    std::string name;
    Script script;
    std::string before_gate;  // bytes the client reads while the script waits
    std::string after_gate;   // bytes after the gate opens, until the end of the connection
    bool reset;               // the connection ends in a reset (else a close)
    End end;
  };
  // Scripts that break off wait right before their ending. A reset may discard data the client
  // hasn't read yet, so the client first takes in `before_gate` and only then opens the gate.
  std::vector<Case> cases;
  {
    AsyncEvent g;
    // Chunks 0 and 1 are written, the wait comes at the limit of 2, and the third chunk, the line
    // feed that would complete the separator, is never sent.
    cases.push_back({"cut before the last separator",
                     Script::sse({"data: a\n\n", "data: b\n", "\n"}).stall_after_chunks(2, g).cut_after(2),
                     std::string(kSseHead) + framed("data: a\n\n") + framed("data: b\n"), "", false, End::Cut});
  }
  {
    AsyncEvent g;
    cases.push_back({"cut inside a character", Script::sse({"data: \xE2\x82", "\xAC\n\n"}).stall_after_chunks(1, g).cut_after(1),
                     std::string(kSseHead) + framed("data: \xE2\x82"), "", false, End::Cut});
  }
  {
    AsyncEvent g;
    // With a limit of 0 the chunk loop makes a single pass: the head is out, the stall waits, and
    // the reset follows with no body byte sent.
    cases.push_back({"reset after the head", Script::sse({"data: a\n\n"}).stall_after_chunks(0, g).reset_after(0),
                     std::string(kSseHead), "", true, End::Reset});
  }
  {
    AsyncEvent g;
    // The split gives {"id and ":"x"}. The head announces all 10 bytes, but only the first 4
    // arrive.
    cases.push_back({"reset mid-body", Script::json(200, R"({"id":"x"})").split_at(4).stall_after_chunks(1, g).reset_after(1),
                     "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 10\r\n\r\n{\"id", "", true,
                     End::Reset});
  }
  {
    AsyncEvent g;
    cases.push_back({"reset mid-stream", Script::sse({"data: a\n\n", "data: b\n\n"}).stall_after_chunks(1, g).reset_after(1),
                     std::string(kSseHead) + framed("data: a\n\n"), "", true, End::Reset});
  }
  {
    AsyncEvent g;
    // With no early ending, the second chunk and the closing "0\r\n\r\n" follow the gate, and the
    // connection stays open until the client closes it.
    cases.push_back({"stall mid-stream, then the rest", Script::sse({"data: a\n\n", "data: b\n\n"}).stall_after_chunks(1, g),
                     std::string(kSseHead) + framed("data: a\n\n"), framed("data: b\n\n") + "0\r\n\r\n", false,
                     End::ByClient});
  }
  {
    AsyncEvent g;
    cases.push_back({"held head", Script::json(201, "{}").hold_head(g), "",
                     "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}", false,
                     End::ByClient});
  }
  FaultUpstream upstream;
  std::size_t ended = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.set_script(c.script);
    Socket client(upstream.port());
    client.send(kPost);
    EXPECT_EQ(client.read_exactly(c.before_gate.size()), c.before_gate);
    // Nothing more may have been written: the script is waiting for the gate.
    EXPECT_EQ(client.socket.available(), 0u);
    // This is a copy of the event the server holds; setting it opens the server's wait too.
    std::optional<AsyncEvent> gate = c.script.head_gate ? c.script.head_gate : c.script.stall_gate;
    ASSERT_TRUE(gate);
    gate->set();
    // The server keeps these connections open, so reading to the end would block; the test reads a
    // known length and closes.
    if (c.end == End::ByClient) {
      EXPECT_EQ(client.read_exactly(c.after_gate.size()), c.after_gate);
      client.socket.close();
    } else {
      boost::system::error_code ec;
      EXPECT_EQ(client.read_rest(ec), c.after_gate);
      const boost::system::error_code expected = c.reset ? boost::system::error_code(asio::error::connection_reset)
                                                         : boost::system::error_code(asio::error::eof);
      EXPECT_EQ(ec, expected) << ec.message();
    }
    // The server's count runs over all cases, hence the running total. Once it is reached,
    // `back()` is this case's connection, the latest accepted.
    upstream.wait_for_ended(++ended);
    EXPECT_EQ(upstream.connections().back().end, c.end);
  }
}

TEST(FaultUpstreamTest, AnEndlessEventAndAHeldHeadEndWhenTheClientLeaves) {
  FaultUpstream upstream;
  upstream.set_script(Script::sse({"data: "}).endless());
  {
    Socket client(upstream.port());
    client.send(kPost);
    const std::string head_and_start = std::string(kSseHead) + framed("data: ");
    EXPECT_EQ(client.read_exactly(head_and_start.size()), head_and_start);
    // Far more than any socket buffer: the server goes on writing as fast as the client reads, and
    // never a separator.
    const std::string more = client.read_exactly(1 << 20);
    // The filler's 16384 bytes are 4000 in hex. A frame is 6 + 16384 + 2 = 16392 bytes, so 1 MiB
    // spans almost 64 frames, and the "\r\n" around the sizes never puts two line feeds side by
    // side.
    EXPECT_TRUE(more.starts_with("4000\r\nxxxxxxxx")) << more.substr(0, 16);
    EXPECT_EQ(more.find("\n\n"), std::string::npos);
  }
  upstream.wait_for_ended(1);
  EXPECT_EQ(upstream.connections().at(0).end, End::ByClient);

  AsyncEvent never;
  upstream.set_script(Script::json(200, "{}").hold_head(never));
  {
    Socket client(upstream.port());
    client.send(kPost);
    // The total includes the first client's request, hence 2. Without this wait the client could
    // leave before its request is read, and the held head would not be tested.
    upstream.wait_for_requests(2);
  }
  upstream.wait_for_ended(2);
  EXPECT_EQ(upstream.connections().at(1).end, End::ByClient);
  EXPECT_EQ(upstream.open_connections(), 0u);
}

TEST(FaultUpstreamTest, ShutsDownWithConnectionsWaitingAnywhere) {
  // The handler captures this by reference and runs on the server thread, so it must outlive the
  // upstream.
  AsyncEvent never;
  auto upstream = std::make_unique<FaultUpstream>();
  upstream->set_handler([&](const FaultUpstream::Request& r) {
    if (r.target == "/held") return Script::json(200, "{}").hold_head(never);
    if (r.target == "/stalled") return Script::sse({"data: a\n\n", "data: b\n\n"}).stall_after_chunks(1, never);
    return Script::sse({"data: "}).endless();
  });
  // Sends nothing, so its session is still waiting for a request when the shutdown comes.
  Socket idle(upstream->port());
  std::vector<std::unique_ptr<Socket>> busy;
  for (const char* target : {"/held", "/stalled", "/endless"}) {
    busy.push_back(std::make_unique<Socket>(upstream->port()));
    busy.back()->send(std::string("POST ") + target + " HTTP/1.1\r\nHost: up\r\nContent-Length: 0\r\n\r\n");
  }
  // Only the three busy clients send, so a count of 3 means each of them has been given its
  // script.
  upstream->wait_for_requests(3);
  upstream.reset();  // must return although no client has gone and no gate opened
  boost::system::error_code ec;
  idle.read_rest(ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace vevodaz::testing
