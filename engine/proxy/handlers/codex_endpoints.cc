#include "engine/proxy/handlers/codex_endpoints.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/codex_error.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/handlers/messages.h"
#include "engine/proxy/response_processor.h"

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
    auto parsed = formats::json::parse(*decoded);
    if (!parsed) {
      std::string message = fmt::format("Failed to parse request body: {}", parsed.error().to_string());
      co_return std::unexpected(route.chat ? ProxyError::internal(std::move(message))
                                           : ProxyError::invalid_request(std::move(message)));
    }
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
  bool is_stream = false;
  if (route.chat) {
    const json::value* stream_member = body.is_object() ? body.get_object().if_contains("stream") : nullptr;
    is_stream = stream_member != nullptr && stream_member->is_bool() && stream_member->get_bool();
  }

  const ForwarderSeams used = seams != nullptr ? *seams : ForwarderSeams::installed();
  forwarder::RequestForwarder forwarder(context.forwarder_settings(state), used);
  forwarder::RequestExtensions extensions{.header_cases = &request.header_cases};
  std::vector<Provider> chain = context.providers;
  auto outcome = co_await forwarder.forward_with_retry(request.method, endpoint, body, request.headers, extensions,
                                                       AppType::Codex, std::move(chain));

  if (!outcome) {
    forwarder::ForwardError& failure = outcome.error();
    if (failure.provider) context.provider = std::move(*failure.provider);
    context.upstream_model = std::move(failure.outbound_model);
    co_await log_forward_error(state, context, failure.error, is_stream);
    auto envelope = build_codex_proxy_error_response(context, endpoint, failure.error, is_stream);
    if (!envelope) co_return std::unexpected(std::move(envelope.error()));
    co_return std::move(*envelope);
  }

  forwarder::ForwardResult& result = *outcome;
  std::optional<ActiveConnectionGuard> guard = std::move(result.connection_guard);
  result.connection_guard.reset();
  context.provider = std::move(result.provider);
  context.upstream_model = std::move(result.outbound_model);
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
