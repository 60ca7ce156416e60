// ProxyResponse: an upstream answer as every later stage reads it, whichever client produced it.
//
//   ProxyResponse answer = ...;                        // from http_client or the raw client
//   if (answer.status() / 100 != 2) ...;
//   if (answer.is_sse()) relay(std::move(answer).bytes_stream());
//   auto body = co_await std::move(answer).bytes_with_limit(kMaxUpstreamBody);   // or a ProxyError
//
//   auto rebuilt = ProxyResponse::streamed(200, headers, {"data: a\n\n"});      // stored chunks
//   auto joined = ProxyResponse::with_prefix(200, headers, {first_chunk}, std::move(rest));
//
// Status, headers, `is_sse` and `is_json` may be asked any number of times; the body is consumed
// once, by `bytes_stream` or `bytes_with_limit` (both take the response by rvalue). Bodies are
// never decoded here: the Content-Encoding header stays as the upstream sent it. Dropping a response
// whose body is still live abandons the transfer behind it (the connection is closed or returned to
// its pool as its client decides).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::hyper_client {

// The body limit of the forwarding attempt, the success checks and response processing (128 MiB).
inline constexpr std::size_t kMaxUpstreamBody = 134'217'728;

class ProxyResponse {
 public:
  // Where the body comes from. `Connection`: a raw HTTP/1 connection (or its fallback client);
  // `Pooled`: the pooled client; `Buffered`: one stored body; `Streamed`: stored chunks, possibly
  // followed by a live rest.
  enum class Form : std::uint8_t { Connection, Pooled, Buffered, Streamed };

  // A body read from a raw HTTP/1 connection. `body` yields chunks until the end or an error text
  // that already holds the whole cause chain.
  static ProxyResponse connection(std::uint16_t status, HeaderMap headers, std::shared_ptr<BodyStream> body);
  // A body read through the pooled client; same contract as `connection`.
  static ProxyResponse pooled(std::uint16_t status, HeaderMap headers, std::shared_ptr<BodyStream> body);
  // A whole body already in memory.
  static ProxyResponse buffered(std::uint16_t status, HeaderMap headers, std::string body);
  // Stored chunks in order, then the end.
  static ProxyResponse streamed(std::uint16_t status, HeaderMap headers, std::vector<std::string> chunks);
  // Stored chunks (already read from `rest`'s source), then whatever `rest` still yields: how a
  // check that peeked at the first chunk hands the stream on unchanged.
  static ProxyResponse with_prefix(std::uint16_t status, HeaderMap headers, std::vector<std::string> chunks,
                                   std::shared_ptr<BodyStream> rest);

  ProxyResponse(ProxyResponse&&) noexcept;
  ProxyResponse& operator=(ProxyResponse&&) noexcept;
  ~ProxyResponse();

  Form form() const { return form_; }
  std::uint16_t status() const { return status_; }
  // Names in lower case, values as received, repeated names in order.
  const HeaderMap& headers() const { return headers_; }

  // Yes when the first Content-Type is plain text (tab or 0x20..0x7E) and contains
  // "text/event-stream" (case-sensitive, anywhere).
  bool is_sse() const;
  // Yes when the first Content-Type is plain text and its media type (before ";", trimmed,
  // lower-cased) is "application/json" or ends with "+json".
  bool is_json() const;

  // The body as chunks: never an empty chunk, except the one chunk of an empty `Buffered` body. A
  // read failure is the stream's error text (the cause chain). Consumes the response.
  std::shared_ptr<BodyStream> bytes_stream() &&;

  // The whole body, at most `limit` bytes (exactly `limit` passes). Fails with
  // UpstreamBodyTooLarge carrying the size reached with the chunk that crossed the limit (a
  // `Buffered` body: its length), without reading further; a read error fails with ForwardFailed
  // "Failed to read response body: {chain}" and the bytes read so far are dropped. A body cut short
  // is an error, never a whole body. Consumes the response.
  boost::asio::awaitable<std::expected<std::string, ProxyError>> bytes_with_limit(std::size_t limit) &&;

  // `bytes_with_limit` under a deadline of the caller's: nullopt when `timeout` elapsed first (the
  // caller reports its own timeout; the body is dropped).
  boost::asio::awaitable<std::optional<std::expected<std::string, ProxyError>>> timed_bytes_with_limit(
      std::size_t limit, std::chrono::steady_clock::duration timeout) &&;

 private:
  ProxyResponse(Form form, std::uint16_t status, HeaderMap headers);

  Form form_;
  std::uint16_t status_;
  HeaderMap headers_;
  std::string buffered_;                     // Buffered
  std::vector<std::string> chunks_;          // Streamed: stored chunks
  std::shared_ptr<BodyStream> body_;         // Connection, Pooled; Streamed: the live rest, if any
  bool consumed_ = false;
};

}  // namespace vevodaz::proxy::hyper_client

namespace vevodaz::proxy {
using hyper_client::ProxyResponse;
}  // namespace vevodaz::proxy
