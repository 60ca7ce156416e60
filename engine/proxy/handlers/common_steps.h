// Steps every forwarding route handler shares: the request body under a size limit, the decoding
// of a compressed Codex request body, the forwarded endpoint with the client's query, the row of a
// failed forward, and a description of an upstream body that could not be used which says what
// came back without quoting it.
//
//   auto body = co_await read_request_body_limited(stream, kRequestBodyLimit);
//   auto plain = decode_codex_request_body(request.headers, std::move(request.body));
//   std::string endpoint = endpoint_with_query(request.target, "/v1/responses");
//   auto outcome = co_await forward_through_chain(state, context, request, endpoint, body, app, seams);
//   co_await log_forward_error(state, context, error, is_stream);   // never fails
//   return upstream_body_parse_error("Failed to parse upstream response", e, headers, text);
//
// None holds state of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

// Request bodies, after reading and after decompression: 200 MiB.
inline constexpr std::uint64_t kRequestBodyMaxBytes = 209715200;

// Collects a streamed body, failing as soon as more than `limit` bytes have arrived with
// `RequestBodyTooLarge` carrying `limit` (not the size seen); a read failure is `InternalError`
// "Failed to read request body: {}".
boost::asio::awaitable<std::expected<std::string, ProxyError>> read_request_body_limited(BodyStream& body,
                                                                                         std::uint64_t limit);
// The same check for a body the connection has already read whole.
[[nodiscard]] std::expected<std::string, ProxyError> read_request_body_limited(std::string body, std::uint64_t limit);

// Undoes the request's content-encoding (gzip, x-gzip, deflate, br, zstd, zst, stacked) within
// kRequestBodyMaxBytes. No coding: the body unchanged, headers untouched. An unsupported or empty
// coding list: `InvalidRequest` "Unsupported request content-encoding: {}" and nothing decoded;
// output past the limit: `RequestBodyTooLarge` carrying the limit; corrupt data: `InvalidRequest`
// "Failed to decompress request body ({}): {}". On success content-encoding, content-length and
// transfer-encoding are removed from `headers`.
[[nodiscard]] std::expected<std::string, ProxyError> decode_codex_request_body(HeaderMap& headers, std::string body);

// The request body as JSON; a body that is not JSON fails with "Failed to parse request body: {}"
// (the parser's message), as InternalError (HTTP 500) or, with `as_invalid_request`, InvalidRequest (400).
[[nodiscard]] std::expected<boost::json::value, ProxyError> parse_request_body(std::string_view bytes,
                                                                             bool as_invalid_request = false);

// As parse_request_body (InternalError on bad JSON), with the value's containers and strings on an
// arena of the request's own: allocation is a pointer bump and nothing is freed node by node; the
// arena goes in one piece when the value and every copy made from it (copies keep their source's
// storage) are gone. For a body read, copied and translated within one request on one strand at a
// time (the arena is not thread-safe); what outlives the request must be copied onto the default
// storage, and the holder destroys the value (assigning null keeps its storage) to give the arena back.
[[nodiscard]] std::expected<boost::json::value, ProxyError> parse_request_body_on_arena(std::string_view bytes);

// An arena for the tree parsed from `text_bytes` of JSON text (and what is built from it), with the
// same rules as above: its first block holds `bytes_per_text_byte` times the text (4 KiB at least);
// later blocks double in size. Its large blocks are kept for later arenas (json_arena.h).
boost::json::storage_ptr json_arena(std::size_t text_bytes, std::size_t bytes_per_text_byte);

// "{endpoint}?{query}" when `uri` has a "?" (even with nothing after it), else `endpoint`.
std::string endpoint_with_query(std::string_view uri, std::string_view endpoint);

// True only when `body` is an object whose "stream" member is the JSON value true ("true" as a
// string, 1 or no member: false).
bool body_requests_stream(const boost::json::value& body);

// One forward of a handler: a forwarder made from `context` with `seams` sends `body` to
// `endpoint` through the context's provider chain, with the request's method, headers and header
// letter case. `state`, `context`, `request`, `body` and `seams` must stay valid until the await
// completes.
boost::asio::awaitable<forwarder::ForwardOutcome> forward_through_chain(const ProxyState& state,
                                                                       const RequestContext& context,
                                                                       const HttpRequest& request,
                                                                       std::string_view endpoint,
                                                                       const boost::json::value& body, AppType app,
                                                                       const forwarder::ForwarderSeams& seams);

// After a failed forward the context names the provider last tried (when the failure names one)
// and the model it was sent (none when the failure has none).
void adopt_forward_failure(RequestContext& context, forwarder::ForwardError& failure);

// After a successful forward the context names the provider that answered and the model it was
// sent; returns the answer's connection guard (taken out of `result`).
std::optional<ActiveConnectionGuard> adopt_forward_result(RequestContext& context, forwarder::ForwardResult& result);

// The status a failed forward is recorded with: 409, 503, 502, the upstream's own, 400, 422, 504,
// 401, 403 or 500 by kind (it differs from the HTTP answer for RequestBodyTooLarge,
// UpstreamBodyTooLarge and out-of-range upstream statuses).
std::uint16_t forward_error_status(const ProxyError& error);

// Writes one failed-request row for `error` (the `ProxyError` of the forward error); nothing while
// usage logging is off. A log over the engine database takes it as a job of the database's batch
// writer: the await ends once it is queued (or, the queue full, once there is room). Any other
// log writes it on the blocking pool and the await ends once it is written. The context's `provider` must already be the provider last
// tried. Never fails: a failed write is logged as "记录失败请求日志失败: {}". `state` and
// `context` must stay valid until the await completes.
boost::asio::awaitable<void> log_forward_error(const ProxyState& state, const RequestContext& context,
                                               const ProxyError& error, bool is_stream);

// After leading U+FEFF and then white space, the text begins with "data:", "event:", "id:",
// "retry:" or ":".
bool body_looks_like_sse(std::string_view text);

// "(content-type: {}; content-encoding: {}; body-bytes: {}; body-kind: {}; content omitted)":
// header values only when every byte is a tab or visible ASCII (else "<none>"), the body's byte
// length and its kind: "empty", "sse", "html", "binary-or-encoded", "json-like" or "text". Reads
// at most the first 4,096 characters of `body` (valid UTF-8; callers convert lossily).
std::string body_diagnostics_suffix(const HeaderMap& headers, std::string_view body);

// `TransformError` "{message}: {error} {suffix}".
ProxyError upstream_body_parse_error(std::string_view message, std::string_view error_text, const HeaderMap& headers,
                                     std::string_view body);

// `TransformError` "{base} {suffix}": base is the payload of a `TransformError`, else the error's
// display text.
ProxyError aggregate_fallback_error(ProxyError error, const HeaderMap& headers, std::string_view body);

// The headers of an answer whose JSON body the proxy decoded or rebuilt: the upstream's, less the
// entity headers, the hop-by-hop headers and content-type, every repeated value kept in its
// order; then content-type "application/json".
HeaderMap rebuilt_json_headers(HeaderMap upstream);

}  // namespace vevodaz::proxy::handlers
