/*
 * Takes a request from its head to a finished response using one constant table of paths and
 * methods. `handle` runs the steps in order: `guard` may refuse, `match` scans the table for a
 * route function or a ready 404/405, the body size is checked, and `call` either builds the answer
 * here or awaits a method of the handlers object. Every outcome, refusals and handler errors
 * included, leaves as an `HttpResponse`. The router's methods are const, and the config, the
 * client host and the status are read anew when a request needs them.
 */
#include "engine/proxy/server/router.h"

#include <array>
#include <string>

#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/server/browser_guard.h"
#include "engine/settings/accessors.h"

namespace vevodaz::proxy {
namespace {

using F = RouteFunction;
using M = RouteMethod;

// Scanned from top to bottom. No two rows share both path and method, and no exact path lies under
// a wildcard prefix, so the order does not decide which route wins; it does decide the order of
// methods in the Allow header. A new row must keep to this, and the array size and the counts in
// the router test change with it.
constexpr std::array<Registration, 41> kTable = {{
    {M::Get, "/health", false, F::HealthCheck},
    {M::Get, "/status", false, F::GetStatus},
    {M::Post, "/v1/messages", false, F::HandleMessages},
    {M::Post, "/claude/v1/messages", false, F::HandleMessages},
    {M::Get, "/claude-desktop/v1/models", false, F::HandleClaudeDesktopModels},
    {M::Post, "/claude-desktop/v1/messages", false, F::HandleClaudeDesktopMessages},
    {M::Post, "/chat/completions", false, F::HandleChatCompletions},
    {M::Post, "/v1/chat/completions", false, F::HandleChatCompletions},
    {M::Post, "/v1/v1/chat/completions", false, F::HandleChatCompletions},
    {M::Post, "/codex/v1/chat/completions", false, F::HandleChatCompletions},
    {M::Get, "/models", false, F::HandleModels},
    {M::Get, "/v1/models", false, F::HandleModels},
    {M::Post, "/responses", false, F::HandleResponses},
    {M::Post, "/v1/responses", false, F::HandleResponses},
    {M::Post, "/v1/v1/responses", false, F::HandleResponses},
    {M::Post, "/codex/v1/responses", false, F::HandleResponses},
    {M::Get, "/responses", false, F::HandleResponsesWebsocket},
    {M::Get, "/v1/responses", false, F::HandleResponsesWebsocket},
    {M::Get, "/v1/v1/responses", false, F::HandleResponsesWebsocket},
    {M::Get, "/codex/v1/responses", false, F::HandleResponsesWebsocket},
    {M::Post, "/grokbuild/v1/responses", false, F::HandleGrokbuildResponses},
    {M::Post, "/responses/compact", false, F::HandleResponsesCompact},
    {M::Post, "/v1/responses/compact", false, F::HandleResponsesCompact},
    {M::Post, "/v1/v1/responses/compact", false, F::HandleResponsesCompact},
    {M::Post, "/codex/v1/responses/compact", false, F::HandleResponsesCompact},
    {M::Post, "/grokbuild/v1/responses/compact", false, F::HandleGrokbuildResponsesCompact},
    {M::Post, "/alpha/search", false, F::HandleAlphaSearch},
    {M::Post, "/v1/alpha/search", false, F::HandleAlphaSearch},
    {M::Post, "/v1/v1/alpha/search", false, F::HandleAlphaSearch},
    {M::Post, "/codex/v1/alpha/search", false, F::HandleAlphaSearch},
    {M::Post, "/images/generations", false, F::HandleImagesGenerations},
    {M::Post, "/v1/images/generations", false, F::HandleImagesGenerations},
    {M::Post, "/v1/v1/images/generations", false, F::HandleImagesGenerations},
    {M::Post, "/codex/v1/images/generations", false, F::HandleImagesGenerations},
    {M::Post, "/images/edits", false, F::HandleImagesEdits},
    {M::Post, "/v1/images/edits", false, F::HandleImagesEdits},
    {M::Post, "/v1/v1/images/edits", false, F::HandleImagesEdits},
    {M::Post, "/codex/v1/images/edits", false, F::HandleImagesEdits},
    {M::Any, "/v1beta/", true, F::HandleGemini},
    {M::Any, "/gemini/v1beta/", true, F::HandleGemini},
    {M::Any, "/gemini/v1/", true, F::HandleGemini},
}};

// Method names compare byte for byte, so a lower-case "get" matches the `Any` rows alone.
bool method_matches(RouteMethod filter, std::string_view method) {
  switch (filter) {
    case M::Any: return true;
    case M::Get: return method == "GET" || method == "HEAD";
    case M::Post: return method == "POST";
  }
  return false;
}

bool path_matches(const Registration& r, std::string_view path) {
  // The strict size comparison demands a rest after the prefix: "/v1beta/" has 8 characters, so
  // "/v1beta/" itself fails and "/v1beta/x" with 9 passes. The stored path must end in a slash, or
  // "/v1betamax" would match as well.
  if (r.wildcard) return path.size() > r.path.size() && path.starts_with(r.path);
  return path == r.path;
}

// A failed write yields an empty JSON object, so the callers need no error path of their own.
std::string json_text(const boost::json::object& o) { return formats::json::write_compact(o).value_or("{}"); }

}  // namespace

std::string_view route_function_name(RouteFunction function) {
  switch (function) {
    case F::HealthCheck: return "health_check";
    case F::GetStatus: return "get_status";
    case F::HandleMessages: return "handle_messages";
    case F::HandleClaudeDesktopModels: return "handle_claude_desktop_models";
    case F::HandleClaudeDesktopMessages: return "handle_claude_desktop_messages";
    case F::HandleChatCompletions: return "handle_chat_completions";
    case F::HandleModels: return "handle_models";
    case F::HandleResponses: return "handle_responses";
    case F::HandleResponsesWebsocket: return "handle_responses_websocket";
    case F::HandleGrokbuildResponses: return "handle_grokbuild_responses";
    case F::HandleResponsesCompact: return "handle_responses_compact";
    case F::HandleGrokbuildResponsesCompact: return "handle_grokbuild_responses_compact";
    case F::HandleAlphaSearch: return "handle_alpha_search";
    case F::HandleImagesGenerations: return "handle_images_generations";
    case F::HandleImagesEdits: return "handle_images_edits";
    case F::HandleGemini: return "handle_gemini";
  }
  // Reached only with a value outside the enumerators, since each of them returns above.
  return "";
}

bool route_takes_body(RouteFunction function) {
  switch (function) {
    case F::HealthCheck:
    case F::GetStatus:
    case F::HandleClaudeDesktopModels:
    case F::HandleModels:
    case F::HandleResponsesWebsocket:
      return false;
    // Routes count as reading a body unless listed above, so a new route function falls under the
    // body limit by default.
    default:
      return true;
  }
}

ClientHostSetting settings_client_host() {
  // Returns a function rather than the value, so the setting is looked up at each call and a
  // change reaches the next request without a new router.
  return [] { return settings::get_proxy_client_host(); };
}

std::span<const Registration> Router::table() { return kTable; }

// A null `handlers` and an empty `client_host` are replaced here, so the other methods can use
// both members without checking them.
Router::Router(ProxyState state, std::shared_ptr<RouteHandlers> handlers, ClientHostSetting client_host)
    : state_(std::move(state)),
      handlers_(handlers ? std::move(handlers) : std::make_shared<RouteHandlers>()),
      client_host_(client_host ? std::move(client_host) : settings_client_host()) {}

std::optional<HttpResponse> Router::guard(const HttpRequest& head) const {
  // The address is returned by value, so the check below works on a copy that does not depend on
  // the config staying unchanged.
  const std::string listen_address = state_.config->with([](const ProxyConfig& c) { return c.listen_address; });
  const std::optional<std::string> client_host = client_host_();
  // A result means refusal and carries the reason, which goes both to the log and into the
  // response; an empty one lets the request pass.
  const auto reason = check_request(head.path(), head.headers, listen_address, client_host);
  if (!reason) return std::nullopt;
  // A function-local static is looked up once, at the first refusal, and its initialization is
  // thread-safe.
  static const auto logger = log::get("vevodaz_lib::proxy::browser_guard");
  logger->warn("[ProxyServer] rejected {} {}: {}", head.method, head.path(), *reason);
  return rejection_response(*reason);
}

// Goes on past a row whose path fits but whose method does not, since a later row may serve the
// same path. Each such row adds its methods to `allow`: PUT on "/v1/responses" meets the POST row
// and then the GET row, giving "POST,GET,HEAD". A path that fitted at least once ends in 405,
// otherwise 404.
std::variant<RouteFunction, NoRoute> Router::match(const HttpRequest& head) const {
  const std::string_view path = head.path();
  bool path_known = false;
  std::string allow;
  for (const auto& r : kTable) {
    if (!path_matches(r, path)) continue;
    path_known = true;
    if (method_matches(r.method, head.method)) return r.function;
    // An `Any` row has already returned above, so what is left besides `Get` is `Post`.
    const std::string_view methods = r.method == M::Get ? "GET,HEAD" : "POST";
    if (!allow.empty()) allow += ',';
    allow += methods;
  }
  if (!path_known) return NoRoute{HttpResponse::empty(404)};
  HttpResponse refusal = HttpResponse::empty(405);
  refusal.headers.append("allow", std::move(allow));
  return NoRoute{std::move(refusal)};
}

// The request is held by value in the coroutine frame, so handlers that take it by reference can
// use it while they are awaited. They also get a reference to `state_`, so the router must outlive
// the call.
boost::asio::awaitable<HttpResponse> Router::call(RouteFunction function, HttpRequest request) const {
  // Folds both sides of a handler's result into one response, moving out of the result, which it
  // owns.
  auto answer = [](HandlerResult result) {
    return result ? std::move(*result) : std::move(result).error().into_response();
  };
  switch (function) {
    case F::HealthCheck: co_return health_check(state_, request);
    case F::GetStatus: co_return status_response(state_);
    case F::HandleMessages:
      co_return answer(co_await handlers_->messages_for_app(state_, std::move(request), AppType::Claude, "Claude", ""));
    case F::HandleClaudeDesktopModels: co_return co_await handlers_->claude_desktop_models(state_, request);
    case F::HandleClaudeDesktopMessages: {
      // The check borrows the request and must finish before the next step moves it away. On
      // failure its error is the answer, and the messages handler is not called.
      auto auth = co_await handlers_->validate_claude_desktop_gateway_auth(state_, request);
      if (!auth) co_return std::move(auth).error().into_response();
      co_return answer(co_await handlers_->messages_for_app(state_, std::move(request), AppType::ClaudeDesktop,
                                                            "Claude Desktop", "/claude-desktop"));
    }
    case F::HandleChatCompletions: co_return answer(co_await handlers_->chat_completions(state_, std::move(request)));
    case F::HandleModels: co_return co_await handlers_->models(state_, request);
    case F::HandleResponses:
      co_return answer(co_await handlers_->responses_for_app(state_, std::move(request), AppType::Codex, "Codex", false));
    case F::HandleResponsesWebsocket: co_return responses_websocket_refusal();
    case F::HandleGrokbuildResponses:
      co_return answer(
          co_await handlers_->responses_for_app(state_, std::move(request), AppType::GrokBuild, "Grok Build", false));
    case F::HandleResponsesCompact:
      co_return answer(co_await handlers_->responses_for_app(state_, std::move(request), AppType::Codex, "Codex", true));
    case F::HandleGrokbuildResponsesCompact:
      co_return answer(
          co_await handlers_->responses_for_app(state_, std::move(request), AppType::GrokBuild, "Grok Build", true));
    case F::HandleAlphaSearch:
      co_return answer(co_await handlers_->codex_standalone_passthrough(state_, std::move(request), "/alpha/search"));
    case F::HandleImagesGenerations:
      co_return answer(
          co_await handlers_->codex_standalone_passthrough(state_, std::move(request), "/images/generations"));
    case F::HandleImagesEdits:
      co_return answer(co_await handlers_->codex_standalone_passthrough(state_, std::move(request), "/images/edits"));
    case F::HandleGemini: co_return answer(co_await handlers_->gemini(state_, std::move(request)));
  }
  // Reached only if `function` holds a value outside the enumerators.
  co_return HttpResponse::empty(500);
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  if (auto refusal = guard(request)) co_return std::move(*refusal);
  auto matched = match(request);
  if (auto* none = std::get_if<NoRoute>(&matched)) co_return std::move(none->response);
  const auto function = std::get<RouteFunction>(matched);
  // A body of exactly 209715200 bytes passes; one byte more is refused before any handler runs.
  // Routes that take no body skip the check, whatever the request carries.
  if (route_takes_body(function) && request.body.size() > kRequestBodyLimit) {
    co_return ProxyError::request_body_too_large(kRequestBodyLimit).into_response();
  }
  // `function` was copied out of `matched`, so moving the request here cannot affect it.
  co_return co_await call(function, std::move(request));
}

HttpResponse health_check(const ProxyState& state, const HttpRequest& request) {
  boost::json::object body;
  // Boost.JSON objects keep insertion order, so "status" is written before "timestamp", the order
  // the test expects.
  body["status"] = "healthy";
  body["timestamp"] = rfc3339_utc(state.clock->utc_now());
  HttpResponse response = HttpResponse::json(200, json_text(body));
  // The header value goes back unchanged, which lets a sender recognize its own token in the
  // answer; without the header nothing is added.
  if (auto probe = request.headers.get("x-vevodaz-loopback-probe")) {
    response.headers.append("x-vevodaz-loopback-probe", std::string(*probe));
  }
  return response;
}

// The body is made from a snapshot taken for this request, so each call reports the figures of
// that moment.
HttpResponse status_response(const ProxyState& state) {
  return HttpResponse::json(200, status_json(state.status_snapshot()));
}

HttpResponse responses_websocket_refusal() {
  boost::json::object error;
  // The order of these assignments is the order of the keys in the body, which the test compares
  // as exact text.
  error["type"] = "invalid_request_error";
  error["code"] = "websocket_not_supported";
  error["message"] = "Vevodaz local routing does not support Responses over WebSocket; use HTTP";
  boost::json::object root;
  root["error"] = std::move(error);
  // 426 is "Upgrade Required" in HTTP; the body has the nested "error" object with type, code and
  // message.
  return HttpResponse::json(426, json_text(root));
}

}  // namespace vevodaz::proxy
