/*
 * Carries out one blocking HTTP exchange with a service at a numeric address. The request is
 * assembled as text, a coroutine sends it through the proxy's raw client and gathers the body, and
 * the caller's thread drives that coroutine to its end on its own event loop. Failures of the raw
 * client are reduced to three kinds; a status code is passed on unjudged.
 */
#include "tool-config/own/byok_client.h"

#include <future>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "engine/core/clock.h"
#include "engine/proxy/upstream/raw_client.h"

namespace vevodaz::tool_config::own {
namespace {

namespace asio = boost::asio;
namespace raw = proxy::hyper_client;
using Failure = std::unexpected<ByokFailure>;

// The caller's monotonic reading as a Clock, so the raw client measures the deadline on it.
class ReadingClock final : public Clock {
 public:
  explicit ReadingClock(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}
  std::chrono::steady_clock::time_point steady_now() const override { return now_(); }
  // Only the monotonic reading is replaced; wall-clock time still comes from the system.
  std::chrono::system_clock::time_point utc_now() const override { return Clock::system().utc_now(); }

 private:
  std::function<std::chrono::steady_clock::time_point()> now_;
};

// The service's framing limits: a head line of 8,192 bytes, a head of 65,536, a chunk-size line of
// 128, a body of 1,048,576 whatever its framing; the head must be UTF-8.
raw::ResponseLimits byok_limits() {
  raw::ResponseLimits limits;
  limits.head = kByokMaxHead;
  limits.head_line = kByokMaxHeadLine;
  limits.head_utf8 = true;
  limits.chunk_line = kByokMaxChunkLine;
  limits.body = kByokMaxBody;
  return limits;
}

// The stage is checked before the timeout flag, so a connect that timed out is `Unreachable` and
// not `TimedOut`.
ByokFailure kind_of(const raw::RawFailure& f) {
  if (f.stage == raw::RawFailure::Stage::Connect || f.stage == raw::RawFailure::Stage::Address) {
    return ByokFailure::Unreachable;
  }
  return f.timed_out ? ByokFailure::TimedOut : ByokFailure::Broken;
}

// The parameters are references, which the suspended coroutine does not keep alive: the caller
// must hold all three until it has finished.
asio::awaitable<std::expected<ByokResponse, ByokFailure>> run_exchange(const raw::RawTarget& target,
                                                                       const std::string& request,
                                                                       const raw::ExchangeOptions& options) {
  auto answer = co_await raw::exchange(target, request, false, options);
  if (!answer) co_return Failure(kind_of(answer.error()));
  ByokResponse response{answer->status, {}};
  while (true) {
    auto chunk = co_await answer->body->next();
    // Two levels of absence: no result is a failure, and the part of the body read so far is
    // dropped; a result without a chunk is the regular end.
    if (!chunk) co_return Failure(answer->body->timed_out() ? ByokFailure::TimedOut : ByokFailure::Broken);
    if (!*chunk) break;
    response.body += **chunk;
  }
  co_return response;
}

}  // namespace

std::expected<ByokResponse, ByokFailure> Client::send(std::string_view method, std::string_view path,
                                                      const std::optional<std::string>& body) const {
  boost::system::error_code ec;
  // Parses numeric addresses only and resolves no names, so "localhost" or an empty host ends here
  // without a connection attempt.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return Failure(ByokFailure::Unreachable);
  // An IPv6 address needs brackets to set its own colons apart from the port's, as in
  // "[::1]:8080".
  const std::string authority =
      address.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n",
                                    method, path, authority);
  // The length counts bytes: `{"models":[]}` gives 13. An empty but present body still sends both
  // headers, with length 0.
  if (body) request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  request += "\r\n";
  if (body) request += *body;

  // Declared at function level because `options.clock` points into it until the loop has ended.
  std::optional<ReadingClock> reading;
  if (now) reading.emplace(now);
  raw::ExchangeOptions options;
  options.limits = byok_limits();
  options.connect_timeout = connect_timeout;
  options.io_timeout = request_timeout;
  options.clock = reading ? &*reading : nullptr;
  const raw::RawTarget target{"http", host, port};

  // A private loop on the calling thread: the caller is a blocking worker, never an io thread.
  asio::io_context io;
  auto done = asio::co_spawn(io, run_exchange(target, request, options), asio::use_future);
  // Returns once the loop has no work left, so the future is ready by then; `get` also rethrows an
  // exception that left the coroutine.
  io.run();
  return done.get();
}

}  // namespace vevodaz::tool_config::own
