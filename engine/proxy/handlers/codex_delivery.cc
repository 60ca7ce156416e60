#include "engine/proxy/handlers/codex_delivery.h"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/provider_kind.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handlers/codex_delivery_parts.h"
#include "engine/proxy/handlers/codex_transform.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/handlers/usage_log.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/usage/logged_stream.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using forwarder::CodexRoute;
using handler_config::CODEX_PARSER_CONFIG;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers");
  return instance;
}

// Which rewrite a native 2xx event stream gets.
enum class NativeRewrite : std::uint8_t { Compaction, Xai, LateArguments };

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool typed_github_copilot(const Provider& provider) {
  return provider.meta && provider.meta->provider_type == std::optional<std::string>("github_copilot");
}

// The upstream's byte stream, with stable item ids for a Codex request to a provider typed
// "github_copilot" (the type alone counts here, not a Copilot base URL).
std::shared_ptr<BodyStream> codex_native_responses_stream(ProxyResponse upstream, const RequestContext& context,
                                                          const CodexResponseServices& services) {
  std::shared_ptr<BodyStream> stream = std::move(upstream).bytes_stream();
  if (context.app_type == AppType::Codex && typed_github_copilot(context.provider)) {
    stream = services.create_stable_item_id_stream(std::move(stream));
  }
  return stream;
}

// A 2xx native event stream rewritten: the upstream's status and headers less entity and
// hop-by-hop headers, the rewritten stream as body with its usage collected.
HttpResponse rewritten_native_stream(ProxyResponse upstream, std::optional<ActiveConnectionGuard> guard,
                                     const CodexDeliveryInputs& in, NativeRewrite rewrite) {
  const RequestContext& context = *in.context;
  const CodexResponseServices& services = *in.services;
  HttpResponse answer;
  answer.status = upstream.status();
  answer.headers = upstream.headers();
  response_processor::strip_entity_headers_for_rebuilt_body(answer.headers);
  response_processor::strip_hop_by_hop_response_headers(answer.headers);

  std::shared_ptr<BodyStream> stream = codex_native_responses_stream(std::move(upstream), context, services);
  switch (rewrite) {
    case NativeRewrite::Compaction:
      stream = services.create_native_compaction_sse_stream(std::move(stream));
      break;
    case NativeRewrite::Xai:
      if (context.app_type == AppType::Codex && ProviderKind::of(context.provider) == ProviderKind::GithubCopilot) {
        stream = services.create_late_arguments_repair_stream(std::move(stream));
      }
      stream = services.create_xai_native_responses_sse_stream(std::move(stream), *in.names);
      break;
    case NativeRewrite::LateArguments:
      stream = services.create_late_arguments_repair_stream(std::move(stream));
      break;
  }
  auto collector = logged_stream::create_usage_collector(context, *in.state, answer.status, CODEX_PARSER_CONFIG);
  answer.stream = codex_streamed_body(std::move(stream), context, std::move(guard), std::move(collector));
  return answer;
}

boost::asio::awaitable<HandlerResult> relay(ProxyResponse upstream, std::optional<ActiveConnectionGuard> guard,
                                            const CodexDeliveryInputs& in, bool stream_requested) {
  co_return co_await response_processor::process_response(std::move(upstream), *in.context, *in.state,
                                                          CODEX_PARSER_CONFIG, std::move(guard), stream_requested);
}

// An xAI-style upstream's 2xx answer that is not an event stream: read whole, names and number
// forms restored, sent as JSON. A body that is not JSON goes out as received.
boost::asio::awaitable<HandlerResult> xai_whole_body(ProxyResponse upstream, std::optional<ActiveConnectionGuard> guard,
                                                     const CodexDeliveryInputs& in) {
  const RequestContext& context = *in.context;
  auto read = co_await response_processor::read_decoded_body(std::move(upstream), codex_whole_body_timeout(context),
                                                             context.label);
  if (!read) co_return std::unexpected(std::move(read.error()));
  response_processor::strip_hop_by_hop_response_headers(read->headers);

  std::string body = std::move(read->body);
  if (auto parsed = formats::json::parse(body)) {
    json::value value = std::move(*parsed);
    if (!in.names->empty()) in.services->restore_value(value, *in.names);
    in.services->normalize_xai_function_call_integer_arguments_value(value);
    record_codex_whole_usage(*in.state, context, value, read->status);
    if (auto serialized = formats::json::write_compact(value)) {
      body = std::move(*serialized);
    } else {
      logger()->error("[{}] 序列化 namespace 还原响应失败: {}", context.label, serialized.error().to_string());
    }
  }
  HttpResponse answer = codex_rebuilt_json_answer(read->status, std::move(read->headers), std::move(body));
  guard.reset();
  co_return answer;
}

}  // namespace

std::shared_ptr<BodyStream> codex_streamed_body(std::shared_ptr<BodyStream> stream, const RequestContext& context,
                                                std::optional<ActiveConnectionGuard> guard,
                                                std::optional<logged_stream::SseUsageCollector> collector) {
  const auto timeouts = logged_stream::stream_timeouts(context.config);
  return logged_stream::create_logged_passthrough_stream_with_max_pending_bytes(
      std::move(stream), std::string(context.label), std::move(guard), logged_stream::kMaxPendingSseBytes,
      std::move(collector), timeouts.first_byte, timeouts.idle);
}

HttpResponse codex_rebuilt_json_answer(std::uint16_t status, HeaderMap upstream_headers, std::string body) {
  HttpResponse answer;
  answer.status = status;
  answer.headers = rebuilt_json_headers(std::move(upstream_headers));
  answer.body = std::move(body);
  return answer;
}

void record_codex_whole_usage(const ProxyState& state, const RequestContext& context, const json::value& response,
                              std::uint16_t status) {
  auto usage = TokenUsage::from_codex_response_auto(response);
  if (!usage) return;
  if (usage->input_tokens == 0 && usage->output_tokens == 0 && usage->cache_read_tokens == 0 &&
      usage->cache_creation_tokens == 0) {
    return;
  }
  std::string model = context.upstream_model.value_or(context.request_model);
  if (const json::object* object = response.if_object()) {
    const json::value* named = object->if_contains("model");
    if (named != nullptr && named->is_string() && !named->get_string().empty()) model = named->get_string();
  }
  spawn_log_usage(state, context, std::move(*usage), std::move(model), context.request_model, status, false);
}

std::uint32_t codex_whole_body_timeout(const RequestContext& context) {
  return context.config.auto_failover_enabled ? context.config.non_streaming_timeout : 0;
}

boost::asio::awaitable<HandlerResult> deliver_codex_response(ProxyResponse&& response,
                                                             std::optional<ActiveConnectionGuard>&& guard,
                                                             CodexDeliveryInputs inputs) {
  ProxyResponse upstream = std::move(response);
  std::optional<ActiveConnectionGuard> held = std::move(guard);
  const CodexDeliveryInputs in = inputs;
  const RequestContext& context = *in.context;

  if (in.route == CodexRoute::AnthropicMessages) {
    co_return co_await handle_codex_anthropic_to_responses_transform(std::move(upstream), std::move(held), in);
  }
  if (in.route == CodexRoute::ChatCompletions) {
    co_return co_await handle_codex_chat_to_responses_transform(std::move(upstream), std::move(held), in);
  }

  const bool official = providers::codex::is_codex_official_provider(context.provider);
  const bool streamed_success = is_success(upstream.status()) && upstream.is_sse();
  if (in.native_compaction && context.app_type == AppType::Codex && !official) {
    if (streamed_success)
      co_return rewritten_native_stream(std::move(upstream), std::move(held), in, NativeRewrite::Compaction);
    co_return co_await relay(std::move(upstream), std::move(held), in, false);
  }
  std::optional<std::string_view> model;
  if (context.upstream_model) model = *context.upstream_model;
  if (providers::codex::provider_needs_responses_namespace_flatten(context.provider, model)) {
    if (streamed_success)
      co_return rewritten_native_stream(std::move(upstream), std::move(held), in, NativeRewrite::Xai);
    if (!is_success(upstream.status())) co_return co_await relay(std::move(upstream), std::move(held), in, false);
    co_return co_await xai_whole_body(std::move(upstream), std::move(held), in);
  }
  if (official) co_return co_await relay(std::move(upstream), std::move(held), in, in.is_stream);
  if (streamed_success)
    co_return rewritten_native_stream(std::move(upstream), std::move(held), in, NativeRewrite::LateArguments);
  co_return co_await relay(std::move(upstream), std::move(held), in, in.is_stream);
}

}  // namespace vevodaz::proxy::handlers
