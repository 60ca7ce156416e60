#include "engine/proxy/handlers/claude_transform.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/upstream/content_encoding.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/handler_config.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/handlers/sse_aggregate.h"
#include "engine/proxy/handlers/usage_log.h"
#include "engine/proxy/usage/logged_stream.h"
#include "engine/proxy/providers/claude.h"
#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/claude_gemini/stream.h"
#include "engine/proxy/claude_responses/stream_driver.h"
#include "engine/proxy/codex_anthropic/fold.h"
#include "engine/proxy/claude_gemini/request.h"
#include "engine/proxy/claude_chat/response.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/claude_responses/web_search_bridge.h"
#include "engine/proxy/usage/response_processor.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
namespace claude = providers::claude;
using logged_stream::SseUsageCollector;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers::claude_transform");
  return instance;
}

// The usage row of a converted stream, from its message_start/message_delta events. Runs on
// whichever thread ends the stream: it only starts the write.
void finish_converted_stream(const StreamUsageContext& capture, bool gemini, std::vector<json::value> events,
                             std::optional<std::uint64_t> first_token_ms) {
  auto usage = gemini ? usage::TokenUsage::from_converted_claude_stream_events(events)
                      : usage::TokenUsage::from_claude_stream_events(events);
  if (!usage) {
    logger()->debug("[Claude] OpenRouter 流式响应缺少 usage 统计，跳过消费记录");
    return;
  }
  spawn_stream_usage_log(capture, std::move(*usage), first_token_ms);
}

SseUsageCollector converted_stream_collector(const RequestContext& context, const ProxyState& state,
                                             std::uint16_t status, bool gemini) {
  auto finish = [capture = stream_usage_context(context, state, status), gemini](
                    std::vector<json::value> events, std::optional<std::uint64_t> first_token_ms) {
    finish_converted_stream(capture, gemini, std::move(events), first_token_ms);
  };
  return SseUsageCollector::create(context.start_time, &handler_config::claude_stream_usage_event_filter,
                                   std::move(finish), state.clock);
}

// What a Gemini answer is recorded under and its tool calls repaired with. The session is the
// client's own only: a generated one would never be asked for again.
struct GeminiTurnKeys {
  std::string provider_id;
  std::optional<std::string> session_id;
  std::optional<providers::transform::ToolSchemaHints> hints;
};

GeminiTurnKeys gemini_turn_keys(const RequestContext& context, const json::value& request_body) {
  GeminiTurnKeys keys;
  keys.provider_id = context.provider.id;
  if (context.session_client_provided) keys.session_id = context.session_id;
  if (const json::object* request = request_body.if_object()) {
    if (const json::value* tools = request->if_contains("tools"); tools && tools->is_array()) {
      const json::array& list = tools->get_array();
      auto hints = providers::transform::build_tool_schema_hints(std::span<const json::value>(list.data(), list.size()));
      if (!hints.empty()) keys.hints = std::move(hints);
    }
  }
  return keys;
}

// The client's hosted web-search tool, which a Responses answer is held to.
struct WebSearchOptions {
  std::optional<std::string> tool_name;
  std::optional<std::uint64_t> max_uses;
};

// The converted event stream as the client's answer (status 200, no upstream header). `gemini`
// names a Gemini answer's turn; `responses` marks a Responses answer.
HttpResponse streamed_answer(ProxyResponse upstream, const RequestContext& context, const ProxyState& state,
                             std::optional<ActiveConnectionGuard> guard, const GeminiTurnKeys* gemini,
                             const WebSearchOptions* responses) {
  const std::uint16_t status = upstream.status();
  std::shared_ptr<BodyStream> converted =
      gemini != nullptr
          ? providers::streaming_gemini::create_anthropic_sse_stream_from_gemini(
                std::move(upstream).bytes_stream(), state.gemini_shadow, gemini->provider_id, gemini->session_id,
                gemini->hints)
      : responses != nullptr
          ? providers::streaming_responses::create_anthropic_sse_stream_from_responses_with_web_search_options(
                std::move(upstream).bytes_stream(), responses->tool_name, responses->max_uses,
                logged_stream::kMaxPendingSseBytes)
          : providers::streaming::create_anthropic_sse_stream(std::move(upstream).bytes_stream(),
                                                               logged_stream::kMaxPendingSseBytes);
  std::optional<SseUsageCollector> collector;
  if (usage_logging_enabled(state)) {
    collector = converted_stream_collector(context, state, status, gemini != nullptr);
  }
  const auto timeouts = logged_stream::stream_timeouts(context.config);

  HttpResponse answer;
  answer.status = 200;
  answer.headers.append("content-type", "text/event-stream");
  answer.headers.append("cache-control", "no-cache");
  answer.stream = logged_stream::create_logged_passthrough_stream_with_max_pending_bytes(
      std::move(converted), std::string(kClaudeConvertedStreamLabel), std::move(guard),
      logged_stream::kMaxPendingSseBytes, std::move(collector), timeouts.first_byte, timeouts.idle);
  return answer;
}

// The upstream value of a whole body: JSON, or an event stream folded into one answer.
// The JSON tree is parsed onto an arena of its own, as the request body is: one allocation for a
// small answer instead of one per member, and no walk of the tree to free it.
std::expected<json::value, ProxyError> upstream_value(const std::string& text, const HeaderMap& headers,
                                                      std::string_view api_format) {
  auto parsed = formats::json::parse(text, json_arena(text.size(), 2));
  if (parsed) return std::move(*parsed);
  if (body_looks_like_sse(text) && api_format != claude::kApiFormatGeminiNative) {
    logger()->warn("[Claude] 上游对非流请求返回 SSE 体（api_format={}），聚合为 JSON", api_format);
    auto folded = api_format == claude::kApiFormatOpenAiResponses ? responses_sse_to_response_value(text)
                                                                  : chat_sse_to_response_value(text);
    if (folded) return std::move(*folded);
    logger()->error("[Claude] SSE 聚合兜底失败: {}, body_bytes={}", folded.error().to_string(), text.size());
    return std::unexpected(aggregate_fallback_error(std::move(folded.error()), headers, text));
  }
  const std::string reason = parsed.error().to_string();
  logger()->error("[Claude] 解析上游响应失败: {}, body_bytes={}", reason, text.size());
  return std::unexpected(upstream_body_parse_error("Failed to parse upstream response", reason, headers, text));
}

// What a failed conversion still records: the upstream's id, model and usage. Kept as they came
// before the conversion takes the answer, and put in Anthropic form only if it fails.
class FallbackUsage {
 public:
  explicit FallbackUsage(const json::value& value) {
    const auto chat = providers::transform::chat_completion_body(value);
    const json::object* object = chat.get().if_object();
    auto member = [&](std::string_view key) -> const json::value* {
      return object != nullptr ? object->if_contains(key) : nullptr;
    };
    if (const json::value* id = member("id")) id_ = *id;
    if (const json::value* model = member("model")) model_ = *model;
    if (const json::value* usage = member("usage")) usage_ = *usage;
  }

  json::value object() const {
    json::object fallback;
    fallback["id"] = id_;
    fallback["model"] = model_;
    fallback["usage"] =
        providers::transform_responses::build_anthropic_usage_from_responses(usage_ ? &*usage_ : nullptr);
    return fallback;
  }

 private:
  json::value id_;
  json::value model_;
  std::optional<json::value> usage_;
};

// The converted message as the client's answer: its usage recorded, the upstream's status and
// headers (less content-type, entity and hop-by-hop headers).
HandlerResult message_answer(const json::value& message, std::uint16_t status, HeaderMap headers,
                             const RequestContext& context, const ProxyState& state) {
  spawn_claude_usage_log(state, context, message, status, false);
  auto serialized = formats::json::write_compact(message);
  if (!serialized) {
    logger()->error("[Claude] 序列化响应失败: {}", serialized.error().to_string());
    return std::unexpected(
        ProxyError::transform(fmt::format("Failed to serialize response: {}", serialized.error().to_string())));
  }
  HttpResponse answer;
  answer.status = status;
  answer.headers = rebuilt_json_headers(std::move(headers));
  answer.body = std::move(*serialized);
  return answer;
}

// Every frame of `stream` appended to `out`; a read error is kept in `error`.
boost::asio::awaitable<void> collect_frames(std::shared_ptr<BodyStream> stream, std::string& out,
                                            std::optional<std::string>& error) {
  for (;;) {
    BodyRead read = co_await stream->next();
    if (!read) {
      error = std::move(read.error());
      co_return;
    }
    if (!*read) co_return;
    if (out.size() + (*read)->size() > response_processor::kMaxWholeBody) {
      error = ProxyError::upstream_body_too_large(response_processor::kMaxWholeBody).to_string();
      co_return;
    }
    out += **read;
  }
}

// An event answer held to the client's web-search limit: converted as a stream (under
// `timeout_secs`, 0: none) and folded into one Anthropic message. `headers` receives the upstream's.
boost::asio::awaitable<std::expected<json::value, ProxyError>> fold_responses_event_answer(
    ProxyResponse upstream, std::uint32_t timeout_secs, const WebSearchOptions& options, HeaderMap& headers) {
  // The limit is enforced on events; a body that still needs decoding cannot be read as events.
  if (auto coding = content_encoding::get_content_encoding(upstream.headers())) {
    co_return std::unexpected(ProxyError::transform(
        fmt::format("Cannot enforce Anthropic WebSearch max_uses on a compressed Codex SSE response ({})", *coding)));
  }
  headers = upstream.headers();
  std::shared_ptr<BodyStream> body = std::move(upstream).bytes_stream();
  std::shared_ptr<BodyStream> converted =
      providers::streaming_responses::create_anthropic_sse_stream_from_responses_with_web_search_options(
          body, options.tool_name, options.max_uses, logged_stream::kMaxPendingSseBytes);
  std::string text;
  std::optional<std::string> error;
  if (timeout_secs == 0) {
    co_await collect_frames(converted, text, error);
  } else {
    const forwarder::Timer& timer = forwarder::Timer::system();
    // The deadline closes the upstream itself, so a read it beats ends then.
    std::function<void()> close = [body] { body->abort(); };
    auto collect = collect_frames(converted, text, error);
    const bool in_time = co_await forwarder::run_until(timer, timer.now() + std::chrono::seconds(timeout_secs),
                                                       std::move(collect), std::move(close));
    if (!in_time) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", timeout_secs)));
    }
  }
  if (error) {
    co_return std::unexpected(ProxyError::forward_failed(fmt::format("Failed to transform upstream Responses SSE: {}", *error)));
  }
  if (const std::size_t valid = formats::text::valid_utf8_prefix(text); valid != text.size()) {
    co_return std::unexpected(ProxyError::transform(
        fmt::format("Transformed Anthropic SSE was not valid UTF-8: invalid byte sequence at offset {}", valid)));
  }
  co_return providers::transform_codex_anthropic::anthropic_sse_to_message_value(text);
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_claude_transform(ProxyResponse&& response, const RequestContext& context,
                                                              const ProxyState& state,
                                                              const json::value& request_body,
                                                              std::string_view api_format,
                                                              std::optional<ActiveConnectionGuard>&& guard,
                                                              bool is_stream) {
  ProxyResponse upstream = std::move(response);
  std::optional<ActiveConnectionGuard> held = std::move(guard);
  const bool responses = api_format == claude::kApiFormatOpenAiResponses;
  const bool gemini = api_format == claude::kApiFormatGeminiNative;
  WebSearchOptions web_search;
  bool codex_event_answer = false;
  if (responses) {
    web_search.tool_name = providers::web_search_bridge::anthropic_web_search_tool_name(request_body);
    web_search.max_uses = providers::web_search_bridge::anthropic_web_search_max_uses(request_body);
    codex_event_answer = !is_stream && (context.provider.is_codex_oauth() || upstream.is_sse());
  }
  std::optional<GeminiTurnKeys> gemini_keys;
  if (gemini) gemini_keys = gemini_turn_keys(context, request_body);

  const bool streamed = is_stream || (upstream.is_sse() && api_format != claude::kApiFormatOpenAiChat && !responses);
  if (streamed) {
    co_return streamed_answer(std::move(upstream), context, state, std::move(held),
                              gemini_keys ? &*gemini_keys : nullptr, responses ? &web_search : nullptr);
  }

  // Whole body.
  const std::uint32_t timeout = context.config.auto_failover_enabled ? context.config.non_streaming_timeout : 0;
  if (codex_event_answer && web_search.max_uses) {
    // Holding an event answer to the client's search limit means converting it as a stream.
    const std::uint16_t status = upstream.status();
    HeaderMap headers;
    auto message = co_await fold_responses_event_answer(std::move(upstream), timeout, web_search, headers);
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return message_answer(*message, status, std::move(headers), context, state);
  }
  auto read = co_await response_processor::read_decoded_body(std::move(upstream), timeout, context.label);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::uint16_t status = read->status;
  std::string text = std::move(read->body);
  if (!formats::text::is_valid_utf8(text)) text = formats::text::lossy_utf8(text);

  auto value = codex_event_answer ? responses_sse_to_response_value(text) : upstream_value(text, read->headers, api_format);
  if (!value) co_return std::unexpected(std::move(value.error()));
  text.clear();
  text.shrink_to_fit();

  const FallbackUsage fallback(*value);
  auto message = responses ? providers::transform_responses::responses_to_anthropic_with_web_search_options(
                                 std::move(*value), web_search.tool_name, web_search.max_uses)
                 : gemini_keys ? providers::transform_gemini::gemini_to_anthropic_with_shadow_and_hints(
                                     *value, state.gemini_shadow.get(), gemini_keys->provider_id,
                                     gemini_keys->session_id, gemini_keys->hints ? &*gemini_keys->hints : nullptr)
                               : providers::transform::openai_to_anthropic(std::move(*value));
  if (!message) {
    logger()->error("[Claude] 转换响应失败: {}", message.error().to_string());
    if (usage_logging_enabled(state)) {
      if (auto log = prepare_claude_usage_log(state, context, fallback.object(), status, false)) {
        ProxyState copy = state;
        ClaudeUsageLog row = std::move(*log);
        co_await write_claude_usage_log(std::move(copy), std::move(row));
      }
    }
    co_return std::unexpected(std::move(message.error()));
  }

  co_return message_answer(*message, status, std::move(read->headers), context, state);
}

}  // namespace vevodaz::proxy::handlers
