#include "engine/proxy/handlers/codex_transform.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handlers/codex_delivery_parts.h"
#include "engine/proxy/handlers/codex_error.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/handlers/sse_aggregate.h"
#include "engine/proxy/handlers/usage_log.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "engine/proxy/usage/logged_stream.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
namespace codex_responses_sse = providers::codex_responses_sse;
using logged_stream::SseUsageCollector;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers");
  return instance;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The usage row of a converted stream, from its Responses events. Runs on whichever thread ends
// the stream: it only starts the write.
void finish_converted_stream(const StreamUsageContext& capture, bool anthropic, std::vector<json::value> events,
                             std::optional<std::uint64_t> first_token_ms) {
  auto usage = TokenUsage::from_codex_stream_events_auto(events);
  if (!usage || (usage->input_tokens == 0 && usage->output_tokens == 0 && usage->cache_read_tokens == 0 &&
                 usage->cache_creation_tokens == 0)) {
    if (anthropic) {
      logger()->debug("[Codex] Anthropic streaming response usage is all-zero or missing, skipping usage recording");
    } else {
      logger()->debug("[Codex] 流式响应 usage 全 0 或缺失，跳过消费记录");
    }
    return;
  }
  spawn_stream_usage_log(capture, std::move(*usage), first_token_ms);
}

std::optional<SseUsageCollector> converted_stream_collector(const RequestContext& context, const ProxyState& state,
                                                            std::uint16_t status, bool anthropic) {
  if (!usage_logging_enabled(state)) return std::nullopt;
  auto finish = [capture = stream_usage_context(context, state, status), anthropic](
                    std::vector<json::value> events, std::optional<std::uint64_t> first_token_ms) {
    finish_converted_stream(capture, anthropic, std::move(events), first_token_ms);
  };
  return SseUsageCollector::create(context.start_time, &handler_config::codex_stream_usage_event_filter,
                                   std::move(finish), state.clock);
}

// A converted stream as the client's answer: status 200 and the two stream headers only.
HttpResponse converted_stream_answer(std::shared_ptr<BodyStream> events, const RequestContext& context,
                                     std::optional<ActiveConnectionGuard> guard,
                                     std::optional<SseUsageCollector> collector) {
  HttpResponse answer;
  answer.status = 200;
  answer.headers.append("content-type", "text/event-stream");
  answer.headers.append("cache-control", "no-cache");
  answer.stream = codex_streamed_body(std::move(events), context, std::move(guard), std::move(collector));
  return answer;
}

HttpResponse build_codex_anthropic_sse_response(std::shared_ptr<BodyStream> events, const RequestContext& context,
                                                const ProxyState& state, std::optional<ActiveConnectionGuard> guard,
                                                std::uint16_t status) {
  auto collector = converted_stream_collector(context, state, status, true);
  return converted_stream_answer(std::move(events), context, std::move(guard), std::move(collector));
}

// The session the Chat history files function calls under: the client's own session id only.
std::optional<std::string> history_session(const RequestContext& context) {
  if (!context.session_client_provided) return std::nullopt;
  return context.session_id;
}

// A whole body as text, invalid UTF-8 replaced.
std::string body_text(std::string bytes) {
  if (formats::text::is_valid_utf8(bytes)) return bytes;
  return formats::text::lossy_utf8(bytes);
}

// The serialised Responses object as the client's JSON answer, its usage row started first.
HandlerResult whole_answer(const json::value& response, const CodexDeliveryInputs& in, std::uint16_t status,
                           HeaderMap headers, bool anthropic) {
  record_codex_whole_usage(*in.state, *in.context, response, status);
  auto serialized = formats::json::write_compact(response);
  if (!serialized) {
    const std::string reason = serialized.error().to_string();
    if (anthropic) {
      logger()->error("[Codex] Failed to serialize Responses response: {}", reason);
    } else {
      logger()->error("[Codex] 序列化 Responses 响应失败: {}", reason);
    }
    return std::unexpected(ProxyError::transform(fmt::format("Failed to serialize responses response: {}", reason)));
  }
  return codex_rebuilt_json_answer(status, std::move(headers), std::move(*serialized));
}

boost::asio::awaitable<HandlerResult> error_answer(ProxyResponse upstream, std::optional<ActiveConnectionGuard> guard,
                                                   const CodexDeliveryInputs& in) {
  const std::uint16_t status = upstream.status();
  HandlerResult answer = co_await handle_codex_chat_error_response(std::move(upstream), *in.context, status,
                                                                   in.is_stream, *in.state->clock);
  guard.reset();
  co_return answer;
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_codex_chat_to_responses_transform(
    ProxyResponse&& response, std::optional<ActiveConnectionGuard>&& guard, const CodexDeliveryInputs& in) {
  ProxyResponse upstream = std::move(response);
  std::optional<ActiveConnectionGuard> held = std::move(guard);
  const RequestContext& context = *in.context;
  const CodexResponseServices& services = *in.services;
  if (!is_success(upstream.status())) co_return co_await error_answer(std::move(upstream), std::move(held), in);

  // A JSON answer to a streamed request is read whole and replayed as a stream below: the stream
  // converter would find no event in it and lose the answer.
  const bool whole = !upstream.is_sse() && (!in.is_stream || upstream.is_json());
  if (!whole) {
    const std::uint16_t status = upstream.status();
    auto converted =
        services.create_responses_sse_stream_from_chat_with_context(std::move(upstream).bytes_stream(), *in.tools);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    std::shared_ptr<BodyStream> recorded =
        services.record_responses_sse_stream(std::move(*converted), history_session(context), *in.state);
    auto collector = converted_stream_collector(context, *in.state, status, false);
    co_return converted_stream_answer(std::move(recorded), context, std::move(held), std::move(collector));
  }

  auto read = co_await response_processor::read_decoded_body(std::move(upstream), codex_whole_body_timeout(context),
                                                             context.label);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string text = body_text(std::move(read->body));
  json::value value;
  if (auto parsed = formats::json::parse(text)) {
    value = std::move(*parsed);
  } else if (body_looks_like_sse(text)) {
    logger()->warn("[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底");
    auto folded = chat_sse_to_response_value(text);
    if (!folded) {
      logger()->error("[Codex] SSE 聚合兜底失败: {}, body_bytes={}", folded.error().to_string(), text.size());
      co_return std::unexpected(aggregate_fallback_error(std::move(folded.error()), read->headers, text));
    }
    value = std::move(*folded);
  } else {
    const std::string reason = parsed.error().to_string();
    logger()->error("[Codex] 解析 Chat 上游响应失败: {}, body_bytes={}", reason, text.size());
    co_return std::unexpected(
        upstream_body_parse_error("Failed to parse upstream chat response", reason, read->headers, text));
  }

  auto converted = services.chat_completion_to_response_with_context(std::move(value), *in.tools);
  if (!converted) {
    logger()->error("[Codex] Chat → Responses 响应转换失败: {}", converted.error().to_string());
    co_return std::unexpected(std::move(converted.error()));
  }
  const std::optional<std::string> session = history_session(context);
  if (in.is_stream && converted->is_object()) {
    // The answer as the events a stream would have carried, recorded and counted like a stream;
    // the upstream's headers are not used.
    std::vector<std::string> events = codex_responses_sse::responses_sse_events_from_response(converted->get_object());
    std::shared_ptr<BodyStream> replay = ProxyResponse::streamed(200, HeaderMap{}, std::move(events)).bytes_stream();
    std::shared_ptr<BodyStream> recorded = services.record_responses_sse_stream(std::move(replay), session, *in.state);
    auto collector = converted_stream_collector(context, *in.state, read->status, false);
    co_return converted_stream_answer(std::move(recorded), context, std::move(held), std::move(collector));
  }
  co_await services.record_response(*in.state, session, *converted);
  co_return whole_answer(*converted, in, read->status, std::move(read->headers), false);
}

boost::asio::awaitable<HandlerResult> handle_codex_anthropic_to_responses_transform(
    ProxyResponse&& response, std::optional<ActiveConnectionGuard>&& guard, const CodexDeliveryInputs& in) {
  ProxyResponse upstream = std::move(response);
  std::optional<ActiveConnectionGuard> held = std::move(guard);
  const RequestContext& context = *in.context;
  const CodexResponseServices& services = *in.services;
  if (!is_success(upstream.status())) co_return co_await error_answer(std::move(upstream), std::move(held), in);

  const bool whole = !upstream.is_sse() && (!in.is_stream || upstream.is_json());
  if (!whole) {
    const std::uint16_t status = upstream.status();
    auto converted =
        services.create_responses_sse_stream_from_anthropic_with_context(std::move(upstream).bytes_stream(), *in.tools);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    co_return build_codex_anthropic_sse_response(std::move(*converted), context, *in.state, std::move(held), status);
  }

  auto read = co_await response_processor::read_decoded_body(std::move(upstream), codex_whole_body_timeout(context),
                                                             context.label);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string text = body_text(std::move(read->body));
  json::value message;
  if (auto parsed = formats::json::parse(text)) {
    message = std::move(*parsed);
  } else if (body_looks_like_sse(text)) {
    logger()->warn("[Codex] Upstream returned an unmarked Anthropic SSE body, falling back to aggregation");
    auto folded = services.anthropic_sse_to_message_value(text);
    if (!folded) {
      logger()->error("[Codex] Failed to aggregate Anthropic SSE body: {}", folded.error().to_string());
      co_return std::unexpected(std::move(folded.error()));
    }
    message = std::move(*folded);
  } else {
    const std::string reason = parsed.error().to_string();
    logger()->error("[Codex] Failed to parse Anthropic upstream response: {}, body_bytes={}", reason, text.size());
    co_return std::unexpected(
        upstream_body_parse_error("Failed to parse upstream anthropic response", reason, read->headers, text));
  }

  if (in.is_stream) {
    // The client asked for a stream and the upstream answered JSON: the message replayed as the
    // events a stream would have produced; the upstream's headers are not used.
    auto events = services.responses_sse_events_from_anthropic_message(message, *in.tools);
    if (!events) co_return std::unexpected(std::move(events.error()));
    std::shared_ptr<BodyStream> replay = ProxyResponse::streamed(200, HeaderMap{}, std::move(*events)).bytes_stream();
    co_return build_codex_anthropic_sse_response(std::move(replay), context, *in.state, std::move(held), read->status);
  }

  auto converted = services.anthropic_response_to_responses_with_context(message, *in.tools);
  if (!converted) {
    logger()->error("[Codex] Failed to convert Anthropic response to Responses: {}", converted.error().to_string());
    co_return std::unexpected(std::move(converted.error()));
  }
  co_return whole_answer(*converted, in, read->status, std::move(read->headers), true);
}

}  // namespace vevodaz::proxy::handlers
