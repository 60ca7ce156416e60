#include "engine/proxy/handlers/proxy_route_handlers.h"

#include <utility>

#include "engine/proxy/handlers/messages.h"
#include "engine/proxy/handlers/responses.h"

namespace vevodaz::proxy::handlers {

ProxyRouteHandlers::ProxyRouteHandlers(std::optional<forwarder::ForwarderSeams> seams,
                                       std::shared_ptr<const CodexResponseServices> codex_services)
    : seams_(std::move(seams)), codex_services_(std::move(codex_services)) {}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::messages_for_app(const ProxyState& state, HttpRequest request,
                                                                           AppType app, std::string_view label,
                                                                           std::string_view path_prefix) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_messages_for_app(state, std::move(request), app, as_str(app), label, path_prefix, seams);
}

// --- Responses (Codex, Grok Build) ---
boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::responses_for_app(const ProxyState& state,
                                                                            HttpRequest request, AppType app,
                                                                            std::string_view label, bool compact) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_responses_for_app(state, std::move(request), app, as_str(app), label, compact, seams,
                                              codex_services_.get());
}

}  // namespace vevodaz::proxy::handlers
