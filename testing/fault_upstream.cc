/*
 * Runs a small HTTP/1.1 server on one background thread that answers requests from scripts and
 * breaks off where a script says so. The accept loop records each connection and starts a
 * coroutine that reads a request, asks the current handler for a script, records the request and
 * plays the script. Playing it either leaves the connection ready for the next request or yields
 * how it ended. Sockets and the stop flag belong to the server thread, while a mutex guards the
 * handler, records and counters that other threads reach.
 */
#include "testing/fault_upstream.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/http_headers.h"

namespace vevodaz::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;
constexpr std::size_t kFillerBytes = 16 * 1024;

// The length line is in hex and counts the data alone, so 9 bytes become "9\r\n", the data and
// "\r\n". Empty data would give "0\r\n\r\n", which ends a chunked body, so `answer` skips empty
// chunks.
std::string chunk_frame(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string framed(size, static_cast<std::size_t>(n));
  framed.append(data);
  framed += "\r\n";
  return framed;
}

}  // namespace

std::optional<std::string> FaultUpstream::Request::header(std::string_view name) const {
  return find_header(headers, name);
}

FaultUpstream::Script FaultUpstream::Script::json(unsigned status, std::string body, Headers extra) {
  Script s;
  s.status = status;
  s.headers.emplace_back("content-type", "application/json");
  for (auto& h : extra) s.headers.push_back(std::move(h));
  s.chunks.push_back(std::move(body));
  return s;
}

FaultUpstream::Script FaultUpstream::Script::rate_limited() {
  return json(429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})", {{"retry-after", "1"}});
}

FaultUpstream::Script FaultUpstream::Script::sse(std::vector<std::string> chunks) {
  Script s;
  s.headers.emplace_back("content-type", "text/event-stream");
  s.headers.emplace_back("cache-control", "no-cache");
  s.framing = Framing::Chunked;
  s.chunks = std::move(chunks);
  return s;
}

// Joins the chunks first, so earlier boundaries are lost and counts for a stall or cut refer to
// the two new chunks. The 10 bytes {"id":"x"} split at 4 give {"id and ":"x"}. An offset past the
// end is clamped and leaves an empty second chunk.
FaultUpstream::Script& FaultUpstream::Script::split_at(std::size_t at) {
  std::string whole;
  for (const auto& c : chunks) whole += c;
  at = std::min(at, whole.size());
  chunks = {whole.substr(0, at), whole.substr(at)};
  return *this;
}

FaultUpstream::Script& FaultUpstream::Script::hold_head(AsyncEvent gate) {
  head_gate = std::move(gate);
  return *this;
}

FaultUpstream::Script& FaultUpstream::Script::stall_after_chunks(std::size_t n, AsyncEvent gate) {
  stall_after = n;
  stall_gate = std::move(gate);
  return *this;
}

FaultUpstream::Script& FaultUpstream::Script::cut_after(std::size_t n) {
  end_after = n;
  ending = Ending::Cut;
  return *this;
}

FaultUpstream::Script& FaultUpstream::Script::reset_after(std::size_t n) {
  end_after = n;
  ending = Ending::Reset;
  return *this;
}

// Leaves `end_after` alone, so the filler follows all chunks unless an earlier call limited them.
// Like `cut_after` and `reset_after` it sets `ending`, so the last of these called wins.
FaultUpstream::Script& FaultUpstream::Script::endless() {
  ending = Ending::Endless;
  return *this;
}

struct FaultUpstream::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Server thread only.
  bool stopping = false;
  AsyncEvent shutdown;
  std::map<std::uint64_t, std::weak_ptr<tcp::socket>> sockets;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;                              // guarded by mutex
  std::map<std::uint64_t, Connection> records;  // guarded by mutex; by id
  std::uint64_t accepted = 0;                   // guarded by mutex
  std::size_t requests = 0;                     // guarded by mutex
  std::size_t ended = 0;                        // guarded by mutex
  std::size_t open = 0;                         // guarded by mutex

  // Returns a copy so that the handler runs without the mutex: it may then read the records or set
  // another handler without deadlock.
  Handler current_handler() {
    std::lock_guard lock(mutex);
    return handler;
  }

  void record_request(std::uint64_t id, Request request) {
    {
      std::lock_guard lock(mutex);
      if (auto it = records.find(id); it != records.end()) it->second.requests.push_back(std::move(request));
      ++requests;
    }
    changed.notify_all();
  }

  // The record and both counters change under one lock, so whoever wakes from `wait_for_ended`
  // also sees the final `end`.
  void record_end(std::uint64_t id, End end) {
    {
      std::lock_guard lock(mutex);
      if (auto it = records.find(id); it != records.end()) it->second.end = end;
      ++ended;
      --open;
    }
    changed.notify_all();
  }

  // Completes when the client has closed or reset its side; while it merely sends more bytes it
  // waits for the server's shutdown instead.
  asio::awaitable<void> client_gone(tcp::socket& socket) {
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (ec) co_return;
      char probe = 0;
      boost::system::error_code peek_ec;
      // Peeking leaves the byte in place for the next request read; would_block means the socket
      // was not readable after all.
      const std::size_t n = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block) continue;
      if (peek_ec || n == 0) co_return;
      // Unread bytes keep the socket readable, so another wait_read would complete at once and the
      // loop would spin. Closing the socket doesn't wake this wait, which is why `stop` also sets
      // `shutdown`.
      co_await shutdown.async_wait(as_tuple(use_awaitable));
      co_return;
    }
  }

  // True when the gate opened, false when the client went away first.
  asio::awaitable<bool> wait_gate(tcp::socket& socket, AsyncEvent& gate) {
    // `||` takes the first to finish and cancels the other; index 0 is the gate. At shutdown
    // `client_gone` finishes, so a gate nobody opens can't hold up the server.
    auto outcome = co_await (gate.async_wait(as_tuple(use_awaitable)) || client_gone(socket));
    co_return outcome.index() == 0 && !stopping;
  }

  // The bytes aren't copied, so their storage must last until the write completes. On false the
  // callers look at `stopping` to tell which side ended the connection.
  asio::awaitable<bool> write(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), as_tuple(use_awaitable));
    co_return !ec;
  }

  std::string head(const Script& script, bool keep_alive) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(script.status));
    std::string text = "HTTP/1.1 " + std::to_string(script.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
    for (const auto& [k, v] : script.headers) text += k + ": " + v + "\r\n";
    if (script.framing == Framing::Chunked) {
      text += "transfer-encoding: chunked\r\n";
    } else {
      std::size_t total = 0;
      // Counts every chunk, even those a cut or reset will drop, so the client sees a body shorter
      // than announced.
      for (const auto& c : script.chunks) total += c.size();
      text += "content-length: " + std::to_string(total) + "\r\n";
    }
    if (!keep_alive) text += "connection: close\r\n";
    text += "\r\n";
    return text;
  }

  // Answers one request; returns how the connection ends, or none to read the next request.
  asio::awaitable<std::optional<End>> answer(tcp::socket& socket, const Script& script, bool keep_alive) {
    std::optional<AsyncEvent> head_gate = script.head_gate;
    std::optional<AsyncEvent> stall_gate = script.stall_gate;
    if (head_gate && !co_await wait_gate(socket, *head_gate)) co_return stopping ? End::ByServer : End::ByClient;
    // Named locals, never temporaries, inside co_await expressions (g++ 12 mis-copies them).
    const std::string head_text = head(script, keep_alive);
    if (!co_await write(socket, head_text)) co_return stopping ? End::ByServer : End::ByClient;
    const bool chunked = script.framing == Framing::Chunked;
    // A complete ending ignores `end_after`. Otherwise the smaller count holds: with 3 chunks and
    // `cut_after(2)` the limit is 2, and chunks 0 and 1 are written.
    const std::size_t limit =
        script.ending == Ending::Complete ? script.chunks.size() : std::min(script.end_after.value_or(script.chunks.size()), script.chunks.size());
    // Runs one pass beyond the last chunk so that a stall right before the ending is honoured:
    // with limit 2 and `stall_after` 2, the pass for i = 2 waits and then breaks. A `stall_after`
    // above the limit never waits.
    for (std::size_t i = 0; i <= limit; ++i) {
      if (script.stall_after && *script.stall_after == i && stall_gate && !co_await wait_gate(socket, *stall_gate)) {
        co_return stopping ? End::ByServer : End::ByClient;
      }
      if (i == limit) break;
      const std::string& chunk = script.chunks[i];
      if (chunk.empty()) continue;
      const std::string bytes = chunked ? chunk_frame(chunk) : chunk;
      if (!co_await write(socket, bytes)) co_return stopping ? End::ByServer : End::ByClient;
    }
    boost::system::error_code ec;
    switch (script.ending) {
      case Ending::Complete:
        if (chunked && !co_await write(socket, "0\r\n\r\n")) co_return stopping ? End::ByServer : End::ByClient;
        // The head has announced "connection: close" in this case, so the session must end.
        // Otherwise returning none sends it back to read the next request.
        if (!keep_alive) {
          socket.shutdown(tcp::socket::shutdown_send, ec);
          co_return End::ByServer;
        }
        co_return std::nullopt;
      case Ending::Cut:
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        co_return End::Cut;
      case Ending::Reset:
        // Lingering with a zero timeout makes `close` drop unsent data and send RST instead of
        // FIN.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        co_return End::Reset;
      case Ending::Endless: {
        const std::string filler(kFillerBytes, 'x');
        const std::string framed = chunked ? chunk_frame(filler) : filler;
        // One frame is in flight at a time, so a client that stops reading suspends the loop. Only
        // a failed write ends it, whether the client left or `stop` closed the socket.
        while (co_await write(socket, framed)) {
        }
        co_return stopping ? End::ByServer : End::ByClient;
      }
    }
    co_return End::ByServer;
  }

  asio::awaitable<void> session(std::shared_ptr<tcp::socket> socket, std::uint64_t id) {
    boost::system::error_code ec;
    // The peek in `client_gone` relies on would_block; on a blocking socket it could hold up the
    // one server thread.
    socket->non_blocking(true, ec);
    socket->set_option(tcp::no_delay(true), ec);
    // Lives across requests, since a read may take in the start of the next one; the parser is new
    // each time because it handles a single message.
    beast::flat_buffer buffer;
    End end = End::ByServer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [read_ec, read_n] = co_await http::async_read(*socket, buffer, parser, as_tuple(use_awaitable));
      if (read_ec) {
        end = stopping ? End::ByServer : End::ByClient;
        break;
      }
      const auto& msg = parser.get();
      Request request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      Handler h = current_handler();
      const Script script = h ? h(request) : Script::json(200, "{}");
      // Comes after the handler has returned, so once `wait_for_requests` wakes, this request's
      // script is already chosen and a new `set_script` affects later ones only. The handler
      // doesn't yet find its own request in the records.
      record_request(id, std::move(request));
      auto ended = co_await answer(*socket, script, keep_alive);
      if (ended) {
        end = *ended;
        break;
      }
    }
    socket->close(ec);
    sockets.erase(id);
    record_end(id, end);
  }

  asio::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) {
        if (stopping) co_return;
        continue;
      }
      std::uint64_t id = 0;
      {
        // The record must exist before the session starts, as `record_request` looks it up by id.
        // Ids start at 1 and grow, so map order is accept order.
        std::lock_guard lock(mutex);
        id = ++accepted;
        records.emplace(id, Connection{id, {}, End::Open});
        ++open;
      }
      changed.notify_all();
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      sockets[id] = shared;
      asio::co_spawn(io, session(shared, id), asio::detached);
    }
  }

  void stop() {
    // Must precede the closes: `listen` returns on a failed accept only when this is set, and
    // sessions read it to report ByServer.
    stopping = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    // Closing doesn't resume the sessions here; they run after this function returns, so their
    // `sockets.erase` can't disturb the loop.
    for (auto& [id, weak] : sockets) {
      if (auto s = weak.lock()) s->close(ec);
    }
    shutdown.set();
  }
};

FaultUpstream::FaultUpstream() : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Written before the thread starts and never again, so `port` and `base_url` need no lock.
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
  // No work guard: once `stop` has closed the listener and every connection, the tasks end and
  // the thread's run returns.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultUpstream::~FaultUpstream() {
  // Sockets may be touched only on the server thread, hence the post. The thread holds a plain
  // pointer, so the join must come before `impl_` is released.
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop(); });
  impl_->thread.join();
}

std::uint16_t FaultUpstream::port() const { return impl_->port; }

std::string FaultUpstream::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FaultUpstream::set_script(Script script) {
  set_handler([script = std::move(script)](const Request&) { return script; });
}

void FaultUpstream::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<FaultUpstream::Connection> FaultUpstream::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Connection> out;
  out.reserve(impl_->records.size());
  for (const auto& [id, c] : impl_->records) out.push_back(c);
  return out;
}

void FaultUpstream::forget_ended_connections() {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->records, [](const auto& entry) { return entry.second.end != End::Open; });
}

std::size_t FaultUpstream::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FaultUpstream::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

// n is a total since construction over all connections, not a number of further requests.
void FaultUpstream::wait_for_requests(std::size_t n) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->requests >= n; });
}

void FaultUpstream::wait_for_ended(std::size_t n) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->ended >= n; });
}

}  // namespace vevodaz::testing
