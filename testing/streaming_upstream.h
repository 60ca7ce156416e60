// StreamingUpstream: an upstream on 127.0.0.1 that the test drives byte by byte, over plain TCP or
// TLS, for clients that must see each piece of a stream as it is written.
//
//   vevodaz::testing::StreamingUpstream upstream;                  // or StreamingUpstream({cert, key})
//   ... client sends to upstream.base_url() + "/v1/messages" ...
//   auto exchange = upstream.next_exchange();                      // waits for a whole request
//   EXPECT_EQ(exchange->request.target, "/v1/messages");
//   exchange->write_head(200, {{"Content-Type", "text/event-stream"}});   // chunked framing
//   exchange->write_chunk("data: a\n\n");                          // the client reads it ...
//   exchange->write_chunk("data: b\n\n");                          // ... before this is written
//   exchange->end_chunks();                                        // or ->reset(), ->close()
//
// Each connection has its own thread with blocking sockets; the test thread writes the answer
// while that thread waits, and `finish()` (implied by `end_chunks`) lets it read the connection's
// next request. Waits end on events, never on time: `next_exchange` waits for a request, and
// a test that expects none must not call it. The destructor closes everything and joins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vevodaz::testing {

class StreamingUpstream {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Tls {
    std::string cert_pem;  // the server's certificate chain
    std::string key_pem;
  };

  struct Request {
    std::string method;
    std::string target;
    Headers headers;  // names as sent, in order
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
  };

  class Exchange {
   public:
    virtual ~Exchange() = default;
    Request request;
    // Raw bytes on the connection.
    virtual void write(std::string_view bytes) = 0;
    // "HTTP/1.1 {status} X", the headers, and "Transfer-Encoding: chunked" unless `headers` frames
    // the body itself (a Content-Length header).
    virtual void write_head(unsigned status, const Headers& headers) = 0;
    // One HTTP chunk of a chunked body.
    virtual void write_chunk(std::string_view data) = 0;
    // The last chunk; then the connection serves its next request.
    virtual void end_chunks() = 0;
    // The answer is complete: the connection serves its next request.
    virtual void finish() = 0;
    // Closes the connection (FIN), or resets it (RST).
    virtual void close() = 0;
    virtual void reset() = 0;
  };

  explicit StreamingUpstream(std::optional<Tls> tls = std::nullopt);
  ~StreamingUpstream();
  StreamingUpstream(const StreamingUpstream&) = delete;
  StreamingUpstream& operator=(const StreamingUpstream&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string base_url() const;
  // Waits for the next complete request on any connection.
  std::shared_ptr<Exchange> next_exchange();
  // From now on every request is answered at once by its connection's own thread with `status` and
  // `body` (Content-Length framing), and counted instead of being handed to `next_exchange`: for an
  // upstream a client must never reach, so a client that does gets its answer instead of waiting
  // for one that never comes.
  void answer_every_request(unsigned status, std::string body);
  // Requests answered by `answer_every_request` so far.
  int answered_at_once() const;
  // Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// RecordingProxy: a forward HTTP proxy on 127.0.0.1 that records what it was asked and relays it:
// absolute-form requests ("GET http://host:port/path HTTP/1.1") are sent on to the target, CONNECT
// requests get a tunnel. Host names under ".test" are connected to 127.0.0.1, and so is every
// "host:port" of the CONNECT map, at its mapped port: a client that pins
// "https://auth.example.com" reaches a loopback TLS fake (with a certificate for that name).
//
//   vevodaz::testing::RecordingProxy proxy;
//   home.set_env("HTTP_PROXY", proxy.url());              // "http://127.0.0.1:{port}"
//   proxy.map_connect("auth.example.com:443", tls_fake.port());
//   ... request ...
//   EXPECT_EQ(proxy.request_lines().at(0), "GET http://example.test:80/v1 HTTP/1.1");
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;
  // The request line of every request the proxy received, in order.
  std::vector<std::string> request_lines() const;
  // Tunnels (and relays) to `authority` ("host:port", as the client names it) go to 127.0.0.1:`port`.
  void map_connect(std::string authority, std::uint16_t port);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vevodaz::testing
