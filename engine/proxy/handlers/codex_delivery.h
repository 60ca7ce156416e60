// Codex-side response delivery: how the successful upstream answer of a Codex or Grok Build
// Responses request reaches the client.
//
//   co_return co_await deliver_codex_response(std::move(result.response), std::move(guard), result.codex_route,
//                                             context, state, tools, names, is_stream, native_compaction,
//                                             services);
//
// The first matching row decides:
//   Anthropic Messages upstream                          -> converted (codex_transform.h)
//   Chat Completions upstream                            -> converted (codex_transform.h)
//   Responses, a Codex compaction turn, provider not the
//     official one                                       -> the compaction rewrite
//   Responses, the provider needs namespaces flattened
//     for the upstream model (xAI style)                 -> the xAI rewrite
//   Responses, the official provider                     -> relayed unchanged (process_response)
//   Responses, any other provider                        -> late function-call arguments repaired
// The three rewrites apply to 2xx event streams: the client gets the upstream's status and
// headers less entity and hop-by-hop headers, and the rewritten stream under the tool's stream
// timeouts with its usage collected. A Codex request to a provider typed "github_copilot" has its
// item ids made stable first. On the xAI path a Codex request to GitHub Copilot is also
// repaired for late arguments before the xAI rewrite. Anything else on these paths is relayed by
// process_response (the compaction path without the stream flag); the xAI path reads a 2xx body
// that is not an event stream whole, restores names and number forms, and sends it as JSON.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/codex_response_services.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::handlers {

// What the delivery reads besides the upstream answer; all borrowed for the await.
struct CodexDeliveryInputs {
  const RequestContext* context = nullptr;  // with the answering provider and upstream model set
  const ProxyState* state = nullptr;
  const CodexToolContext* tools = nullptr;
  const NamespaceRestoreMap* names = nullptr;
  const CodexResponseServices* services = nullptr;
  forwarder::CodexRoute route = forwarder::CodexRoute::NativeResponses;
  bool is_stream = false;          // the client's body has "stream": true
  bool native_compaction = false;  // a compaction turn on a plain route
};

// Delivers `response` (taken over) as the table above says. `guard` (taken over) keeps the
// request counted as active until a whole answer is built, or until a streamed body ends or is
// dropped. The inputs must stay valid until the await completes; a streamed body owns copies of
// what it needs. Errors: those of the relay, the body read or a conversion (see codex_transform.h).
// A route other than the three Codex routes is delivered as a native Responses answer.
boost::asio::awaitable<HandlerResult> deliver_codex_response(ProxyResponse&& response,
                                                             std::optional<ActiveConnectionGuard>&& guard,
                                                             CodexDeliveryInputs inputs);

}  // namespace vevodaz::proxy::handlers
