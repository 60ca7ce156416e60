#include "engine/proxy/handlers/responses.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/codex_delivery.h"
#include "engine/proxy/handlers/codex_error.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/handlers/messages.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using forwarder::ForwarderSeams;

}  // namespace

boost::asio::awaitable<HandlerResult> handle_responses_for_app(const ProxyState& state, HttpRequest request,
                                                               AppType app, std::string_view tool_name,
                                                               std::string_view label, bool compact,
                                                               const ForwarderSeams* seams,
                                                               const CodexResponseServices* services) {
  // Body: limit, content encoding, parse; the raw bytes go as soon as the value exists.
  json::value body;
  {
    auto bytes = read_request_body_limited(std::move(request.body), kRequestBodyMaxBytes);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto decoded = decode_codex_request_body(request.headers, std::move(*bytes));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto parsed = parse_request_body(*decoded);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    body = std::move(*parsed);
  }

  std::optional<StackTarget> stack_target;
  {
    StackTargetOutcome outcome = co_await lookup_stack_target(state, app, body);
    if (auto* answer = std::get_if<HttpResponse>(&outcome)) co_return std::move(*answer);
    if (auto* target = std::get_if<StackTarget>(&outcome)) stack_target = std::move(*target);
  }

  auto created = co_await RequestContext::create(state, body, request.headers, app, label, tool_name, stack_target);
  if (!created) co_return std::unexpected(std::move(created.error()));
  RequestContext context = std::move(*created);

  // What the answer side needs of the request, taken before it is forwarded. The services are
  // read once: a later install does not change this request.
  const std::string endpoint = endpoint_with_query(request.target, compact ? "/responses/compact" : "/responses");
  const bool is_stream = body_requests_stream(body);
  std::shared_ptr<const CodexResponseServices> installed;
  if (services == nullptr) {
    installed = CodexResponseServices::installed();
    services = installed.get();
  }
  const CodexToolContext tools = services->build_codex_tool_context_from_request(body);
  const bool native_compaction = !compact && tools.compaction_trigger;
  const NamespaceRestoreMap names = services->namespace_restore_map(body);

  const ForwarderSeams used = seams != nullptr ? *seams : ForwarderSeams::installed();
  auto outcome = co_await forward_through_chain(state, context, request, endpoint, body, app, used);

  if (!outcome) {
    // The envelope names the provider that failed last and the model it was sent.
    forwarder::ForwardError& failure = outcome.error();
    adopt_forward_failure(context, failure);
    co_await log_forward_error(state, context, failure.error, is_stream);
    co_return build_codex_proxy_error_response(context, endpoint, failure.error, is_stream, *state.clock);
  }

  forwarder::ForwardResult& result = *outcome;
  std::optional<ActiveConnectionGuard> guard = adopt_forward_result(context, result);
  body = nullptr;

  ProxyResponse upstream = std::move(result.response);
  const CodexDeliveryInputs inputs{
      .context = &context,
      .state = &state,
      .tools = &tools,
      .names = &names,
      .services = services,
      .route = result.codex_route,
      .is_stream = is_stream,
      .native_compaction = native_compaction,
  };
  co_return co_await deliver_codex_response(std::move(upstream), std::move(guard), inputs);
}

}  // namespace vevodaz::proxy::handlers
