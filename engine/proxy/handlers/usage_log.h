// The handlers' side of the request log: the usage-logging switch, the record a whole Claude
// response yields, and `log_usage`, the one routine through which every usage task of the
// handlers writes its row.
//
//   if (auto log = prepare_claude_usage_log(context, response_json, 200, false)) { ... }
//   spawn_claude_usage_log(state, context, response_json, 200, false);   // returns at once
//   co_await log_usage(state, std::move(entry));                          // from a usage task
//
// Writing never changes the client's answer. A request log over the engine database takes its
// rows as jobs of the database's batch writer: handed over at once, or, while the writer's queue
// is full, by a task that waits for room. Any other log is written on the blocking pool by tasks of
// their own, which hold their own copy of the state. Failures are only logged ("[USG-001]
// 记录使用量失败: {}"). The switch is the lock-free flag of the state, so a busy configuration lock
// never turns logging on (or off).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/decimal.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/state.h"
#include "engine/proxy/usage/token_usage.h"

namespace vevodaz::proxy::handlers {

using usage::TokenUsage;

// The request-logging switch as the user set it. Never waits.
bool usage_logging_enabled(const ProxyState& state);

// The row a whole (non-streamed) Claude response yields.
struct ClaudeUsageLog {
  // The response's non-empty "model", else the context's upstream model, else its request model.
  std::string model;
  std::string request_model;
  // The context's upstream model, else its request model.
  std::string upstream_model;
  std::string provider_id;
  std::string session_id;
  TokenUsage usage;
  std::string_view app_type;  // static: the context's app name
  // The provider's "billingMultiplier", 1 when absent or unparsable.
  Decimal billing_multiplier;
  std::uint64_t latency_ms = 0;
  std::uint16_t status = 0;
  bool is_stream = false;
};

// One usage row as the handlers hand it over.
struct UsageLogEntry {
  std::optional<std::uint64_t> first_token_ms;  // streamed deliveries only
  TokenUsage usage;
  std::string app_type;
  std::string provider_id;
  std::string model;
  std::string request_model;
  std::string upstream_model;
  Decimal billing_multiplier;
  std::uint64_t latency_ms = 0;
  std::uint16_t status = 0;
  bool is_stream = false;
  std::string session_id;
};

// None when the response has no usage or its input, output, cache-read and cache-creation counts
// are all zero; else the record, its latency the whole milliseconds from the context's start to
// now on the state's clock.
std::optional<ClaudeUsageLog> prepare_claude_usage_log(const ProxyState& state, const RequestContext& context,
                                                       const boost::json::value& response, std::uint16_t status,
                                                       bool is_stream);

// Starts the background write of a whole Claude response's row and returns at once: nothing when
// logging is off or the response yields no record (false), else a detached task on the blocking
// pool's executor holding a copy of the state and the record (true).
bool spawn_claude_usage_log(const ProxyState& state, const RequestContext& context,
                            const boost::json::value& response, std::uint16_t status, bool is_stream);

// The body of that task: `log_usage` with the record's fields and no first-token time.
boost::asio::awaitable<void> write_claude_usage_log(ProxyState state, ClaudeUsageLog log);
// The record as a usage entry (no first-token time).
UsageLogEntry claude_usage_entry(ClaudeUsageLog log);

// Starts the background write of one answered request's row and returns at once: nothing when
// logging is off (false); else a detached task (true) holding a copy of the state and a row built
// from the context: its provider id and billing multiplier (1 when absent or invalid), app type,
// session id, the pricing fallback model (upstream model, else request model) and the latency from
// its start time to now on the state's clock; no first-token time. `model` is the answered model,
// `request_model` the client's.
bool spawn_log_usage(const ProxyState& state, const RequestContext& context, TokenUsage usage, std::string model,
                     std::string request_model, std::uint16_t status, bool is_streaming);

// What a converted stream's usage row needs of its request, copied when the answer is built: the
// stream outlives the handler and the context.
struct StreamUsageContext {
  ProxyState state;
  std::string provider_id;
  std::string session_id;
  std::string request_model;
  std::string model_to_record;  // the upstream model, else the request model
  std::string app_type;
  Decimal billing_multiplier;
  std::chrono::steady_clock::time_point start;
  std::uint16_t status = 0;
};

StreamUsageContext stream_usage_context(const RequestContext& context, const ProxyState& state, std::uint16_t status);

// Starts the background write (`log_usage`) of a converted stream's row and returns at once: the
// usage's model when it names one, else `model_to_record`; the latency from `start` to now on the
// state's clock. Runs on whichever thread ends the stream.
void spawn_stream_usage_log(const StreamUsageContext& capture, TokenUsage usage,
                            std::optional<std::uint64_t> first_token_ms);

// Starts the write of one row without looking at the switch (the caller decided) and returns at
// once: the row handed to the batch writer (a task waits for room while its queue is full), or a
// detached `log_usage_internal` for a log without one.
void start_usage_write(const ProxyState& state, UsageLogEntry entry);

// The write itself, without looking at the switch again (the caller decided): keys the row and
// logs it at debug level (counts and ids only). With the batch writer: completes once the row is
// queued (waiting while the queue is full). Otherwise runs the pricing-source read and the write
// on the blocking pool and completes once written. A failure is only logged ("[USG-001]
// 记录使用量失败: {}"). Never fails.
boost::asio::awaitable<void> log_usage_internal(ProxyState state, UsageLogEntry entry);

// Writes one usage row unless logging is off (checked again here): `log_usage_internal`. The request id comes from
// `TokenUsage::dedup_request_id`, without context for "claude" and "claude-desktop", with (app,
// provider) otherwise; the priced model is the upstream model when the tool's pricing-model source
// is exactly "request" (an unreadable source counts as any other), else `model`. Awaits the
// blocking write; never fails.
boost::asio::awaitable<void> log_usage(ProxyState state, UsageLogEntry entry);

}  // namespace vevodaz::proxy::handlers
