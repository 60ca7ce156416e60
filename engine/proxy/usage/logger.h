// UsageLogger: the request log behind the proxy's `RequestLog` seam. It prices one answered
// request (seeded prices plus the user's model-pricing.json, found through the price lookup of
// usage_pricing.h), writes it as one proxy_request_logs row and announces new rows.
//
//   auto logger = std::make_shared<UsageLogger>(db, notifier, &Clock::system());
//   state.request_log = logger;                       // what ProxyState::create installs
//   VZ_TRY_VOID(logger->log_with_calculation(row));   // blocking: run on the blocking pool
//
// A request is never counted twice: a report equal to the proxy's own row under its key writes
// nothing; a row imported from a session log under that key is replaced; any other row under the
// key (different counts, status, model, provider or tool, or another import) sends the report
// to a key of its own, request_id + ":collision:" + the SHA-256 of its numbers.
// Called directly, each row takes the database lock three times (pricing source, price, write),
// never across a wait; the duplicate check and the insert share one hold. Failures are `AppError`s
// of the database kind; nothing is written after a failure. The proxy instead hands its rows to
// the database's batch writer (`usage_job`, `error_job`): the same decision and the same row,
// the pricing source read before the batch, the price and the write inside its transaction,
// created_at taken when the job is made, the announcement made once the batch has committed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/clock.h"
#include "engine/core/decimal.h"
#include "engine/core/error.h"
#include "engine/proxy/usage/cost_calculator.h"
#include "engine/proxy/usage/request_log.h"

namespace vevodaz::database {
class Database;
class Connection;
}  // namespace vevodaz::database

namespace vevodaz::proxy::usage {

class LogRecordedNotifier;

// One row to write, in column order.
struct RequestLogRecord {
  std::string request_id;
  std::string provider_id;
  std::string app_type;
  std::string model;
  std::string request_model;
  std::string pricing_model;  // empty for error rows
  TokenUsage usage;
  std::optional<CostBreakdown> cost;  // none: every cost column "0"
  std::string cost_multiplier;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;  // stored cut to 4096 characters
  std::optional<std::string> session_id;
  std::optional<std::string> provider_type;
  bool is_streaming = false;
};

// What makes two rows the same request.
struct UsageSemantic {
  std::string app_type;
  std::string provider_id;
  std::string model;
  std::int64_t input_token_semantics = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::uint16_t status_code = 0;
  friend bool operator==(const UsageSemantic&, const UsageSemantic&) = default;
};

// 1 for the tools whose input count includes cached tokens, 2 for every other.
std::int64_t input_token_semantics_for(std::string_view app_type);

// The collision key of a report: request_id + ":collision:" + the SHA-256 (hex) of its semantic
// as a compact nine-element JSON array.
std::string collision_request_id(std::string_view request_id, const UsageSemantic& semantic);

class UsageLogger final : public RequestLog {
 public:
  // `notifier` may be null (no announcements); `clock` stamps created_at and must outlive the logger.
  UsageLogger(std::shared_ptr<database::Database> db, std::shared_ptr<LogRecordedNotifier> notifier,
              const Clock* clock = &Clock::system());

  // "request" or "response"; a failing read or another stored value is "response" with a
  // "[USG-003]" warning. "claude-desktop" reads the "claude" setting; a text that is no tool kind
  // is "response" without a database read.
  Result<std::string> resolve_pricing_model_source(std::string_view app_type) override;
  // Prices the row by its pricing model (no price: zero costs, "[USG-002]" warning unless the
  // model is a placeholder or every count is zero) and writes it.
  Result<void> log_with_calculation(const UsageRow& row) override;
  // Writes a failed request: zero counts and costs, multiplier "1.0", empty pricing model.
  Result<void> log_error_with_context(const ErrorRow& row) override;

  // The database's batch writer, and jobs for it that write as the two calls above do. A failure
  // is logged by the job ("[USG-001] 记录使用量失败: {}", "记录失败请求日志失败: {}").
  database::BatchWriter* batch_writer() override;
  std::unique_ptr<database::BatchJob> usage_job(QueuedUsageRow row) override;
  std::unique_ptr<database::BatchJob> error_job(ErrorRow row) override;

  // `resolve_pricing_model_source` on a given database.
  static std::string pricing_model_source(database::Database& db, std::string_view app_type);

  // The model's prices; none when no row matches. A stored text that is not a decimal fails
  // with "解析定价数据失败: {}".
  [[nodiscard]] Result<std::optional<ModelPricing>> get_model_pricing(std::string_view model_id);
  // Writes one row by the write decision above.
  [[nodiscard]] Result<void> log_request(const RequestLogRecord& log);
  // The stored data source (NULL: none) and semantic under `request_id`, on a connection the
  // caller holds. Failure: "查询 usage request_id 失败: {}".
  [[nodiscard]] static Result<std::optional<std::pair<std::optional<std::string>, UsageSemantic>>>
  load_existing_semantic(database::Connection& conn, std::string_view request_id);

 private:
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<LogRecordedNotifier> notifier_;
  const Clock* clock_;
};

}  // namespace vevodaz::proxy::usage
