/*
 * Turns finished proxy requests, answered or failed, into priced rows of proxy_request_logs, with
 * at most one row per request as far as its id and contents can tell. There are two routes: direct
 * calls that lock the database and write at once, and jobs for the batch writer that go through
 * prepare, write and done. Both build a record first, then share the same write decision, and tell
 * the notifier only if a row really changed. A request id already in use leads to a skip, a
 * replacement or a second key, depending on what is stored under it.
 */
#include "engine/proxy/usage/logger.h"

#include <array>
#include <variant>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/app_type.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/database/batch_writer.h"
#include "engine/database/database.h"
#include "engine/formats/json/writer.h"
#include "engine/live/engine.h"
#include "engine/proxy/usage/events.h"

namespace vevodaz::proxy::usage {
namespace {

using database::Connection;

// Created on first use and kept for the life of the process; the language makes that first call
// thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::usage::usage_logger");
  return instance;
}

// Counted in Unicode characters, not bytes, so the stored text can be longer than this in UTF-8.
constexpr std::size_t kErrorMessageChars = 4096;

// The verb is put in front by write_record. The 25 placeholders are filled by position, so a
// change to this list needs the same change in the order of bind_all.
constexpr std::string_view kInsertColumns =
    " INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, pricing_model, "
    "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, input_token_semantics, "
    "input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, latency_ms, "
    "first_token_ms, status_code, error_message, session_id, provider_type, is_streaming, cost_multiplier, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21, ?22, ?23, ?24, ?25)";

AppError db_text(std::string_view prefix, std::string_view text) {
  return AppError::database(fmt::format("{}: {}", prefix, text));
}

// Lets an empty string be stored as NULL.
std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// An absent value stays absent and is stored as NULL, which keeps it distinct from a measured 0.
std::optional<std::int64_t> as_i64(const std::optional<std::uint64_t>& v) {
  return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
}

// Picks the fields by which two records count as the same request. Latency, cost and creation time
// are left out, so logging a request again with another latency still matches its row. The values
// are listed in the order of the struct's members.
UsageSemantic semantic_of(const RequestLogRecord& log) {
  return UsageSemantic{log.app_type,
                       log.provider_id,
                       log.model,
                       input_token_semantics_for(log.app_type),
                       log.usage.input_tokens,
                       log.usage.output_tokens,
                       log.usage.cache_read_tokens,
                       log.usage.cache_creation_tokens,
                       log.status_code};
}

// A NULL data_source counts as the proxy's own row. The insert above names no data_source, so its
// rows take whatever default the column has.
bool is_proxy_source(const std::optional<std::string>& source) { return !source || *source == "proxy"; }

using database::JobFailure;
using Found = std::optional<std::pair<std::optional<std::string>, UsageSemantic>>;

// Keeps the transient flag beside the message, so the code running the job can tell a passing
// database error from a lasting one.
JobFailure sql_failure(std::string_view prefix, const database::SqlError& e) {
  return JobFailure{db_text(prefix, e.message), database::is_transient(e)};
}

// Has three outcomes: a failure, an empty Found when the id is free, or the stored source with the
// fields to compare.
std::expected<Found, JobFailure> read_existing(Connection& conn, std::string_view request_id) {
  const auto fail = [](const database::SqlError& e) { return std::unexpected(sql_failure("查询 usage request_id 失败", e)); };
  auto st = conn.prepare_cached(
      "SELECT data_source, app_type, provider_id, model, input_token_semantics, input_tokens, output_tokens, "
      "cache_read_tokens, cache_creation_tokens, status_code FROM proxy_request_logs WHERE request_id = ?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, request_id); !b) return fail(b.error());
  auto has_row = st->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return Found{};
  // Only the source is read as optional; for the three text columns that follow, a failed read
  // ends the lookup.
  auto source = st->optional_text(0);
  if (!source) return fail(source.error());
  UsageSemantic s;
  for (auto [index, target] : {std::pair{1, &s.app_type}, std::pair{2, &s.provider_id}, std::pair{3, &s.model}}) {
    auto text = st->text(index);
    if (!text) return fail(text.error());
    *target = std::move(*text);
  }
  // Columns 4 to 9 are read as 64-bit integers and then narrowed to the field types. Slot 0 is
  // column 4, the token semantics, and slot 5 is column 9, the status code.
  std::array<std::int64_t, 6> numbers{};
  for (int i = 0; i < 6; ++i) {
    auto n = st->int64(4 + i);
    if (!n) return fail(n.error());
    numbers[static_cast<std::size_t>(i)] = *n;
  }
  s.input_token_semantics = numbers[0];
  s.input_tokens = static_cast<std::uint32_t>(numbers[1]);
  s.output_tokens = static_cast<std::uint32_t>(numbers[2]);
  s.cache_read_tokens = static_cast<std::uint32_t>(numbers[3]);
  s.cache_creation_tokens = static_cast<std::uint32_t>(numbers[4]);
  s.status_code = static_cast<std::uint16_t>(numbers[5]);
  return Found(std::pair{std::move(*source), std::move(s)});
}

// What one write did: whether a row changed, and under which key.
struct Written {
  bool changed = false;
  bool collision = false;
  std::string key;
};

// The write decision and the insert on a connection the caller holds; `now` is created_at.
std::expected<Written, JobFailure> write_record(Connection& conn, const RequestLogRecord& log, std::int64_t now) {
  const std::string zero = "0";
  // A record without a cost is stored with "0" in all five cost columns, not NULL.
  std::array<std::string, 5> costs{zero, zero, zero, zero, zero};
  if (log.cost) {
    costs = {log.cost->input_cost_usd.to_string(), log.cost->output_cost_usd.to_string(),
             log.cost->cache_read_cost_usd.to_string(), log.cost->cache_creation_cost_usd.to_string(),
             log.cost->total_cost_usd.to_string()};
  }
  const UsageSemantic semantic = semantic_of(log);

  Written out{.key = log.request_id};
  // Should the key turn out to be taken after all, SQLite drops the insert without an error, and
  // the row count of 0 leaves changed false.
  std::string_view verb = "INSERT OR IGNORE";
  auto existing = read_existing(conn, log.request_id);
  if (!existing) return std::unexpected(std::move(existing).error());
  if (*existing) {
    const auto& [source, stored] = **existing;
    // A row taken from a session log gives way to the proxy's record even when their numbers
    // differ, so this check comes before the comparison.
    if (source && *source == "session_log") {
      verb = "INSERT OR REPLACE";
    } else if (is_proxy_source(source) && stored == semantic) {
      return out;  // already logged
    } else {
      // The id belongs to a different request. The new key depends only on the id and the semantic
      // fields, so logging the same record again leads to the same key and is found by the lookup
      // below.
      out.key = collision_request_id(log.request_id, semantic);
      auto under_fallback = read_existing(conn, out.key);
      if (!under_fallback) return std::unexpected(std::move(under_fallback).error());
      if (*under_fallback) {
        if (is_proxy_source((*under_fallback)->first) && (*under_fallback)->second == semantic) return out;
        // The derived key holds something else, which trying again would not change, so the
        // failure is marked as not transient.
        return std::unexpected(JobFailure{
            AppError::database(fmt::format("usage collision fallback 主键发生 SHA-256 冲突: {}", out.key)), false});
      }
      // Set only when the second key is about to be written, so a repeat that returned above
      // causes no second warning.
      out.collision = true;
    }
  }

  std::optional<std::string> error_message;
  // The cut falls between characters, so the stored text does not end in half a UTF-8 sequence.
  if (log.error_message) error_message = std::string(scalar_prefix(*log.error_message, kErrorMessageChars));
  const auto fail = [](const database::SqlError& e) { return std::unexpected(sql_failure("记录请求日志失败", e)); };
  auto st = conn.prepare_cached(fmt::format("{}{}", verb, kInsertColumns));
  if (!st) return fail(st.error());
  auto bound = st->bind_all(out.key, log.provider_id, log.app_type, log.model, log.request_model, log.pricing_model,
                            static_cast<std::int64_t>(log.usage.input_tokens),
                            static_cast<std::int64_t>(log.usage.output_tokens),
                            static_cast<std::int64_t>(log.usage.cache_read_tokens),
                            static_cast<std::int64_t>(log.usage.cache_creation_tokens), semantic.input_token_semantics,
                            costs[0], costs[1], costs[2], costs[3], costs[4],
                            static_cast<std::int64_t>(log.latency_ms), as_i64(log.first_token_ms),
                            static_cast<std::int64_t>(log.status_code), error_message, log.session_id,
                            log.provider_type, log.is_streaming, log.cost_multiplier, now);
  if (!bound) return fail(bound.error());
  auto changed = st->execute();
  if (!changed) return fail(changed.error());
  // Zero affected rows is not an error; it means that the insert was ignored.
  out.changed = *changed > 0;
  return out;
}

// Skipped duplicates are passed over in silence. The collision warning names both keys, so the row
// can be found from the original id, and the notifier may be null.
void announce(const Written& written, const RequestLogRecord& log, LogRecordedNotifier* notifier) {
  if (!written.changed) return;
  if (written.collision) logger()->warn("usage request_id collision: primary={}, fallback={}", log.request_id, written.key);
  if (notifier) notifier->notify_log_recorded();
}

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
}

// The stored prices of a model, on a held connection.
Result<std::optional<ModelPricing>> pricing_on(Connection& conn, std::string_view model_id) {
  VZ_TRY(auto row, database::find_model_pricing_row(conn, model_id));
  if (!row) return std::optional<ModelPricing>{};
  auto pricing = ModelPricing::from_strings((*row)[0], (*row)[1], (*row)[2], (*row)[3]);
  if (!pricing) return std::unexpected(db_text("解析定价数据失败", pricing.error()));
  return std::optional<ModelPricing>(*pricing);
}

// The record of an answered request priced with `pricing`.
Result<RequestLogRecord> usage_record(const UsageRow& row, const std::optional<ModelPricing>& pricing) {
  const auto& u = row.usage;
  const bool has_tokens = u.input_tokens != 0 || u.output_tokens != 0 || u.cache_read_tokens != 0 ||
                          u.cache_creation_tokens != 0;
  // The missing price is worth a warning only when it hides a cost: a request with no tokens at
  // all costs nothing, and placeholder names are not expected to have a price.
  if (!pricing && has_tokens && !database::is_placeholder_pricing_model(row.pricing_model)) {
    logger()->warn("[USG-002] 模型定价未找到，成本将记录为 0: {}", row.pricing_model);
  }
  RequestLogRecord log;
  if (pricing) {
    VZ_TRY(log.cost, CostCalculator::calculate_for_app(row.app_type, u, *pricing, row.cost_multiplier));
  }
  log.request_id = row.request_id;
  log.provider_id = row.provider_id;
  log.app_type = row.app_type;
  log.model = row.model;
  log.request_model = row.request_model;
  log.pricing_model = row.pricing_model;
  log.usage = u;
  log.cost_multiplier = row.cost_multiplier.normalized().to_string();
  log.latency_ms = row.latency_ms;
  log.first_token_ms = row.first_token_ms;
  log.status_code = row.status_code;
  log.session_id = non_empty(row.session_id);
  log.provider_type = row.provider_type;
  log.is_streaming = row.is_streaming;
  return log;
}

// Usage, cost, pricing model and first-token time keep their defaults, because a failed request is
// not priced. The multiplier is a fixed text for the same reason.
RequestLogRecord error_record(const ErrorRow& row) {
  RequestLogRecord log;
  log.request_id = row.request_id;
  log.provider_id = row.provider_id;
  log.app_type = row.app_type;
  log.model = row.model;
  log.request_model = row.request_model;
  log.cost_multiplier = "1.0";
  log.latency_ms = row.latency_ms;
  log.status_code = row.status_code;
  log.error_message = row.error_message;
  log.session_id = non_empty(row.session_id);
  log.provider_type = row.provider_type;
  log.is_streaming = row.is_streaming;
  return log;
}

// One request-log row for the batch writer. An answered request's row settles its priced model
// (by the tool's pricing-model source) before the batch and its price inside it; a failed
// request's row is written as it came. Failures are logged here, as the handlers did.
class RowJob final : public database::BatchJob {
 public:
  // The creation time is handed in when the job is made, so a row that waits in the queue carries
  // the time of queuing, not of the write.
  RowJob(std::variant<QueuedUsageRow, ErrorRow> row, std::shared_ptr<LogRecordedNotifier> notifier, std::int64_t now)
      : row_(std::move(row)), notifier_(std::move(notifier)), now_(now) {}

  // Must run before write, which looks up the price by the model chosen here. With the source
  // "request" the request-side model replaces the pricing model; with "response" the row keeps the
  // one it came with. Failed requests have nothing to settle.
  void prepare(database::Database& db) override {
    auto* queued = std::get_if<QueuedUsageRow>(&row_);
    if (queued == nullptr) return;
    if (UsageLogger::pricing_model_source(db, queued->row.app_type) == "request") {
      queued->row.pricing_model = queued->request_side_model;
    }
  }

  // Both members are assigned afresh from the unchanged row, so a second run does not depend on
  // the first. Pricing errors are reported as not transient, while errors from write_record keep
  // their own flag.
  database::JobResult write(Connection& conn) override {
    if (const auto* error = std::get_if<ErrorRow>(&row_)) {
      record_ = error_record(*error);
    } else {
      const UsageRow& row = std::get<QueuedUsageRow>(row_).row;
      auto pricing = pricing_on(conn, row.pricing_model);
      if (!pricing) return std::unexpected(JobFailure{std::move(pricing).error(), false});
      auto record = usage_record(row, *pricing);
      if (!record) return std::unexpected(JobFailure{std::move(record).error(), false});
      record_ = std::move(*record);
    }
    auto written = write_record(conn, record_, now_);
    if (!written) return std::unexpected(std::move(written).error());
    // Only remembered here. Listeners are told in done, when the outcome is known.
    written_ = std::move(*written);
    return {};
  }

  // On success this announces what write left behind. On failure only the log line depends on the
  // kind of row, and no notification is sent.
  void done(const std::optional<AppError>& failure) override {
    if (!failure) {
      announce(written_, record_, notifier_.get());
    } else if (std::holds_alternative<ErrorRow>(row_)) {
      logger()->warn("记录失败请求日志失败: {}", failure->to_string());
    } else {
      logger()->warn("[USG-001] 记录使用量失败: {}", failure->to_string());
    }
  }

 private:
  std::variant<QueuedUsageRow, ErrorRow> row_;
  std::shared_ptr<LogRecordedNotifier> notifier_;
  std::int64_t now_;
  // Carried from write to done together with the result below; neither means anything before a
  // write has succeeded.
  RequestLogRecord record_;
  Written written_;
};

}  // namespace

// Records how input_tokens is to be read: 1 if the count already includes cache tokens, 2 if they
// come on top of it.
std::int64_t input_token_semantics_for(std::string_view app_type) {
  return input_includes_cache_tokens(app_type) ? 1 : 2;
}

// Hashes a compact JSON array of the semantic fields, so an id r1 becomes r1:collision: followed
// by the hex digest. The order and types of the elements are part of the key: after a change,
// repeats would no longer find rows stored under the old keys.
std::string collision_request_id(std::string_view request_id, const UsageSemantic& s) {
  boost::json::array a;
  a.emplace_back(boost::json::string_view(s.app_type));
  a.emplace_back(boost::json::string_view(s.provider_id));
  a.emplace_back(boost::json::string_view(s.model));
  a.emplace_back(s.input_token_semantics);
  a.emplace_back(static_cast<std::uint64_t>(s.input_tokens));
  a.emplace_back(static_cast<std::uint64_t>(s.output_tokens));
  a.emplace_back(static_cast<std::uint64_t>(s.cache_read_tokens));
  a.emplace_back(static_cast<std::uint64_t>(s.cache_creation_tokens));
  a.emplace_back(static_cast<std::uint64_t>(s.status_code));
  // Only strings and integers: the writer cannot fail here.
  const std::string text = formats::json::write_compact(boost::json::value(std::move(a))).value_or("");
  return fmt::format("{}:collision:{}", request_id, live::sha256_hex(text));
}

// A null clock means the system clock. A clock passed in is kept as a plain pointer and must
// outlive the logger.
UsageLogger::UsageLogger(std::shared_ptr<database::Database> db, std::shared_ptr<LogRecordedNotifier> notifier,
                         const Clock* clock)
    : db_(std::move(db)), notifier_(std::move(notifier)), clock_(clock ? clock : &Clock::system()) {}

// Falls back to "response" for an unknown app, a failed read or an unexpected stored value, so
// pricing can go on. The last two are logged, the unknown app is not.
std::string UsageLogger::pricing_model_source(database::Database& db, std::string_view app_type) {
  std::optional<AppType> app;
  for (AppType candidate : kAllAppTypes) {
    if (as_str(candidate) == app_type) app = candidate;
  }
  if (!app) return std::string("response");
  // The desktop app has no setting of its own here and uses Claude's.
  if (*app == AppType::ClaudeDesktop) app = AppType::Claude;
  auto stored = db.get_pricing_model_source(*app);
  if (!stored) {
    logger()->warn("[USG-003] 获取计费模式失败 (app_type={}): {}", app_type, stored.error().to_string());
    return std::string("response");
  }
  if (*stored == "request" || *stored == "response") return std::move(*stored);
  logger()->warn("[USG-003] 计费模式无效 (app_type={}): {}", app_type, *stored);
  return std::string("response");
}

// The result type allows for an error, but the lookup has already turned its failures into
// "response", so this returns a value.
Result<std::string> UsageLogger::resolve_pricing_model_source(std::string_view app_type) {
  return pricing_model_source(*db_, app_type);
}

// The connection is held for this lookup only and released on return.
Result<std::optional<ModelPricing>> UsageLogger::get_model_pricing(std::string_view model_id) {
  VZ_TRY(auto conn, database::lock_recovering(*db_));
  return pricing_on(*conn, model_id);
}

// Uses row.pricing_model as given, so the caller has to apply the pricing source first; the job's
// prepare step does that only for queued rows. The lock from the price lookup is released before
// log_request takes it again.
Result<void> UsageLogger::log_with_calculation(const UsageRow& row) {
  VZ_TRY(auto pricing, get_model_pricing(row.pricing_model));
  VZ_TRY(auto log, usage_record(row, pricing));
  return log_request(log);
}

Result<void> UsageLogger::log_error_with_context(const ErrorRow& row) { return log_request(error_record(row)); }

database::BatchWriter* UsageLogger::batch_writer() { return &db_->batch_writer(); }

// The job shares ownership of the notifier and copies the time, so it holds no pointer back to
// this logger and can be written after the logger is gone.
std::unique_ptr<database::BatchJob> UsageLogger::usage_job(QueuedUsageRow row) {
  return std::make_unique<RowJob>(std::move(row), notifier_, unix_seconds(*clock_));
}

std::unique_ptr<database::BatchJob> UsageLogger::error_job(ErrorRow row) {
  return std::make_unique<RowJob>(std::move(row), notifier_, unix_seconds(*clock_));
}

// Drops the transient flag, which matters only to batch jobs, and passes on the plain error.
Result<std::optional<std::pair<std::optional<std::string>, UsageSemantic>>> UsageLogger::load_existing_semantic(
    Connection& conn, std::string_view request_id) {
  auto found = read_existing(conn, request_id);
  if (!found) return std::unexpected(std::move(found).error().error);
  return std::move(*found);
}

// The direct route, which writes at once under the lock. The connection is held until the function
// returns, so the notifier is called while it is still locked.
Result<void> UsageLogger::log_request(const RequestLogRecord& log) {
  VZ_TRY(auto conn, database::lock_recovering(*db_));
  auto written = write_record(*conn, log, unix_seconds(*clock_));
  if (!written) return std::unexpected(std::move(written).error().error);
  announce(*written, log, notifier_.get());
  return {};
}

}  // namespace vevodaz::proxy::usage
