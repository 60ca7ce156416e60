// The route table of the local proxy: which method and path reach which route function, with the
// guard in front and the three answers the router gives itself.
//
//   Router router(state, handlers);
//   if (auto refusal = router.guard(head)) return *refusal;           // 403 before anything else
//   auto match = router.match(head);                                    // a route, or 404/405
//   HttpResponse answer = co_await router.call(*route, std::move(request));
//
// The order a request passes: the guard, the path (404 with an empty body outside the table), the
// method (405 with an empty body and an Allow header), the body limit (the connection's
// business), the route function. Paths match exactly, byte for byte; "/v1beta/", "/gemini/v1beta/"
// and "/gemini/v1/" take any non-empty rest and any method. A GET route also serves HEAD.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/server/client_host_setting.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy {

// The body limit of every route that reads a body: 200 MiB.
inline constexpr std::uint64_t kRequestBodyLimit = 209715200;

enum class RouteFunction : std::uint8_t {
  HealthCheck,
  GetStatus,
  HandleMessages,
  HandleClaudeDesktopModels,
  HandleClaudeDesktopMessages,
  HandleChatCompletions,
  HandleModels,
  HandleResponses,
  HandleResponsesWebsocket,
  HandleGrokbuildResponses,
  HandleResponsesCompact,
  HandleGrokbuildResponsesCompact,
  HandleAlphaSearch,
  HandleImagesGenerations,
  HandleImagesEdits,
  HandleGemini,
};

// The route function's name in code ("handle_messages").
std::string_view route_function_name(RouteFunction function);
// Whether the route function reads the request body.
bool route_takes_body(RouteFunction function);

enum class RouteMethod : std::uint8_t { Get, Post, Any };

// One registration of the table: a method filter on a path (a prefix when `wildcard`).
struct Registration {
  RouteMethod method;
  std::string_view path;
  bool wildcard;
  RouteFunction function;
};

// A path outside the table or a method the path does not serve; the answer is ready.
struct NoRoute {
  HttpResponse response;
};

class Router {
 public:
  // `handlers` defaults to the base `RouteHandlers` (every handler not served yet); `client_host`
  // to the settings store's value.
  Router(ProxyState state, std::shared_ptr<RouteHandlers> handlers, ClientHostSetting client_host = {});

  // The guard: the 403 refusal of a request from a web page or with a foreign Host (logged as a
  // warning), or nothing when it may pass. Reads the listen address and the client host setting
  // anew for every request.
  std::optional<HttpResponse> guard(const HttpRequest& head) const;
  // The route function for the head's path and method, or the 404/405 answer.
  std::variant<RouteFunction, NoRoute> match(const HttpRequest& head) const;
  // Runs a route function; a handler failure is answered with its `ProxyError`'s answer.
  boost::asio::awaitable<HttpResponse> call(RouteFunction function, HttpRequest request) const;
  // Guard, match and call on a request whose body is already read.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

  const ProxyState& state() const { return state_; }

  // The registrations in table order (41 rows over 37 paths: the four Responses paths are
  // registered for POST and for GET).
  static std::span<const Registration> table();

 private:
  ProxyState state_;
  std::shared_ptr<RouteHandlers> handlers_;
  ClientHostSetting client_host_;
};

// The answers the router gives itself.
HttpResponse health_check(const ProxyState& state, const HttpRequest& request);
HttpResponse status_response(const ProxyState& state);
HttpResponse responses_websocket_refusal();

}  // namespace vevodaz::proxy
