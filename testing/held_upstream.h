// HeldUpstream: an upstream on 127.0.0.1 that takes one request and holds its answer, for tests of a
// client that must be in flight when something ends it, and seen to let go.
//
//   vevodaz::testing::HeldUpstream upstream;
//   ... a client sends to upstream.base_url() + "/v1/models" ...
//   upstream.wait_for_request();          // the head is whole; nothing has been answered
//   ... end the client ...
//   upstream.wait_for_close();            // the client closed its connection
//   upstream.answer(http_answer(200, body));   // what a client still there would have received
//
// One connection, served on the upstream's own thread with blocking sockets; the waits end on
// events, never on time. The thread reads nothing of the process but the upstream itself, so an
// upstream that is never destroyed may hold its answer past the end of main. The destructor sends
// nothing more, closes the connection and joins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vevodaz::testing {

class HeldUpstream {
 public:
  HeldUpstream();
  ~HeldUpstream();
  HeldUpstream(const HeldUpstream&) = delete;
  HeldUpstream& operator=(const HeldUpstream&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // Blocks until the first request's head has arrived whole; the head as received.
  std::string wait_for_request();
  // Blocks until the client has closed the connection (before or after its request).
  void wait_for_close();
  // Sends `bytes` on the connection, then ends the upstream's side of it. Nothing reaches a client
  // that has gone; a write to it fails quietly.
  void answer(std::string bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vevodaz::testing
