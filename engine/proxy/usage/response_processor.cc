#include "engine/proxy/usage/response_processor.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/usage_log.h"
#include "engine/proxy/upstream/content_encoding.h"
#include "engine/proxy/usage/logged_stream.h"

namespace vevodaz::proxy::response_processor {
namespace {

namespace asio = boost::asio;
using forwarder::Timer;
using usage::TokenUsage;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::response_processor");
  return instance;
}

constexpr std::string_view kWhitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The format name of a usage configuration, for one debug line.
std::string_view format_name(const handler_config::UsageParserConfig& config) {
  if (config.response_usage_parser == handler_config::CLAUDE_PARSER_CONFIG.response_usage_parser) return "claude";
  if (config.response_usage_parser == handler_config::GEMINI_PARSER_CONFIG.response_usage_parser) return "gemini";
  return "codex";
}

// Whether a stream request's answer is relayed as a stream although it does not say it is one: a
// 2xx answer without a readable content type.
bool streams_without_saying(const ProxyResponse& response, bool stream_requested) {
  if (!stream_requested || !is_success(response.status())) return false;
  const auto content_type = response.headers().get("content-type");
  return !content_type || !forwarder::is_readable_header_text(*content_type);
}

// A non-empty string member "model" of a JSON object.
std::optional<std::string> body_model(const boost::json::value& body) {
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* model = object->if_contains("model");
  if (model == nullptr || !model->is_string() || model->get_string().empty()) return std::nullopt;
  return std::string(model->get_string());
}

HttpResponse handle_streaming(ProxyResponse response, const RequestContext& context, const ProxyState& state,
                              const handler_config::UsageParserConfig& usage_config,
                              std::optional<ActiveConnectionGuard> guard, const Timer& timer) {
  const std::string_view tag = context.label;
  const std::uint16_t status = response.status();
  if (logger()->should_log(spdlog::level::debug)) {
    logger()->debug("[{}] 已接收上游流式响应: status={}, headers={}", tag, status, format_headers(response.headers()));
  }
  if (auto coding = content_encoding::get_content_encoding(response.headers())) {
    logger()->warn("[{}] 流式响应含 content-encoding={}，SSE 解析可能失败。上游在 accept-encoding 透传后压缩了 SSE 流。", tag,
                   *coding);
  }
  HttpResponse out;
  out.status = status;
  out.headers = response.headers();
  strip_hop_by_hop_response_headers(out.headers);
  auto collector = logged_stream::create_usage_collector(context, state, status, usage_config);
  const auto timeouts = logged_stream::stream_timeouts(context.config);
  out.stream = logged_stream::create_logged_passthrough_stream_with_max_pending_bytes(
      std::move(response).bytes_stream(), std::string(tag), std::move(guard), logged_stream::kMaxPendingSseBytes,
      std::move(collector), timeouts.first_byte, timeouts.idle, timer);
  return out;
}

// The row of a whole answer: its usage (zero counts when none could be read) and model.
void log_whole_body_usage(const DecodedBody& whole, const RequestContext& context, const ProxyState& state,
                          const handler_config::UsageParserConfig& usage_config) {
  const std::string_view tag = context.label;
  const std::string fallback = context.upstream_model.value_or(context.request_model);
  auto parsed = formats::json::parse(whole.body);
  if (!parsed) {
    logger()->debug("[{}] <<< 响应 (非 JSON): {} bytes", tag, whole.body.size());
    handlers::spawn_log_usage(state, context, TokenUsage{}, fallback, context.request_model, whole.status, false);
    return;
  }
  if (auto usage = usage_config.response_usage_parser(*parsed)) {
    std::string model;
    if (usage->model && !usage->model->empty()) {
      model = *usage->model;
    } else {
      model = body_model(*parsed).value_or(fallback);
    }
    handlers::spawn_log_usage(state, context, std::move(*usage), std::move(model), context.request_model,
                              whole.status, false);
    return;
  }
  handlers::spawn_log_usage(state, context, TokenUsage{}, body_model(*parsed).value_or(fallback),
                            context.request_model, whole.status, false);
  logger()->debug("[{}] 未能解析 usage 信息，跳过记录", format_name(usage_config));
}

asio::awaitable<std::expected<HttpResponse, ProxyError>> handle_non_streaming(
    ProxyResponse response, const RequestContext& context, const ProxyState& state,
    const handler_config::UsageParserConfig& usage_config, std::optional<ActiveConnectionGuard> guard,
    const Timer& timer) {
  const std::string_view tag = context.label;
  const std::uint32_t timeout = context.config.auto_failover_enabled ? context.config.non_streaming_timeout : 0;
  auto read = co_await read_decoded_body(std::move(response), timeout, tag, timer);
  if (!read) {
    guard.reset();
    co_return std::unexpected(std::move(read.error()));
  }
  DecodedBody& whole = *read;
  strip_hop_by_hop_response_headers(whole.headers);
  logger()->debug("[{}] 上游响应体已接收: bytes={} (content omitted)", tag, whole.body.size());
  if (!handlers::usage_logging_enabled(state)) {
    logger()->debug("[{}] usage logging 已关闭，跳过非流式 usage 解析", tag);
  } else {
    log_whole_body_usage(whole, context, state, usage_config);
  }
  HttpResponse out;
  out.status = whole.status;
  out.headers = std::move(whole.headers);
  out.body = std::move(whole.body);
  guard.reset();
  co_return out;
}

// The whole of `stream` into `out`, by `bytes_with_limit`'s rules.
asio::awaitable<void> read_whole(std::shared_ptr<BodyStream> stream, std::expected<std::string, ProxyError>& out) {
  out = co_await ProxyResponse::with_prefix(0, HeaderMap(), {}, std::move(stream)).bytes_with_limit(kMaxWholeBody);
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, ProxyError>> process_response(
    ProxyResponse response, const RequestContext& context, const ProxyState& state,
    const handler_config::UsageParserConfig& usage_config, std::optional<ActiveConnectionGuard> guard,
    bool stream_requested, const Timer& timer) {
  if (response.is_sse() || streams_without_saying(response, stream_requested)) {
    co_return handle_streaming(std::move(response), context, state, usage_config, std::move(guard), timer);
  }
  co_return co_await handle_non_streaming(std::move(response), context, state, usage_config, std::move(guard), timer);
}

asio::awaitable<std::expected<DecodedBody, ProxyError>> read_decoded_body(ProxyResponse response,
                                                                          std::uint32_t timeout_secs,
                                                                          std::string_view tag, const Timer& timer) {
  DecodedBody out;
  out.status = response.status();
  out.headers = response.headers();

  std::optional<Timer::TimePoint> deadline;
  if (timeout_secs != 0) {
    const auto now = timer.now();
    const auto wait = std::chrono::duration_cast<Timer::TimePoint::duration>(std::chrono::seconds(timeout_secs));
    if (Timer::TimePoint::max() - now >= wait) deadline = now + wait;  // else: no representable limit
  }
  std::expected<std::string, ProxyError> body = std::string();
  if (!deadline) {
    body = co_await std::move(response).bytes_with_limit(kMaxWholeBody);
  } else {
    // The deadline closes the upstream itself: the read it beats ends then, heeding cancellation
    // or not.
    auto stream = std::move(response).bytes_stream();
    auto read = read_whole(stream, body);
    std::function<void()> close = [stream] { stream->abort(); };
    const bool in_time = co_await forwarder::run_until(timer, *deadline, std::move(read), std::move(close));
    if (!in_time) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("响应体读取超时: {}s（上游发完响应头后 body 未到达）", timeout_secs)));
    }
  }
  if (!body) co_return std::unexpected(std::move(body.error()));
  out.body = std::move(*body);
  if (logger()->should_log(spdlog::level::debug)) {
    logger()->debug("[{}] 已接收上游响应体: status={}, bytes={}, headers={}", tag, out.status, out.body.size(),
                    format_headers(out.headers));
  }

  const auto coding = content_encoding::get_content_encoding(out.headers);
  if (!coding) co_return out;
  logger()->debug("[{}] 解压非流式响应: content-encoding={}", tag, *coding);
  auto decoded = content_encoding::decompress_body_with_limit(*coding, out.body, kMaxWholeBody);
  if (!decoded) {
    if (decoded.error().kind == content_encoding::DecompressError::Kind::OutputTooLarge) {
      co_return std::unexpected(ProxyError::upstream_body_too_large(kMaxWholeBody));
    }
    logger()->warn("[{}] 解压失败 ({}): {}，使用原始数据", tag, *coding, decoded.error().to_string());
    co_return out;
  }
  if (*decoded) {
    out.body = std::move(**decoded);
    strip_entity_headers_for_rebuilt_body(out.headers);
  }
  co_return out;
}

std::vector<std::string> connection_listed(const HeaderMap& headers) {
  std::vector<std::string> named;
  for (const auto value : headers.get_all("connection")) {
    if (!forwarder::is_readable_header_text(value)) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty() && forwarder::is_valid_header_name(piece)) named.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return named;
}

void strip_hop_by_hop_response_headers(HeaderMap& headers) {
  const std::vector<std::string> named = connection_listed(headers);
  for (std::string_view name : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                "proxy-connection", "te", "trailer", "trailers", "transfer-encoding", "upgrade"}) {
    headers.remove(name);
  }
  for (const auto& name : named) headers.remove(name);
}

void strip_entity_headers_for_rebuilt_body(HeaderMap& headers) {
  headers.remove("content-encoding");
  headers.remove("content-length");
  headers.remove("transfer-encoding");
}

bool is_safe_diagnostic_header(std::string_view name) {
  static constexpr std::string_view kSafe[] = {"cf-ray",      "request-id",     "x-request-id",     "retry-after",
                                               "content-type", "content-length", "content-encoding", "x-correlation-id"};
  if (std::find(std::begin(kSafe), std::end(kSafe), name) != std::end(kSafe)) return true;
  return name.starts_with("x-ratelimit-") || name.starts_with("ratelimit-");
}

std::string format_headers(const HeaderMap& headers) {
  constexpr std::size_t kMaxValueChars = 160;
  std::vector<std::string> entries;
  std::set<std::string_view> seen;
  for (const auto& header : headers.entries()) {
    if (!seen.insert(header.name).second) continue;
    std::string entry = header.name;
    if (is_safe_diagnostic_header(header.name)) {
      std::string joined;
      bool any = false;
      for (const auto value : headers.get_all(header.name)) {
        if (!forwarder::is_readable_header_text(value)) continue;
        if (any) joined += '|';
        any = true;
        if (value.size() > kMaxValueChars) {
          joined.append(value.substr(0, kMaxValueChars));
          joined += "…";
        } else {
          joined.append(value);
        }
      }
      if (any) {
        entry += '=';
        entry += joined;
      }
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end());
  return fmt::format("[{}]", fmt::join(entries, ", "));
}

}  // namespace vevodaz::proxy::response_processor
