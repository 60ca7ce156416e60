// RequestLog: where the proxy's request-log rows go. The usage hooks of the handlers and the
// failed-forward step write through it; the request log with pricing and cost stands behind it.
//
//   if (auto* writer = log->batch_writer()) {            // the database's batch writer
//     auto job = log->usage_job(QueuedUsageRow{row, upstream_model});
//     co_await writer->submit(std::move(job));           // queued: the request goes on
//   } else {
//     log->log_with_calculation(row);                    // blocking: call on the blocking pool
//   }
//
// Until a row writer is installed the state holds `NoRequestLog`, which accepts every row and
// writes nothing. The three row operations block (database work) and are called only from the
// blocking pool; implementations must be safe to call from several threads at once. A log over
// the engine database hands its rows to that database's batch writer instead, as jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/decimal.h"
#include "engine/core/error.h"
#include "engine/proxy/usage/token_usage.h"

namespace vevodaz::database {
class BatchJob;
class BatchWriter;
}  // namespace vevodaz::database

namespace vevodaz::proxy::usage {

// One answered request: its usage, priced with `pricing_model` and the cost multiplier.
struct UsageRow {
  std::string request_id;
  std::string provider_id;
  Decimal cost_multiplier;
  std::string app_type;
  std::string model;
  std::string request_model;
  std::string pricing_model;
  TokenUsage usage;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::uint16_t status_code = 0;
  std::string session_id;
  std::optional<std::string> provider_type;
  bool is_streaming = false;
};

// One failed request: zero token counts and the multiplier 1.0 in the stored row.
struct ErrorRow {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::string request_model;
  std::uint16_t status_code = 0;
  std::string error_message;
  std::uint64_t latency_ms = 0;
  bool is_streaming = false;
  std::string session_id;
  std::optional<std::string> provider_type;
};

// An answered request's row whose priced model is settled when it is written:
// `request_side_model` when the tool's pricing-model source is exactly "request", else
// `row.pricing_model`.
struct QueuedUsageRow {
  UsageRow row;
  std::string request_side_model;
};

class RequestLog {
 public:
  virtual ~RequestLog() = default;
  // The tool's pricing-model source setting; "request" prices the request-side model.
  [[nodiscard]] virtual Result<std::string> resolve_pricing_model_source(std::string_view app_type) = 0;
  // Prices the usage and writes one row.
  [[nodiscard]] virtual Result<void> log_with_calculation(const UsageRow& row) = 0;
  // Writes one failed-request row.
  [[nodiscard]] virtual Result<void> log_error_with_context(const ErrorRow& row) = 0;

  // A log that writes through its database's batch writer names it, and makes the jobs of its
  // rows for it. A log that takes rows one call at a time (the default) names none; its jobs are
  // never asked for.
  virtual database::BatchWriter* batch_writer() { return nullptr; }
  virtual std::unique_ptr<database::BatchJob> usage_job(QueuedUsageRow row);
  virtual std::unique_ptr<database::BatchJob> error_job(ErrorRow row);
};

// Accepts every row and stores none; the pricing source is "response".
class NoRequestLog final : public RequestLog {
 public:
  Result<std::string> resolve_pricing_model_source(std::string_view) override { return std::string("response"); }
  Result<void> log_with_calculation(const UsageRow&) override { return {}; }
  Result<void> log_error_with_context(const ErrorRow&) override { return {}; }
};

}  // namespace vevodaz::proxy::usage
