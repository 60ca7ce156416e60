// The raw HTTP/1.1 client: writes a request byte for byte as given (the tool's header-name case and
// order kept), on a fresh connection of its own, and parses the upstream's answer from that same
// connection, its body read on demand.
//
//   std::string bytes = hyper_client::build_raw_request("POST", "/v1/messages", outgoing, cases, body);
//   auto answer = co_await hyper_client::send_request(url, "POST", outgoing, body, cases, std::nullopt,
//                                                     std::chrono::seconds(600));
//   if (!answer) return answer.error();                     // ForwardFailed / Timeout, texts below
//   relay(std::move(*answer).bytes_stream());
//
// `send_request` tries the raw path when a casing record is present and falls back to a plain
// HTTP/1.1 client (the pooled client without any proxy, lower-case names) when the raw path fails
// and no proxy is given. Lower down, `exchange` is the one raw exchange with its own limits and
// deadline, for callers with stricter rules of their own (the cursor-byok client).
//
// TLS: 1.2 or 1.3, no ALPN, no client certificate; the chain must lead to a trusted root (the web
// PKI roots built into the program, plus the system's: $SSL_CERT_FILE / $SSL_CERT_DIR when set, else
// the system bundle and directory) AND name the host (DNS name or IP address). Nothing turns
// verification off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/clock.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/original_header_cases.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::hyper_client {

// The largest response head (status line, header lines and the blank line) the raw client reads.
inline constexpr std::size_t kMaxRawHead = 65536;

// The request bytes: the request line; the outgoing headers that the tool sent, in the tool's
// order and letter case (a name repeated in the tool's head takes the outgoing values one by one);
// the other outgoing headers in the map's order, in lower case; "Content-Length" when the map has
// no content-length; the blank line; the body. Values go out exactly as they stand in the map;
// no Host header is added. Never fails.
std::string build_raw_request(std::string_view method, std::string_view target, const HeaderMap& headers,
                              const forwarder::OriginalHeaderCases& cases, std::string_view body);

// What a raw exchange accepts of an answer.
struct ResponseLimits {
  std::size_t head = kMaxRawHead;  // the whole head
  std::size_t head_line = 0;       // each head line with its line feed; 0: no limit of its own
  bool head_utf8 = false;          // the head must be valid UTF-8
  std::size_t chunk_line = 0;      // each chunk-size line with its CRLF; 0: no limit of its own
  std::optional<std::uint64_t> body;  // none: the body is unlimited here (readers cap it)
};

// Where and how one exchange goes.
struct RawTarget {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // a DNS name or a numeric address, without brackets
  std::uint16_t port = 0;
};

struct ExchangeOptions {
  ResponseLimits limits;
  // Time allowed to connect (TLS excluded); none: unbounded here.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for everything after the connection (TLS, writing, the head, every body read),
  // measured on `clock` from the moment the connection stands; none: unbounded here. Each single
  // read and write checks the clock first and fails as timed out once the time has run out.
  std::optional<std::chrono::milliseconds> io_timeout;
  const Clock* clock = nullptr;  // null: the system clock
};

// Why an exchange failed, and the text the caller shows: "TCP connect failed: {chain}",
// "TLS handshake failed: {e}", "Write failed: {e}", "Response parse failed: {e}", ...
struct RawFailure {
  enum class Stage : std::uint8_t { Address, Connect, Tls, Write, Head };
  Stage stage;
  bool timed_out = false;  // the exchange's own time ran out (connect or io timeout)
  std::string text;
};

// The answer's body, read from the connection only when asked: a reader that stops asking stops
// the reads. Dropping it closes the connection. Chunks are never empty; an error text names the
// cause ("error reading a body from connection: partial message").
class RawBody final : public BodyStream {
 public:
  struct State;
  explicit RawBody(std::unique_ptr<State> state);
  ~RawBody() override;
  boost::asio::awaitable<BodyRead> next() override;
  // Closes the connection: a pending read ends with a failure, and so does every later one.
  void abort() override;
  // Whether the last failure was the exchange's own time running out.
  bool timed_out() const;

 private:
  std::unique_ptr<State> state_;
};

struct RawResponse {
  std::uint16_t status = 0;
  HeaderMap headers;  // names in lower case, values as received, in order
  std::shared_ptr<RawBody> body;
};

// One exchange on a fresh connection: connect (both address families tried, the second 300 ms
// after the first or as soon as the first has failed), TLS for "https", write `request` whole, read
// the head. For `head_request` the answer has no body, whatever its Content-Length says. Runs on
// the awaiting coroutine's executor.
boost::asio::awaitable<std::expected<RawResponse, RawFailure>> exchange(const RawTarget& target, std::string request,
                                                                        bool head_request,
                                                                        const ExchangeOptions& options);

// The raw path for an upstream URL: scheme (default "https"), host ("URI has no host"), port (the
// URL's, else 443 for https, else 80), target (path and query, "/" when empty); the request built
// by `build_raw_request`; every failure is ForwardFailed with the exchange's text.
boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_raw_request(
    std::string_view url, std::string_view method, const HeaderMap& headers,
    const forwarder::OriginalHeaderCases& cases, std::string_view body);

// The raw path with its fallback: logs "[HyperClient] Sending request: target={masked url}, ...";
// with a non-empty casing record runs `send_raw_request` under `timeout` (Timeout "请求超时: {secs}s"
// when it elapses, no fallback); a raw failure is the result when a proxy URL is given, otherwise
// it is logged and the whole request goes out again through the plain client (under a new timer of
// the same length: Timeout "请求超时: {secs}s", ForwardFailed "上游请求失败: {chain}"). A proxy URL
// is never tunnelled through: this system installs none, so one given fails the raw path with
// ForwardFailed "Proxy URL not supported".
boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_request(
    std::string_view url, std::string_view method, const HeaderMap& headers, std::string_view body,
    const std::optional<forwarder::OriginalHeaderCases>& cases, const std::optional<std::string>& proxy_url,
    std::chrono::milliseconds timeout);

}  // namespace vevodaz::proxy::hyper_client
