// The last stage of one forwarding attempt: sends the finished request through the raw HTTP/1.1
// client (the tool's header-name case kept) or the pooled client, and reads the answer.
//
//   AttemptSend request{.method = "POST", .upstream_url = url, .log_url = masked, .headers = &outbound,
//                       .body = body_bytes, .is_streaming = true, .api_format = "openai_responses"};
//   auto answer = co_await send_attempt(request, settings);
//   if (!answer) return fail(answer.error());   // Timeout, ForwardFailed, UpstreamError(status, text)
//   relay(std::move(*answer));                   // a checked 2xx answer, streams still open
//
// Client choice: the raw client when the header plan wants the exact header case and no SOCKS
// proxy is in play; the pooled client otherwise. A loopback upstream never goes through a proxy.
// Time limits: the attempt timeout is `non_streaming_timeout` (600 s when zero), or for a stream
// `streaming_first_byte_timeout` when that is not zero. The raw client runs under it; the pooled
// client gets 24 h for a stream (its head wait bounded by the attempt timeout) and
// `non_streaming_timeout` (or its own settings when zero) for the rest.
// Only a 2xx answer is a success, and only after the success check (response_check.h); any other
// status is read (at most 128 MiB, decoded when it can be) and returned as UpstreamError with its
// text, or without one when the bytes are not UTF-8, and its retry-after and x-ratelimit-*
// headers (`retry_signal_headers`, error.h).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/clock.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/original_header_cases.h"
#include "engine/proxy/forwarder/response_check.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::http_client {
struct Request;
struct SendError;
}  // namespace vevodaz::proxy::http_client

namespace vevodaz::proxy::forwarder {

// Error answers are read and decoded up to this many bytes.
inline constexpr std::size_t kErrorBodyLimit = 134'217'728;
// The attempt timeout when `non_streaming_timeout` is zero.
inline constexpr std::chrono::seconds kDefaultAttemptTimeout{600};
// The pooled client's request timeout for a streamed request.
inline constexpr std::chrono::seconds kStreamRequestTimeout{86'400};

// One finished request. Everything is borrowed: it must outlive the `send_attempt` call.
struct AttemptSend {
  std::string_view method;
  std::string_view upstream_url;
  std::string_view log_url;           // the URL as the raw client's errors show it (read on that path only)
  const HeaderMap* headers = nullptr;  // the outbound header map, sent in its order
  std::string_view body;
  // The string `body` views, when the caller lets the send take it: the pooled client then sends
  // those bytes without a copy, and neither `body` nor this string is read afterwards. Null: the
  // pooled client copies `body`.
  std::string* movable_body = nullptr;
  // The letter case of the client's own header names, when its request carried a record of it.
  const OriginalHeaderCases* header_cases = nullptr;
  bool is_streaming = false;
  bool preserve_exact_header_case = false;
  std::optional<std::string_view> api_format;
  const boost::json::value* opaque_request_body = nullptr;
  bool codex_to_anthropic = false;
  // The quota token of a Codex official request, the client's headers, and the clock the answer's
  // observation is dated by (null: the system's), for quota protection.
  std::optional<std::string_view> quota_token;
  const HeaderMap* client_headers = nullptr;
  const Clock* clock = nullptr;
};

// The two clients and the installed proxy, as the send sees them; tests replace them.
class UpstreamClients {
 public:
  virtual ~UpstreamClients() = default;
  // The explicitly installed proxy URL, if any.
  virtual std::optional<std::string> current_proxy_url() const;
  // The raw client with its fallback (upstream/raw_client.h `send_request`).
  virtual boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_raw(
      std::string_view url, std::string_view method, const HeaderMap& headers, std::string_view body,
      const std::optional<OriginalHeaderCases>& cases, const std::optional<std::string>& proxy_url,
      std::chrono::milliseconds timeout) const;
  // The pooled client for `request.url` (upstream/http_client.h `get_for_url(...).send`).
  virtual boost::asio::awaitable<std::expected<ProxyResponse, http_client::SendError>> send_pooled(
      http_client::Request request) const;

  // The real clients. Lives for the whole process.
  static const UpstreamClients& real();
};

// The attempt timeout for these settings (see the top of this file).
std::chrono::seconds attempt_timeout(const SuccessCheckSettings& settings, bool is_streaming);

// Sends `request` and reads its answer; the result is the attempt's answer or its error.
// `settings` gives the two timeouts, the timer and the rectifier hooks (quota observation and the
// success check's opaque-state rules).
boost::asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_attempt(
    const AttemptSend& request, const SuccessCheckSettings& settings,
    const UpstreamClients& clients = UpstreamClients::real());

}  // namespace vevodaz::proxy::forwarder
