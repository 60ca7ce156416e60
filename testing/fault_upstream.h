// FaultUpstream: a scripted upstream on 127.0.0.1 that answers each request with a script: a whole
// JSON body, an event stream, an error status, or one of the ways a real upstream fails midway
// (a held head, a stall, a reset, a cut, an event that never ends). It records every connection.
//
//   vevodaz::testing::FaultUpstream upstream;                       // port 0: the system chooses
//   AsyncEvent go;
//   upstream.set_script(FaultUpstream::Script::sse({"data: a\n\n", "data: b\n"}).cut_after(2));
//   upstream.set_script(FaultUpstream::Script::json(200, R"({"ok":true})").hold_head(go));
//   ... client sends; upstream.wait_for_requests(1); go.set(); ...
//   EXPECT_EQ(upstream.connections().at(0).end, FaultUpstream::End::Cut);
//
// One io thread serves every connection. Nothing waits on the clock: a held head or a stall goes
// on when its event is set or when the client closes, whichever comes first, and an endless event
// is written only as fast as the client reads it. The destructor closes every connection and joins
// the thread. Scripts and handlers run on the server thread; the records may be read from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/async_mutex.h"

namespace vevodaz::testing {

class FaultUpstream {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string target;
    Headers headers;  // names as sent, in order
    std::string body;
    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
  };

  // How a response body is framed.
  enum class Framing {
    Length,   // Content-Length: the whole body's size, whatever is actually written
    Chunked,  // Transfer-Encoding: chunked, one HTTP chunk per script chunk, flushed one by one
  };

  // How a response ends after its chunks.
  enum class Ending {
    Complete,  // the body is finished (final chunk for chunked bodies); the connection stays open
    Cut,       // the server closes (FIN) without finishing the body
    Reset,     // the server resets the connection (RST)
    Endless,   // the last chunk never ends: filler bytes without a line feed until the client goes
  };

  struct Script {
    unsigned status = 200;
    Headers headers;
    Framing framing = Framing::Length;
    std::vector<std::string> chunks;
    // Chunks written before the ending (all of them when absent). 0 with Reset: a reset right
    // after the head.
    std::optional<std::size_t> end_after;
    Ending ending = Ending::Complete;
    // The head waits for this event (or the client leaving).
    std::optional<AsyncEvent> head_gate;
    // After `stall_after` chunks, the stream waits for `stall_gate` (or the client leaving); with
    // n equal to the chunks written, the wait comes right before the ending (a reset after the head
    // the client has surely read: `stall_after_chunks(0, gate).reset_after(0)`).
    std::optional<std::size_t> stall_after;
    std::optional<AsyncEvent> stall_gate;

    // A whole JSON body with that status ("application/json", Content-Length).
    static Script json(unsigned status, std::string body, Headers extra = {});
    // 429 with a JSON error body and "retry-after: 1".
    static Script rate_limited();
    // A chunked "text/event-stream" body, each chunk flushed by itself.
    static Script sse(std::vector<std::string> chunks);

    // The whole body split at byte `at` into two chunks (for a reset or cut mid-body).
    Script& split_at(std::size_t at);
    Script& hold_head(AsyncEvent gate);
    Script& stall_after_chunks(std::size_t n, AsyncEvent gate);
    Script& cut_after(std::size_t n);
    Script& reset_after(std::size_t n);
    Script& endless();
  };

  enum class End {
    Open,      // still connected
    ByClient,  // the client closed (or reset) its side first
    ByServer,  // the server closed after a finished response or at shutdown
    Cut,       // the script cut the body
    Reset,     // the script reset the connection
  };

  struct Connection {
    std::uint64_t id = 0;
    std::vector<Request> requests;
    End end = End::Open;
  };

  using Handler = std::function<Script(const Request&)>;

  // Binds 127.0.0.1 port 0 and serves. Until a script is set, every request gets 200 "{}".
  FaultUpstream();
  ~FaultUpstream();
  FaultUpstream(const FaultUpstream&) = delete;
  FaultUpstream& operator=(const FaultUpstream&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // Every later request gets this script / the handler's script.
  void set_script(Script script);
  void set_handler(Handler handler);

  // Records, in accept order (less those forgotten).
  std::vector<Connection> connections() const;
  // Drops the records of ended connections (a long run keeps only what is open); the counts
  // below and `wait_for_*` are not affected.
  void forget_ended_connections();
  std::size_t request_count() const;
  std::size_t open_connections() const;

  // Block the calling thread (never the server's) until that many requests have arrived / that
  // many connections have ended. No time limit: the test knows the condition will come.
  void wait_for_requests(std::size_t n) const;
  void wait_for_ended(std::size_t n) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vevodaz::testing
