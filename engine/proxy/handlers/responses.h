// The Responses handler: one request of Codex or Grok Build on a Responses route (plain or
// compaction form) from its body to the answer the client receives.
//
//   co_return co_await handle_responses_for_app(state, std::move(request), AppType::Codex, "codex", "Codex",
//                                               /*compact=*/false, seams, services);
//
// Body read within 200 MiB and decoded from its content-encoding, parsed, the aggregation target
// resolved (a stale stacked model is answered 400 "model_not_found" without forwarding), the
// request context built, then forwarded to "/responses" or "/responses/compact" with the client's
// query string. A failed forward is recorded as one failed-request row and answered with the Codex
// error envelope naming the provider tried last. A success goes to the Codex-side delivery
// (codex_delivery.h) with the request's tool context, its namespace restore map, its stream flag
// ("stream" exactly true) and its compaction flag (a compaction trigger in "input" on a plain
// route). Nothing is translated here.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/handlers/codex_response_services.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy::handlers {

// One Responses request (see the top of this file). `tool_name` and `label` must be static texts
// ("codex"/"Codex", "grokbuild"/"Grok Build"). `seams`: the forwarder's services for this request,
// `services`: the answer side's; null takes what start-up installed, read once per request.
// Failures of the body read, its decoding and the context are their steps' ProxyErrors; a body
// that is not JSON is InternalError "Failed to parse request body: {}"; a failed delivery is the
// delivery's ProxyError. A forwarding failure is answered, not returned, unless its envelope
// cannot be built.
boost::asio::awaitable<HandlerResult> handle_responses_for_app(const ProxyState& state, HttpRequest request,
                                                               AppType app, std::string_view tool_name,
                                                               std::string_view label, bool compact,
                                                               const forwarder::ForwarderSeams* seams = nullptr,
                                                               const CodexResponseServices* services = nullptr);

}  // namespace vevodaz::proxy::handlers
