#include "engine/proxy/handlers/messages.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/config_generation.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/stack.h"
#include "engine/mode/state.h"
#include "engine/proxy/forwarder/adapter.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/claude_error.h"
#include "engine/proxy/handlers/claude_transform.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/providers/claude.h"
#include "engine/proxy/tool_snapshot.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using forwarder::ForwarderSeams;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers::messages");
  return instance;
}

bool is_claude_kind(AppType app) { return app == AppType::Claude || app == AppType::ClaudeDesktop; }

// The 400 answer for a stacked identifier that can no longer be served, in the tool's wire format.
HttpResponse model_not_found(AppType app, const std::string& message) {
  json::object body;
  if (is_claude_kind(app)) {
    body["type"] = "error";
    json::object error;
    error["type"] = "invalid_request_error";
    error["message"] = message;
    body["error"] = std::move(error);
  } else {
    json::object error;
    error["message"] = message;
    error["type"] = "invalid_request_error";
    error["param"] = "model";
    error["code"] = "model_not_found";
    body["error"] = std::move(error);
  }
  // Only strings: writing cannot fail.
  return HttpResponse::json(400, formats::json::write_compact(json::value(std::move(body))).value_or("{}"));
}

// The body's "model" when it is a string the tool's stacked forms recognise (malformed included).
bool names_stacked_model(AppType app, const json::value& body) {
  const json::object* object = body.if_object();
  if (object == nullptr) return false;
  const json::value* model = object->if_contains("model");
  if (model == nullptr || !model->is_string()) return false;
  return mode::stack::decode(app, model->get_string()).kind != mode::stack::DecodedId::Kind::NotStacked;
}

// Whether an answer in `api_format` reaches a Claude client only after conversion.
bool format_needs_conversion(std::string_view api_format) {
  return api_format == providers::claude::kApiFormatOpenAiChat ||
         api_format == providers::claude::kApiFormatGeminiNative ||
         api_format == providers::claude::kApiFormatOpenAiResponses;
}

// The outcome of a resolved stacked name: the body's "model" set to the member's upstream model,
// or the tool's refusal.
StackTargetOutcome stack_outcome(AppType app, json::value& model, const std::string& requested,
                                 mode::stack::StackResolution resolved) {
  switch (resolved.kind) {
    case mode::stack::StackResolution::Kind::NotStacked:
      return std::monostate{};
    case mode::stack::StackResolution::Kind::Target: {
      StackTarget target = std::move(*resolved.target);
      model = json::string(target.model);
      return target;
    }
    case mode::stack::StackResolution::Kind::Refused:
      break;
  }
  const std::string message = mode::stack::refusal_message(resolved.refusal, requested);
  logger()->warn("[{}] {}", as_str(app), message);
  return model_not_found(app, message);
}

// Resolves on the calling thread (live-state and database reads) and keeps the answer in
// `memo` when given and nothing it is read from changed since `generation`.
StackTargetOutcome resolve_and_keep(const ProxyState& state, AppType app, json::value& body, StackNameMemo* memo,
                                    std::uint64_t generation) {
  json::value& model = body.get_object().at("model");
  const std::string requested(model.get_string());
  if (state.db == nullptr) return ProxyError::database("database is not available").into_response();
  auto resolved = mode::stack::resolve(*state.db, mode::state::engine_dir(), app, requested);
  if (!resolved) return ProxyError::database(resolved.error().to_string()).into_response();
  if (memo != nullptr && config_generation::current() == generation) memo->keep(requested, *resolved);
  return stack_outcome(app, model, requested, std::move(*resolved));
}

// Built outside the coroutine (see blocking.h). `body` lives in the awaiting frame. Without a
// current snapshot the task reads one first (it is on the blocking pool already), which the
// request's context then finds in memory.
auto stack_memo_task(const ProxyState& state, AppType app, json::value& body,
                     std::shared_ptr<const ToolSnapshot> current) {
  return [state, app, &body, snapshot = std::move(current)]() mutable -> StackTargetOutcome {
    if (!snapshot && state.snapshots) {
      auto loaded = state.snapshots->load(app);
      if (loaded && (*loaded)->complete) snapshot = std::move(*loaded);
    }
    StackNameMemo* memo = snapshot ? snapshot->stack_names.get() : nullptr;
    return resolve_and_keep(state, app, body, memo, snapshot ? snapshot->generation : 0);
  };
}

}  // namespace

StackTargetOutcome resolve_stack_target(const ProxyState& state, AppType app, json::value& body) {
  if (!names_stacked_model(app, body)) return std::monostate{};
  return resolve_and_keep(state, app, body, nullptr, 0);
}

boost::asio::awaitable<StackTargetOutcome> lookup_stack_target(const ProxyState& state, AppType app,
                                                               json::value& body) {
  if (!names_stacked_model(app, body)) co_return std::monostate{};
  // A name asked for before under the current configuration is answered from memory.
  std::shared_ptr<const ToolSnapshot> snapshot = state.snapshots ? state.snapshots->current(app) : nullptr;
  if (snapshot && snapshot->stack_names) {
    json::value& model = body.get_object().at("model");
    const std::string requested(model.get_string());
    if (auto kept = snapshot->stack_names->find(requested)) {
      co_return stack_outcome(app, model, requested, std::move(*kept));
    }
  }
  auto task = stack_memo_task(state, app, body, std::move(snapshot));
  co_return co_await run_blocking(std::move(task));
}

std::string messages_endpoint(std::string_view target, std::string_view path_prefix) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path_prefix.empty() && path.starts_with(path_prefix)) path.remove_prefix(path_prefix.size());
  if (path.empty()) return "/";
  return std::string(path);
}

boost::asio::awaitable<HandlerResult> handle_messages_for_app(const ProxyState& state, HttpRequest request,
                                                              AppType app, std::string_view tool_name,
                                                              std::string_view label, std::string_view path_prefix,
                                                              const ForwarderSeams* seams) {
  // Body: limit, then parse onto the request's arena; the raw bytes go as soon as the value exists.
  // Held in an optional: only destroying the value gives its arena back.
  std::optional<json::value> held_body;
  {
    auto bytes = read_request_body_limited(std::move(request.body), kRequestBodyMaxBytes);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto parsed = parse_request_body_on_arena(*bytes);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    held_body.emplace(std::move(*parsed));
  }
  json::value& body = *held_body;

  // Aggregation target: only a stacked identifier costs a trip to the blocking pool.
  std::optional<StackTarget> stack_target;
  {
    StackTargetOutcome outcome = co_await lookup_stack_target(state, app, body);
    if (auto* answer = std::get_if<HttpResponse>(&outcome)) co_return std::move(*answer);
    if (auto* target = std::get_if<StackTarget>(&outcome)) stack_target = std::move(*target);
  }

  auto created = co_await RequestContext::create(state, body, request.headers, app, label, tool_name, stack_target);
  if (!created) co_return std::unexpected(std::move(created.error()));
  RequestContext context = std::move(*created);

  const std::string endpoint = messages_endpoint(request.target, path_prefix);
  const bool is_stream = body_requests_stream(body);

  const ForwarderSeams used = seams != nullptr ? *seams : ForwarderSeams::installed();
  auto outcome = co_await forward_through_chain(state, context, request, endpoint, body, app, used);

  if (!outcome) {
    forwarder::ForwardError& failure = outcome.error();
    adopt_forward_failure(context, failure);
    co_await log_forward_error(state, context, failure.error, is_stream);
    // An upstream's refusal reaches the Claude client in Anthropic's shape, with its retry headers.
    if (failure.error.kind() == ProxyError::Kind::UpstreamError) co_return claude_upstream_error_response(failure.error);
    co_return std::unexpected(std::move(failure.error));
  }

  forwarder::ForwardResult& result = *outcome;
  std::optional<ActiveConnectionGuard> guard = adopt_forward_result(context, result);

  const std::string api_format =
      result.api_format ? *result.api_format : providers::claude::get_claude_api_format(context.provider);

  const auto family = forwarder::adapter_family_for(app);
  if (!family) co_return std::unexpected(ProxyError::config(fmt::format("{} does not support proxy routing", app)));
  const forwarder::ProviderAdapter* adapter = used.adapter_for(app);
  if (adapter == nullptr) {
    co_return std::unexpected(ProxyError::config(
        fmt::format("{} provider adapter is not installed", forwarder::adapter_family_name(*family))));
  }
  const bool convert =
      result.api_format ? format_needs_conversion(*result.api_format) : adapter->needs_transform(context.provider);

  ProxyResponse upstream = std::move(result.response);
  if (convert) {
    co_return co_await handle_claude_transform(std::move(upstream), context, state, body, api_format,
                                               std::move(guard), is_stream);
  }
  held_body.reset();
  co_return co_await response_processor::process_response(std::move(upstream), context, state,
                                                          handler_config::CLAUDE_PARSER_CONFIG, std::move(guard),
                                                          is_stream);
}

}  // namespace vevodaz::proxy::handlers
