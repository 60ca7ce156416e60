// The Anthropic Messages handler: one request of Claude Code or Claude Desktop from its parsed
// body to the answer the client receives, and the aggregation-target lookup that the Responses
// and Chat Completions handlers share.
//
//   co_return co_await handle_messages_for_app(state, std::move(request), AppType::Claude, "claude",
//                                              "Claude", "", seams);
//
//   auto outcome = co_await lookup_stack_target(state, AppType::Codex, body);  // body's "model" may change
//   if (auto* answer = std::get_if<HttpResponse>(&outcome)) co_return std::move(*answer);
//
// The handler: body check and parse, aggregation target, request context, forwarding through the
// chain, then either the unchanged relay (an Anthropic upstream) or the conversion back to
// Anthropic Messages (Chat Completions, Responses or Gemini upstreams, handle_claude_transform).
// A failed forward is recorded as one failed-request row before its error is returned. The query
// string of the request is never part of the forwarded endpoint; the route's path prefix is.
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/app_type.h"
#include "engine/mode/stack.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

using mode::stack::StackTarget;

// What the aggregation lookup decided: no target (the body untouched), a target (the body's
// "model" rewritten to the member's upstream model), or the answer to send instead of forwarding.
using StackTargetOutcome = std::variant<std::monostate, StackTarget, HttpResponse>;

// Recognises a stacked model identifier in `body`'s "model" (a string) for `app`, resolves it
// against the live state under the engine directory and the provider rows, and rewrites the
// body's model to the member's upstream model. A stale identifier is answered 400 with the
// "model_not_found" body of the tool's wire format (Anthropic for the Claude tools, OpenAI for the
// others) and a warning "[{app}] {message}"; a failed lookup is answered with the 500 of
// DatabaseError carrying the engine error's text. Blocks on the database only when the model is a
// stacked identifier: call it from the blocking pool (or where blocking is allowed).
StackTargetOutcome resolve_stack_target(const ProxyState& state, AppType app, boost::json::value& body);

// `resolve_stack_target` for a handler: a body that names no stacked model is answered at once,
// without a lookup; only a stacked identifier goes to the blocking pool. `state` and `body` must
// stay valid until the await completes.
boost::asio::awaitable<StackTargetOutcome> lookup_stack_target(const ProxyState& state, AppType app,
                                                               boost::json::value& body);

// The endpoint forwarded for a Messages request: the target's path without its query, the route's
// `path_prefix` removed from its front when the path starts with it, "/" for an empty path.
std::string messages_endpoint(std::string_view target, std::string_view path_prefix);

// One Messages request (see the top of this file). `tool_name` and `label` must be static texts
// ("claude"/"Claude", "claude-desktop"/"Claude Desktop"). `seams`: the forwarder's services for
// this request; null takes what start-up installed. A non-JSON body fails with InternalError
// "Failed to parse request body: {}"; a body over 200 MiB with RequestBodyTooLarge; a stale
// stacked model is answered 400 without forwarding or any request-log row. Every other failure is
// the ProxyError of the step that failed (context, forwarding, relay or conversion).
boost::asio::awaitable<HandlerResult> handle_messages_for_app(const ProxyState& state, HttpRequest request,
                                                              AppType app, std::string_view tool_name,
                                                              std::string_view label, std::string_view path_prefix,
                                                              const forwarder::ForwarderSeams* seams = nullptr);

}  // namespace vevodaz::proxy::handlers
