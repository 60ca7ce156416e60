// Claude-side response delivery: the successful answer of an upstream that does not speak
// Anthropic Messages, turned back into what Claude Code or Claude Desktop expects, streamed or
// whole, with its usage recorded.
//
//   co_return co_await handle_claude_transform(std::move(result.response), context, state, body,
//                                              "openai_chat", std::move(guard), is_stream);
//
// Streamed delivery (the client asked for a stream, or a Gemini upstream streamed anyway):
// the converted event stream is relayed as it arrives under the tool's first-byte and idle
// timeouts, status 200 with "text/event-stream" and "no-cache" and no upstream header; usage is
// taken from the converted message_start/message_delta events when the stream ends.
// Whole-body delivery: the body is read and decoded under the non-streaming timeout, parsed (an
// event stream sent to a non-stream request is folded into one answer first), converted and sent
// with the upstream's status and its headers less content-type, entity and hop-by-hop headers.
// The timeouts count only while the tool's automatic failover is on.
//
// Formats: "openai_chat" (and any text other than the two below) and "gemini_native" are
// converted; a Gemini answer's turn is recorded in the state's shadow store under the provider and
// the client's session, so the next request replays its parts. "openai_responses" answers are
// converted with the client's web-search tool name and use limit: streamed through the Responses
// stream converter; whole, from a JSON body or from an event stream (an account-backed provider's
// answer, or one sent as "text/event-stream") folded first. An event answer to a whole request
// under a web-search use limit is converted as a stream (under the non-streaming timeout) and
// folded into one message; compressed, it is refused (TransformError). Usage rows never delay or
// change the answer, except that a failed conversion first writes its fallback row (from the
// upstream's "usage") and then returns the error.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/proxy/handler_context.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::handlers {

// The log label of a converted stream.
inline constexpr std::string_view kClaudeConvertedStreamLabel = "Claude/OpenRouter";

// Delivers `response` (taken over) to the Claude client as described at the top of this file.
// `context` (with the answering provider and upstream model already set), `state` and
// `request_body` must stay valid until the await completes; the streamed body then owns copies of
// what it needs. `guard` (taken over) keeps the request counted as active until the whole answer
// is built, or until a streamed body ends or is dropped.
boost::asio::awaitable<HandlerResult> handle_claude_transform(ProxyResponse&& response, const RequestContext& context,
                                                              const ProxyState& state,
                                                              const boost::json::value& request_body,
                                                              std::string_view api_format,
                                                              std::optional<ActiveConnectionGuard>&& guard,
                                                              bool is_stream);

}  // namespace vevodaz::proxy::handlers
