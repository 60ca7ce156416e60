// Codex answers from Chat Completions and Anthropic Messages upstreams: the forwarder translated
// the Responses request on the way out, and the answer comes back to Codex or Grok Build as a
// Responses answer, through the conversions of the installed CodexResponseServices.
//
//   co_return co_await handle_codex_chat_to_responses_transform(std::move(upstream), std::move(guard), inputs);
//
// Both paths:
// - an upstream status outside 2xx is answered by handle_codex_chat_error_response (the
//   Responses-style error, or the context-window event stream);
// - a streamed answer is status 200 with exactly content-type "text/event-stream" and
//   cache-control "no-cache", nothing of the upstream's status or headers, relayed under the
//   tool's stream timeouts with its usage taken from the converted events when the stream ends
//   (none logged when the stream carries no usage or only zero counts);
// - a whole answer is the converted object as JSON with the upstream's status and headers less
//   entity, hop-by-hop and content-type headers, and its usage row.
// Chat: streamed when the client asked for a stream or the upstream sent an event stream. A whole
// body that is an event stream although unmarked is folded into one chat completion first (with a
// warning); function calls of the answer are recorded in the Chat history.
// Anthropic: whole when the upstream sent no event stream and either the client asked for none
// or the upstream sent JSON; a JSON message to a client that asked for a stream is replayed as
// the events a stream would have produced. Nothing is recorded in the history.
// A conversion that refuses (the interim services) fails before anything reaches the client.
// Log texts begin "[Codex]" for Grok Build requests too.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/handlers/codex_delivery.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::handlers {

// Each takes `response` and `guard` over; `inputs` (and what it points to) must stay valid until
// the await completes; a streamed body owns copies of what it needs. Errors: the error answer's
// or the body read's ProxyError; an unusable whole body (TransformError 422 describing what came
// back); a conversion's ProxyError; TransformError "Failed to serialize responses response: {}".
boost::asio::awaitable<HandlerResult> handle_codex_chat_to_responses_transform(
    ProxyResponse&& response, std::optional<ActiveConnectionGuard>&& guard, const CodexDeliveryInputs& inputs);
boost::asio::awaitable<HandlerResult> handle_codex_anthropic_to_responses_transform(
    ProxyResponse&& response, std::optional<ActiveConnectionGuard>&& guard, const CodexDeliveryInputs& inputs);

}  // namespace vevodaz::proxy::handlers
