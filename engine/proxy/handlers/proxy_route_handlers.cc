#include "engine/proxy/handlers/proxy_route_handlers.h"

#include <utility>

#include "engine/proxy/handlers/codex_endpoints.h"
#include "engine/proxy/handlers/gemini.h"
#include "engine/proxy/handlers/messages.h"

namespace vevodaz::proxy::handlers {

ProxyRouteHandlers::ProxyRouteHandlers(std::optional<forwarder::ForwarderSeams> seams) : seams_(std::move(seams)) {}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::messages_for_app(const ProxyState& state, HttpRequest request,
                                                                           AppType app, std::string_view label,
                                                                           std::string_view path_prefix) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_messages_for_app(state, std::move(request), app, as_str(app), label, path_prefix, seams);
}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::chat_completions(const ProxyState& state,
                                                                           HttpRequest request) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_chat_completions(state, std::move(request), seams);
}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::codex_standalone_passthrough(const ProxyState& state,
                                                                                       HttpRequest request,
                                                                                       std::string_view endpoint) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_codex_standalone_passthrough(state, std::move(request), endpoint, seams);
}

boost::asio::awaitable<HandlerResult> ProxyRouteHandlers::gemini(const ProxyState& state, HttpRequest request) {
  const forwarder::ForwarderSeams* seams = seams_ ? &*seams_ : nullptr;
  co_return co_await handle_gemini(state, std::move(request), seams);
}

}  // namespace vevodaz::proxy::handlers
