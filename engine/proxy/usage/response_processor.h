// Response relay: the last step of every proxied request whose body the proxy does not convert.
// It turns the upstream answer into the tool's answer and starts that request's usage row.
//
//   auto answer = co_await response_processor::process_response(
//       std::move(upstream), context, state, handler_config::CLAUDE_PARSER_CONFIG, std::move(guard), wants_stream);
//   if (!answer) co_return std::move(answer.error()).into_response();
//
//   // Converting handlers: the whole body, decoded, then their own conversion.
//   auto whole = co_await response_processor::read_decoded_body(std::move(upstream), secs, tag);
//   strip_hop_by_hop_response_headers(whole->headers);
//   strip_entity_headers_for_rebuilt_body(whole->headers);      // the body sent is not the upstream's
//
// Two roads. An event stream (or a 2xx answer without a readable content type to a client that
// asked for a stream) is relayed chunk by chunk, unchanged, through the logged passthrough stream,
// which also collects the usage. Everything else is read whole (at most 128 MiB, under the tool's
// non-streaming time limit), decoded from its content encoding (at most 128 MiB decoded), parsed
// for usage and sent as one body. Either way exactly one usage row is started per request while
// usage logging is on, in a task apart from the answer; a body without usage still gets a row,
// with zero counts. Bodies are never logged, only sizes and a filtered header summary.
//
// Coroutines here take their arguments by value or by reference as declared; references must
// outlive the await, and class values are passed as named locals (std::move(x)), never as
// temporaries built in the co_await expression.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy {
struct RequestContext;
}

namespace vevodaz::proxy::response_processor {

// The most a whole body may hold, as received and again once decoded (128 MiB).
inline constexpr std::uint64_t kMaxWholeBody = 134'217'728;

// A whole answer: the upstream status, the headers (decoded body: without "content-encoding",
// "content-length" and "transfer-encoding"; otherwise as received) and the body.
struct DecodedBody {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

// Relays `response` to the tool (see the top of this file). `usage_config` is the format of the
// answer the tool receives; `guard` counts the request as active until a whole body was read and
// the answer built, or, on the streaming road, until the stream ends or is dropped;
// `stream_requested` is true when the client's body has "stream": true. The time limits come from
// `context.config` and apply only with automatic failover on. Errors (whole body only):
// UpstreamBodyTooLarge, Timeout "响应体读取超时: {}s（上游发完响应头后 body 未到达）", or the body
// reader's error. `timer` must outlive the streamed body.
boost::asio::awaitable<std::expected<HttpResponse, ProxyError>> process_response(
    ProxyResponse response, const RequestContext& context, const ProxyState& state,
    const handler_config::UsageParserConfig& usage_config, std::optional<ActiveConnectionGuard> guard,
    bool stream_requested, const forwarder::Timer& timer = forwarder::Timer::system());

// Reads the whole body (at most kMaxWholeBody) under `timeout_secs` (0: no limit), counted from
// the start of the read, and decodes it: a coding we cannot undo, or a corrupt body, leaves body
// and headers as received (the latter with a warning); a decoded body that would pass
// kMaxWholeBody fails with UpstreamBodyTooLarge(kMaxWholeBody). `tag` heads the log lines.
// Hop-by-hop headers are left for the caller to strip.
boost::asio::awaitable<std::expected<DecodedBody, ProxyError>> read_decoded_body(
    ProxyResponse response, std::uint32_t timeout_secs, std::string_view tag,
    const forwarder::Timer& timer = forwarder::Timer::system());

// The header names listed by the "connection" headers: every value of readable text split at
// commas, each piece trimmed, the valid header names kept (as written); other values and pieces
// are skipped.
std::vector<std::string> connection_listed(const HeaderMap& headers);

// Removes the hop-by-hop headers: those named by every plain-text "connection" value
// (`connection_listed`), then "connection", "keep-alive", "proxy-authenticate",
// "proxy-authorization", "proxy-connection", "te", "trailer", "trailers", "transfer-encoding" and
// "upgrade".
void strip_hop_by_hop_response_headers(HeaderMap& headers);

// Removes "content-encoding", "content-length" and "transfer-encoding": for a body that is not the
// upstream's bytes (decoded, or converted by a handler), which the server frames itself.
void strip_entity_headers_for_rebuilt_body(HeaderMap& headers);

// Whether a header's value may appear in diagnostics (`name` in lower case): request ids, rate
// limits, retry-after, content type, length and encoding.
bool is_safe_diagnostic_header(std::string_view name);

// "[a, b=v1|v2, ...]": one entry per distinct name, in byte order; the values of safe headers only
// (plain text, each cut to 160 characters with "…"), other names alone.
std::string format_headers(const HeaderMap& headers);

}  // namespace vevodaz::proxy::response_processor
