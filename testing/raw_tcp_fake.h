// RawTcpFake: a loopback capture server for tests that need raw control of both directions: it
// records the exact bytes of every request and answers with scripted bytes (broken framing,
// oversized heads, resets, trickled or withheld replies), over plain TCP or TLS.
//
//   vevodaz::testing::RawTcpFake fake([](const RawTcpFake::Request& r) {
//     return RawTcpFake::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]"};
//   });
//   client.send(fake.base_url() + "/x", ...);
//   EXPECT_EQ(fake.requests().at(0).bytes, "POST /x HTTP/1.1\r\nX-Api-Key: k\r\n...");
//
//   RawTcpFake tls(handler, pki.issue({"localhost"}, {"127.0.0.1"}));   // TLS with that certificate
//
// Each connection is served on the server thread, one at a time: the request head and a
// Content-Length body are read, the handler's bytes are written, then the connection is closed
// (with `reset`, abortively: the peer sees a reset), or with `stall` left open and silent until the
// client closes it or the fake stops. A connection that closes before its head is complete is
// recorded too (`complete` false). The fake listens on 127.0.0.1, or on the numeric address given
// ("::1" for IPv6 loopback), at a port the system picks. Nothing waits on the clock except the
// 20 ms poll that lets the destructor stop the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_pki.h"

namespace vevodaz::testing {

class RawTcpFake {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;   // the whole head, request line and blank line included
    std::string body;   // the Content-Length body
    std::string bytes;  // everything received, exactly: head and body
    bool complete = true;  // false: the peer closed before the head (or body) was whole
  };
  struct Reply {
    std::string bytes;
    bool stall = false;  // after the bytes, keep the connection open and say nothing
    // Called after each single byte is sent (the bytes then go one by one): a test moves its
    // clock here to make a peer that trickles without taking real time.
    std::function<void()> after_each_byte = nullptr;
    bool reset = false;  // end with a reset instead of an orderly close
  };
  using Handler = std::function<Reply(const Request&)>;

  // `port` 0: one the system picks (a nonzero port is only ever one another fake was given, to
  // share it across address families).
  explicit RawTcpFake(Handler handler, std::string host = "127.0.0.1", std::uint16_t port = 0);
  // TLS with `identity` on 127.0.0.1.
  RawTcpFake(Handler handler, const TestLeaf& identity);
  ~RawTcpFake();
  RawTcpFake(const RawTcpFake&) = delete;
  RawTcpFake& operator=(const RawTcpFake&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:{port}" ("https://" for TLS; IPv6 in brackets).
  std::string base_url() const;
  // Every request so far, complete or not, in arrival order.
  std::vector<Request> requests() const;
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Tls;
  void listen(std::uint16_t port);
  void serve();
  void handle(int conn);

  Handler handler_;
  std::string host_;
  bool v6_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Tls> tls_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::thread thread_;
};

// An HTTP/1.1 answer with Content-Length framing and a JSON content type.
std::string http_answer(unsigned status, const std::string& body);

}  // namespace vevodaz::testing
