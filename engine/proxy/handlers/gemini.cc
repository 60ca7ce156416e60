#include "engine/proxy/handlers/gemini.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {

namespace json = boost::json;
using forwarder::ForwarderSeams;

boost::asio::awaitable<HandlerResult> handle_gemini(const ProxyState& state, HttpRequest request,
                                                    const ForwarderSeams* seams) {
  // Body: limit, then parse; an empty body (a GET, a bare POST) is null.
  json::value body;
  {
    auto bytes = read_request_body_limited(std::move(request.body), kRequestBodyMaxBytes);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!bytes->empty()) {
      auto parsed = parse_request_body(*bytes);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      body = std::move(*parsed);
    }
  }

  const std::optional<StackTarget> no_target;
  auto created =
      co_await RequestContext::create(state, body, request.headers, AppType::Gemini, "Gemini", "gemini", no_target);
  if (!created) co_return std::unexpected(std::move(created.error()));
  RequestContext context = std::move(*created).with_model_from_uri(request.target);

  // The target as received; the wildcard routes always give it a path, "/" only guards the form.
  std::string endpoint = request.target;
  if (!endpoint.starts_with('/')) endpoint.insert(0, "/");
  const bool is_stream = body_requests_stream(body);

  const ForwarderSeams used = seams != nullptr ? *seams : ForwarderSeams::installed();
  auto outcome = co_await forward_through_chain(state, context, request, endpoint, body, AppType::Gemini, used);

  if (!outcome) {
    forwarder::ForwardError& failure = outcome.error();
    adopt_forward_failure(context, failure);
    co_await log_forward_error(state, context, failure.error, is_stream);
    co_return std::unexpected(std::move(failure.error));
  }

  forwarder::ForwardResult& result = *outcome;
  std::optional<ActiveConnectionGuard> guard = adopt_forward_result(context, result);
  ProxyResponse upstream = std::move(result.response);
  body = nullptr;
  co_return co_await response_processor::process_response(std::move(upstream), context, state,
                                                          handler_config::GEMINI_PARSER_CONFIG, std::move(guard),
                                                          is_stream);
}

}  // namespace vevodaz::proxy::handlers
