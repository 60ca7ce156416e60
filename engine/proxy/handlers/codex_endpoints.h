// The Codex routes that are not Responses: Chat Completions ("/chat/completions" and its "/v1",
// "/v1/v1" and "/codex/v1" forms) and the standalone endpoints ("/images/generations",
// "/images/edits", "/alpha/search", in the same four forms). Both forward under the Codex tool's
// configuration and provider chain, whichever client sent the request, and relay the upstream
// answer as it came; neither converts the request.
//
//   co_return co_await handle_chat_completions(state, std::move(request), seams);
//   co_return co_await handle_codex_standalone_passthrough(state, std::move(request), "/images/edits", seams);
//
// The endpoint forwarded is the route's endpoint with the client's query string; the path prefix
// the client used is dropped. A forwarding failure is answered with the Codex error envelope
// (always its JSON form on these endpoints) after the failed request is recorded.
//
// Where the two differ: a body that is not JSON is InternalError (500) for Chat, InvalidRequest
// (400) for the standalone endpoints; only Chat looks up an aggregated model and honours
// "stream": true (the JSON value true only); usage is read as Chat Completions or as Codex.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

// One Chat Completions request (see the top of this file). `seams`: the forwarder's services for
// this request; null takes what start-up installed. A stale aggregated model is answered 400
// "model_not_found" without forwarding. Failures before forwarding are the ProxyError of the step
// (body over 200 MiB, undecodable body, not JSON "Failed to parse request body: {}", context).
boost::asio::awaitable<HandlerResult> handle_chat_completions(const ProxyState& state, HttpRequest request,
                                                              const forwarder::ForwarderSeams* seams = nullptr);

// One request on a standalone Codex endpoint: `endpoint` is "/images/generations", "/images/edits"
// or "/alpha/search" and must be a static text. Never streamed, no aggregation lookup; otherwise
// as `handle_chat_completions`.
boost::asio::awaitable<HandlerResult> handle_codex_standalone_passthrough(
    const ProxyState& state, HttpRequest request, std::string_view endpoint,
    const forwarder::ForwarderSeams* seams = nullptr);

}  // namespace vevodaz::proxy::handlers
