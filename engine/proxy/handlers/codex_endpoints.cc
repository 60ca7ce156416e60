#include "engine/proxy/handlers/codex_endpoints.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/codex_error.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/handlers/messages.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using forwarder::ForwarderSeams;

// What tells the two routes apart.
struct CodexEndpointRoute {
  std::string_view endpoint;
  bool chat = false;  // aggregation lookup, "stream" honoured, 500 for a body that is not JSON
};

boost::asio::awaitable<HandlerResult> handle_codex_route(const ProxyState& state, HttpRequest request,
                                                         CodexEndpointRoute route, const ForwarderSeams* seams) {
  // Body: limit, decoding, then parse; the raw bytes go as soon as the value exists.
  json::value body;
  {
    auto bytes = read_request_body_limited(std::move(request.body), kRequestBodyMaxBytes);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto decoded = decode_codex_request_body(request.headers, std::move(*bytes));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    // Chat answers a body that is not JSON with 500, the standalone endpoints with 400.
    auto parsed = parse_request_body(*decoded, /*as_invalid_request=*/!route.chat);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    body = std::move(*parsed);
  }

  std::optional<StackTarget> stack_target;
  if (route.chat) {
    StackTargetOutcome outcome = co_await lookup_stack_target(state, AppType::Codex, body);
    if (auto* answer = std::get_if<HttpResponse>(&outcome)) co_return std::move(*answer);
    if (auto* target = std::get_if<StackTarget>(&outcome)) stack_target = std::move(*target);
  }

  auto created =
      co_await RequestContext::create(state, body, request.headers, AppType::Codex, "Codex", "codex", stack_target);
  if (!created) co_return std::unexpected(std::move(created.error()));
  RequestContext context = std::move(*created);

  const std::string endpoint = endpoint_with_query(request.target, route.endpoint);
  const bool is_stream = route.chat && body_requests_stream(body);

  const ForwarderSeams used = seams != nullptr ? *seams : ForwarderSeams::installed();
  auto outcome = co_await forward_through_chain(state, context, request, endpoint, body, AppType::Codex, used);

  if (!outcome) {
    forwarder::ForwardError& failure = outcome.error();
    adopt_forward_failure(context, failure);
    co_await log_forward_error(state, context, failure.error, is_stream);
    co_return build_codex_proxy_error_response(context, endpoint, failure.error, is_stream, *state.clock);
  }

  forwarder::ForwardResult& result = *outcome;
  std::optional<ActiveConnectionGuard> guard = adopt_forward_result(context, result);
  ProxyResponse upstream = std::move(result.response);
  body = nullptr;
  const handler_config::UsageParserConfig& usage =
      route.chat ? handler_config::OPENAI_PARSER_CONFIG : handler_config::CODEX_PARSER_CONFIG;
  co_return co_await response_processor::process_response(std::move(upstream), context, state, usage,
                                                          std::move(guard), is_stream);
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_chat_completions(const ProxyState& state, HttpRequest request,
                                                              const ForwarderSeams* seams) {
  const CodexEndpointRoute route{.endpoint = "/chat/completions", .chat = true};
  co_return co_await handle_codex_route(state, std::move(request), route, seams);
}

boost::asio::awaitable<HandlerResult> handle_codex_standalone_passthrough(const ProxyState& state,
                                                                          HttpRequest request,
                                                                          std::string_view endpoint,
                                                                          const ForwarderSeams* seams) {
  const CodexEndpointRoute route{.endpoint = endpoint, .chat = false};
  co_return co_await handle_codex_route(state, std::move(request), route, seams);
}

}  // namespace vevodaz::proxy::handlers
