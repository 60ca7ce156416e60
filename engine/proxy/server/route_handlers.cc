/*
 * Gives each handler of the interface a default answer, an internal error that names the request's
 * method and path, so the router can run with nothing overridden. `not_served` builds that error
 * in one place. Handlers returning `HandlerResult` pass it back as the error side and leave the
 * conversion to the router, while the two model lists convert it themselves, because their return
 * type has no error side.
 */
#include "engine/proxy/server/route_handlers.h"

#include <fmt/format.h>

namespace vevodaz::proxy {

ProxyError RouteHandlers::not_served(const HttpRequest& request) {
  // `path()` leaves out the query: "POST /gemini/v1/x?y=1" is reported as "POST /gemini/v1/x is
  // not served yet".
  return ProxyError::internal(fmt::format("{} {} is not served yet", request.method, request.path()));
}

boost::asio::awaitable<HandlerResult> RouteHandlers::messages_for_app(const ProxyState&, HttpRequest request, AppType,
                                                                      std::string_view, std::string_view) {
  co_return std::unexpected(not_served(request));
}

boost::asio::awaitable<std::expected<void, ProxyError>> RouteHandlers::validate_claude_desktop_gateway_auth(
    const ProxyState&, const HttpRequest& request) {
  // Fails like the others, so the router answers from here and does not go on to
  // `messages_for_app`.
  co_return std::unexpected(not_served(request));
}

boost::asio::awaitable<HttpResponse> RouteHandlers::claude_desktop_models(const ProxyState&,
                                                                          const HttpRequest& request) {
  co_return not_served(request).into_response();
}

boost::asio::awaitable<HandlerResult> RouteHandlers::chat_completions(const ProxyState&, HttpRequest request) {
  co_return std::unexpected(not_served(request));
}

boost::asio::awaitable<HttpResponse> RouteHandlers::models(const ProxyState&, const HttpRequest& request) {
  co_return not_served(request).into_response();
}

boost::asio::awaitable<HandlerResult> RouteHandlers::responses_for_app(const ProxyState&, HttpRequest request,
                                                                       AppType, std::string_view, bool) {
  co_return std::unexpected(not_served(request));
}

boost::asio::awaitable<HandlerResult> RouteHandlers::codex_standalone_passthrough(const ProxyState&,
                                                                                  HttpRequest request,
                                                                                  std::string_view) {
  co_return std::unexpected(not_served(request));
}

boost::asio::awaitable<HandlerResult> RouteHandlers::gemini(const ProxyState&, HttpRequest request) {
  co_return std::unexpected(not_served(request));
}

}  // namespace vevodaz::proxy
