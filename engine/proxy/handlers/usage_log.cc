#include "engine/proxy/handlers/usage_log.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/database/batch_writer.h"
#include "engine/proxy/usage/request_log.h"

namespace vevodaz::proxy::handlers {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers::usage_log");
  return instance;
}

std::uint64_t elapsed_ms(const ProxyState& state, std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->steady_now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The row of an entry, priced with the answered model (the request-side model is the job's or
// the task's to choose).
usage::UsageRow usage_row_of(const UsageLogEntry& entry, std::string request_id) {
  usage::UsageRow row;
  row.request_id = std::move(request_id);
  row.provider_id = entry.provider_id;
  row.cost_multiplier = entry.billing_multiplier;
  row.app_type = entry.app_type;
  row.model = entry.model;
  row.request_model = entry.request_model;
  row.pricing_model = entry.model;
  row.usage = entry.usage;
  row.latency_ms = entry.latency_ms;
  row.first_token_ms = entry.first_token_ms;
  row.status_code = entry.status;
  row.session_id = entry.session_id;
  row.is_streaming = entry.is_stream;
  return row;
}

// Built outside the coroutine (see blocking.h): the pricing source, then the row.
auto write_task(std::shared_ptr<usage::RequestLog> log, UsageLogEntry entry, std::string request_id) {
  return [log = std::move(log), entry = std::move(entry), request_id = std::move(request_id)]() -> Result<void> {
    try {
      auto source = log->resolve_pricing_model_source(entry.app_type);
      const bool price_request_side = source && *source == "request";
      usage::UsageRow row = usage_row_of(entry, request_id);
      if (price_request_side) row.pricing_model = entry.upstream_model;
      return log->log_with_calculation(row);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::database(fmt::format("usage 记录任务失败: {}", e.what())));
    } catch (...) {
      return std::unexpected(AppError::database("usage 记录任务失败: unknown"));
    }
  };
}

// The row's key, logged at debug level (counts and ids only).
std::string keyed(const UsageLogEntry& entry) {
  std::string request_id;
  if (entry.app_type == "claude" || entry.app_type == "claude-desktop") {
    request_id = TokenUsage::dedup_request_id(entry.usage, std::nullopt);
  } else {
    request_id = TokenUsage::dedup_request_id(entry.usage, usage::UsageContext{entry.app_type, entry.provider_id});
  }
  logger()->debug(
      "[{}] 记录请求日志: id={}, provider={}, model={}, streaming={}, status={}, latency_ms={}, first_token_ms={}, "
      "session={}, input={}, output={}, cache_read={}, cache_creation={}",
      entry.app_type, request_id, entry.provider_id, entry.model, entry.is_stream, entry.status, entry.latency_ms,
      entry.first_token_ms ? std::to_string(*entry.first_token_ms) : std::string("none"),
      entry.session_id.empty() ? std::string_view("none") : std::string_view(entry.session_id),
      entry.usage.input_tokens, entry.usage.output_tokens, entry.usage.cache_read_tokens,
      entry.usage.cache_creation_tokens);
  return request_id;
}

std::unique_ptr<database::BatchJob> usage_job_of(usage::RequestLog& log, const UsageLogEntry& entry) {
  std::string request_id = keyed(entry);
  return log.usage_job(usage::QueuedUsageRow{usage_row_of(entry, std::move(request_id)), entry.upstream_model});
}

// A job that found the writer's queue full waits for room here; the log keeps the writer alive.
boost::asio::awaitable<void> wait_for_room(std::shared_ptr<usage::RequestLog> log,
                                           std::unique_ptr<database::BatchJob> job) {
  co_await log->batch_writer()->submit(std::move(job));
}

boost::asio::awaitable<void> skipped() { co_return; }

}  // namespace

bool usage_logging_enabled(const ProxyState& state) {
  return state.usage_logging == nullptr || state.usage_logging->load(std::memory_order_acquire);
}

std::optional<ClaudeUsageLog> prepare_claude_usage_log(const ProxyState& state, const RequestContext& context,
                                                       const boost::json::value& response, std::uint16_t status,
                                                       bool is_stream) {
  auto usage = TokenUsage::from_claude_response(response);
  if (!usage) return std::nullopt;
  if (usage->input_tokens == 0 && usage->output_tokens == 0 && usage->cache_read_tokens == 0 &&
      usage->cache_creation_tokens == 0) {
    return std::nullopt;
  }
  ClaudeUsageLog log;
  const boost::json::value* model = nullptr;
  if (const auto* object = response.if_object()) model = object->if_contains("model");
  if (model != nullptr && model->is_string() && !model->get_string().empty()) {
    log.model = std::string(model->get_string());
  } else {
    log.model = context.upstream_model.value_or(context.request_model);
  }
  log.request_model = context.request_model;
  log.upstream_model = context.upstream_model.value_or(context.request_model);
  log.provider_id = context.provider.id;
  log.session_id = context.session_id;
  log.usage = std::move(*usage);
  log.app_type = context.app_name;
  log.billing_multiplier = provider::billing_multiplier(context.provider);
  log.latency_ms = elapsed_ms(state, context.start_time);
  log.status = status;
  log.is_stream = is_stream;
  return log;
}

bool spawn_claude_usage_log(const ProxyState& state, const RequestContext& context,
                            const boost::json::value& response, std::uint16_t status, bool is_stream) {
  if (!usage_logging_enabled(state)) return false;
  auto log = prepare_claude_usage_log(state, context, response, status, is_stream);
  if (!log) return false;
  if (state.request_log != nullptr && state.request_log->batch_writer() != nullptr) {
    start_usage_write(state, claude_usage_entry(std::move(*log)));
    return true;
  }
  boost::asio::co_spawn(blocking_pool().get_executor(), write_claude_usage_log(state, std::move(*log)),
                        boost::asio::detached);
  return true;
}

UsageLogEntry claude_usage_entry(ClaudeUsageLog log) {
  UsageLogEntry entry;
  entry.usage = std::move(log.usage);
  entry.app_type = std::string(log.app_type);
  entry.provider_id = std::move(log.provider_id);
  entry.model = std::move(log.model);
  entry.request_model = std::move(log.request_model);
  entry.upstream_model = std::move(log.upstream_model);
  entry.billing_multiplier = log.billing_multiplier;
  entry.latency_ms = log.latency_ms;
  entry.status = log.status;
  entry.is_stream = log.is_stream;
  entry.session_id = std::move(log.session_id);
  return entry;
}

boost::asio::awaitable<void> write_claude_usage_log(ProxyState state, ClaudeUsageLog log) {
  UsageLogEntry entry = claude_usage_entry(std::move(log));
  co_await log_usage(std::move(state), std::move(entry));
}

bool spawn_log_usage(const ProxyState& state, const RequestContext& context, TokenUsage usage, std::string model,
                     std::string request_model, std::uint16_t status, bool is_streaming) {
  if (!usage_logging_enabled(state)) return false;
  UsageLogEntry entry;
  entry.usage = std::move(usage);
  entry.app_type = std::string(context.app_name);
  entry.provider_id = context.provider.id;
  entry.model = std::move(model);
  entry.request_model = std::move(request_model);
  entry.upstream_model = context.upstream_model.value_or(context.request_model);
  entry.billing_multiplier = provider::billing_multiplier(context.provider);
  entry.latency_ms = elapsed_ms(state, context.start_time);
  entry.status = status;
  entry.is_stream = is_streaming;
  entry.session_id = context.session_id;
  start_usage_write(state, std::move(entry));
  return true;
}

StreamUsageContext stream_usage_context(const RequestContext& context, const ProxyState& state, std::uint16_t status) {
  return StreamUsageContext{
      .state = state,
      .provider_id = context.provider.id,
      .session_id = context.session_id,
      .request_model = context.request_model,
      .model_to_record = context.upstream_model.value_or(context.request_model),
      .app_type = std::string(context.app_name),
      .billing_multiplier = provider::billing_multiplier(context.provider),
      .start = context.start_time,
      .status = status,
  };
}

void spawn_stream_usage_log(const StreamUsageContext& capture, TokenUsage usage,
                            std::optional<std::uint64_t> first_token_ms) {
  UsageLogEntry entry;
  entry.model = usage.model && !usage.model->empty() ? *usage.model : capture.model_to_record;
  entry.first_token_ms = first_token_ms;
  entry.usage = std::move(usage);
  entry.app_type = capture.app_type;
  entry.provider_id = capture.provider_id;
  entry.request_model = capture.request_model;
  entry.upstream_model = capture.model_to_record;
  entry.billing_multiplier = capture.billing_multiplier;
  entry.latency_ms = elapsed_ms(capture.state, capture.start);
  entry.status = capture.status;
  entry.is_stream = true;
  entry.session_id = capture.session_id;
  if (!usage_logging_enabled(capture.state)) return;
  start_usage_write(capture.state, std::move(entry));
}

void start_usage_write(const ProxyState& state, UsageLogEntry entry) {
  if (state.request_log == nullptr) return;
  if (database::BatchWriter* writer = state.request_log->batch_writer()) {
    std::unique_ptr<database::BatchJob> job = usage_job_of(*state.request_log, entry);
    if (writer->try_submit(job)) return;
    boost::asio::co_spawn(blocking_pool().get_executor(), wait_for_room(state.request_log, std::move(job)),
                          boost::asio::detached);
    return;
  }
  boost::asio::co_spawn(blocking_pool().get_executor(), log_usage_internal(state, std::move(entry)),
                        boost::asio::detached);
}

// Not a coroutine, so the state and the row go to the write without a coroutine-frame temporary
// (see blocking.h).
boost::asio::awaitable<void> log_usage(ProxyState state, UsageLogEntry entry) {
  if (!usage_logging_enabled(state)) return skipped();
  return log_usage_internal(std::move(state), std::move(entry));
}

boost::asio::awaitable<void> log_usage_internal(ProxyState state, UsageLogEntry entry) {
  if (state.request_log == nullptr) co_return;
  if (database::BatchWriter* writer = state.request_log->batch_writer()) {
    std::unique_ptr<database::BatchJob> job = usage_job_of(*state.request_log, entry);
    if (!writer->try_submit(job)) co_await writer->submit(std::move(job));
    co_return;
  }
  std::string request_id = keyed(entry);
  auto task = write_task(state.request_log, std::move(entry), std::move(request_id));
  Result<void> written = co_await run_blocking(std::move(task));
  if (!written) logger()->warn("[USG-001] 记录使用量失败: {}", written.error().to_string());
}

}  // namespace vevodaz::proxy::handlers
