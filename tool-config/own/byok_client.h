// The minimal HTTP/1.1 client for the cursor-byok service on the loopback interface: one
// connection per exchange, a connect timeout, and one deadline for everything after the connection
// (so a peer that trickles bytes cannot hold the caller longer than `request_timeout`), with hard
// limits on the head, each line, chunk framing and the body. It runs the proxy's raw HTTP/1.1
// client (engine/proxy/upstream/raw_client.h) with the service's request bytes, limits and deadline, on a
// private event loop of the calling thread.
//
//   Client client{std::chrono::seconds(2), std::chrono::seconds(5), port, "::1"};
//   auto r = client.send("GET", "/__byok-api__/api/models", std::nullopt);
//   if (!r && r.error() == ByokFailure::Unreachable) { ... }   // not running
//   if (r && r->status / 100 == 2) parse(r->body);
//
// `send` never fails because of a status code; the caller judges it. It blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vevodaz::tool_config::own {

inline constexpr std::size_t kByokMaxBody = 1048576;
inline constexpr std::size_t kByokMaxHead = 65536;
inline constexpr std::size_t kByokMaxHeadLine = 8192;
inline constexpr std::size_t kByokMaxChunkLine = 128;

struct ByokResponse {
  std::uint16_t status = 0;
  std::string body;  // at most kByokMaxBody bytes
};

enum class ByokFailure {
  Unreachable,  // the TCP connection was not established (refused, no route, connect timeout)
  TimedOut,     // a read or write timed out, the request deadline included
  Broken,       // any other I/O error and every framing or limit violation
};

struct Client {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds request_timeout;
  std::uint16_t port = 0;
  // The numeric IPv4 or IPv6 address (no brackets) of the service's own listening socket; any
  // other text is Unreachable. It is also the Host header's name ("[::1]:port" for IPv6).
  std::string host = "127.0.0.1";
  // The monotonic clock both timeouts are measured on; empty: std::chrono::steady_clock. Waits
  // still pass in real time: a test clock decides only when a deadline has passed.
  std::function<std::chrono::steady_clock::time_point()> now;

  // One exchange: `method` "GET", "POST" or "DELETE", `path` absolute, `body` JSON bytes or none
  // (then neither Content-Type nor Content-Length is sent). The connection is closed on return.
  [[nodiscard]] std::expected<ByokResponse, ByokFailure> send(std::string_view method, std::string_view path,
                                                              const std::optional<std::string>& body) const;
};

}  // namespace vevodaz::tool_config::own
