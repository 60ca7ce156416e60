/*
 * Finds request-log rows that carry tokens but no positive total, works out what they cost and
 * writes the result back. The select runs to its end first and its rows are kept in memory; an
 * optional model scope then thins them out, and the remaining rows are repriced one by one inside
 * a transaction. Prices found during the run are shared through one PricingCache, so rows of the
 * same model query the price table once. Column positions tie the select to the row reader, and a
 * failure at any step leaves through the Result, before the commit.
 */
#include "engine/database/usage_backfill.h"

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/usage_pricing.h"

namespace vevodaz::database {
namespace {

// The logger is looked up on the first call and kept for the life of the process. Its name is the
// one the tests filter captured messages by.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("vevodaz_lib::database::usage_backfill");
  return instance;
}

// Prices are per million tokens, so dividing by 10^6 is a decimal shift of six places. cost_string
// uses the same six as its minimum number of fraction digits.
constexpr std::uint32_t kPerMillionDigits = 6;

AppError db_text(std::string_view prefix, std::string_view text) {
  return AppError::database(fmt::format("{}: {}", prefix, text));
}

// row_to_request_log_detail reads these columns by index, so a column added, removed or moved here
// must be changed there too. The literal NULL holds position 2 for provider_name. SQLite casts
// text that is not a number to 0, so a row whose total is "abc" is selected as well.
std::string selection_sql() {
  return fmt::format(
      "SELECT request_id, provider_id, NULL AS provider_name, app_type, model, request_model, cost_multiplier, "
      "input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, input_cost_usd, output_cost_usd, "
      "cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, is_streaming, latency_ms, first_token_ms, "
      "duration_ms, status_code, error_message, created_at, data_source, pricing_model, input_token_semantics, "
      "{} AS fresh_input_tokens FROM proxy_request_logs WHERE CAST(total_cost_usd AS REAL) <= 0 AND "
      "(input_tokens > 0 OR output_tokens > 0 OR cache_read_tokens > 0 OR cache_creation_tokens > 0)",
      sql_helpers::fresh_input_sql(""));
}

// The same three names stand in kTools inside fresh_input_sql; the lists must change together. For
// these tools the input count may include cached tokens, which have to come off before the input
// price applies.
bool cached_input_tool(std::string_view app_type) {
  return app_type == "codex" || app_type == "gemini" || app_type == "grokbuild";
}

// tokens × price ÷ 1,000,000, exact; none beyond the decimal range.
std::optional<Decimal> priced(std::int64_t tokens, const Decimal& price) {
  // Multiplying before dividing keeps the value exact: 1000 tokens at 3 give 3000, then 0.003.
  auto product = Decimal::from_int(tokens).checked_mul(price);
  if (!product) return std::nullopt;
  return product->checked_div_pow10(kPerMillionDigits);
}

}  // namespace

// Semantics 2 takes the input as stored. For the listed tools, 1 subtracts cache reads and cache
// writes, while 0 subtracts the reads only. Each subtraction is guarded so that the result cannot
// go negative; if the guard fails, the input is returned whole. With semantics 1, input 100, reads
// 80 and writes 50 give 100, because 130 exceeds 100; with semantics 0, input 100 and reads 30
// give 70.
std::string sql_helpers::fresh_input_sql(std::string_view alias) {
  const std::string p = alias.empty() ? std::string() : fmt::format("{}.", alias);
  constexpr std::string_view kTools = "'codex', 'gemini', 'grokbuild'";
  return fmt::format(
      "CASE WHEN {p}input_token_semantics = 2 THEN {p}input_tokens "
      "WHEN {p}app_type IN ({t}) AND {p}input_token_semantics = 1 AND {p}input_tokens >= {p}cache_read_tokens + "
      "{p}cache_creation_tokens THEN {p}input_tokens - {p}cache_read_tokens - {p}cache_creation_tokens "
      "WHEN {p}app_type IN ({t}) AND {p}input_token_semantics = 0 AND {p}input_tokens >= {p}cache_read_tokens "
      "THEN {p}input_tokens - {p}cache_read_tokens "
      "ELSE {p}input_tokens END",
      fmt::arg("p", p), fmt::arg("t", kTools));
}

// Each helper copies one column into its field or returns the SQL error, and the first error ends
// the read, so a partly filled record does not reach the caller. The indices follow the column
// order of selection_sql.
SqlResult<RequestLogDetail> row_to_request_log_detail(const Statement& st) {
  RequestLogDetail d;
  auto text = [&](int i, std::string& out) -> SqlStatus {
    auto v = st.text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto opt_text = [&](int i, std::optional<std::string>& out) -> SqlStatus {
    auto v = st.optional_text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto integer = [&](int i, std::int64_t& out) -> SqlStatus {
    auto v = st.int64(i);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  // NULL is tested before the integer read, so a missing timing becomes an empty optional and not
  // a number.
  auto opt_integer = [&](int i, std::optional<std::int64_t>& out) -> SqlStatus {
    if (st.is_null(i)) {
      out.reset();
      return {};
    }
    std::int64_t v = 0;
    VZ_TRY_VOID(integer(i, v));
    out = v;
    return {};
  };
  auto u32 = [&](int i, std::uint32_t& out) -> SqlStatus {
    std::int64_t v = 0;
    VZ_TRY_VOID(integer(i, v));
    out = static_cast<std::uint32_t>(v);
    return {};
  };
  VZ_TRY_VOID(text(0, d.request_id));
  VZ_TRY_VOID(text(1, d.provider_id));
  VZ_TRY_VOID(opt_text(2, d.provider_name));
  VZ_TRY_VOID(text(3, d.app_type));
  VZ_TRY_VOID(text(4, d.model));
  VZ_TRY_VOID(opt_text(5, d.request_model));
  std::optional<std::string> multiplier;
  VZ_TRY_VOID(opt_text(6, multiplier));
  d.cost_multiplier = multiplier.value_or("1");
  VZ_TRY_VOID(u32(7, d.input_tokens));
  VZ_TRY_VOID(u32(8, d.output_tokens));
  VZ_TRY_VOID(u32(9, d.cache_read_tokens));
  VZ_TRY_VOID(u32(10, d.cache_creation_tokens));
  VZ_TRY_VOID(text(11, d.input_cost_usd));
  VZ_TRY_VOID(text(12, d.output_cost_usd));
  VZ_TRY_VOID(text(13, d.cache_read_cost_usd));
  VZ_TRY_VOID(text(14, d.cache_creation_cost_usd));
  VZ_TRY_VOID(text(15, d.total_cost_usd));
  std::int64_t streaming = 0;
  VZ_TRY_VOID(integer(16, streaming));
  d.is_streaming = streaming != 0;
  VZ_TRY_VOID(integer(17, d.latency_ms));
  VZ_TRY_VOID(opt_integer(18, d.first_token_ms));
  VZ_TRY_VOID(opt_integer(19, d.duration_ms));
  std::int64_t status = 0;
  VZ_TRY_VOID(integer(20, status));
  d.status_code = static_cast<std::uint16_t>(status);
  VZ_TRY_VOID(opt_text(21, d.error_message));
  VZ_TRY_VOID(integer(22, d.created_at));
  VZ_TRY_VOID(opt_text(23, d.data_source));
  VZ_TRY_VOID(opt_text(24, d.pricing_model));
  VZ_TRY_VOID(integer(25, d.input_token_semantics));
  VZ_TRY_VOID(u32(26, d.fresh_input_tokens));
  return d;
}

// Normalising first drops trailing zeros, so the padding depends on the value and not on how it
// was written. A whole number has no decimal point yet and gets one before the zeros: 0.3 has
// scale 1 and receives five zeros, giving "0.300000".
std::string cost_string(const Decimal& value) {
  const Decimal n = value.normalized();
  if (n.scale() >= kPerMillionDigits) return n.to_string();
  std::string text = n.to_string();
  if (n.scale() == 0) text += '.';
  text.append(kPerMillionDigits - n.scale(), '0');
  return text;
}

Result<std::optional<ModelPricing>> get_model_pricing_cached(Connection& conn, PricingCache& cache,
                                                                      std::string_view model_id) {
  // The key is the id as passed in, not its cleaned form, so two spellings of one model take two
  // entries. Only found prices are stored; a model without a price is looked up again for the next
  // row that names it.
  if (auto hit = cache.find(std::string(model_id)); hit != cache.end()) return std::optional<ModelPricing>(hit->second);
  VZ_TRY(auto row, find_model_pricing_row(conn, model_id));
  if (!row) return std::optional<ModelPricing>{};
  // The messages are in the order of the price columns in the select, since one index picks both
  // the text and its message.
  constexpr std::array<std::string_view, 4> kFailures = {"解析输入价格失败", "解析输出价格失败", "解析缓存读取价格失败",
                                                         "解析缓存写入价格失败"};
  std::array<Decimal, 4> prices;
  for (std::size_t i = 0; i < 4; ++i) {
    auto parsed = parse_decimal((*row)[i]);
    if (!parsed) return std::unexpected(db_text(kFailures[i], parsed.error()));
    prices[i] = *parsed;
  }
  ModelPricing pricing{prices[0], prices[1], prices[2], prices[3]};
  cache.emplace(std::string(model_id), pricing);
  return std::optional<ModelPricing>(pricing);
}

Result<bool> maybe_backfill_log_costs(Connection& conn, const RequestLogDetail& row, PricingCache& cache) {
  // A total that does not parse counts as zero, which agrees with the cast in the select: such a
  // row is repriced and not skipped.
  const Decimal total = Decimal::parse(row.total_cost_usd).value_or(Decimal{});
  if (total > Decimal{}) return false;
  if (row.input_tokens == 0 && row.output_tokens == 0 && row.cache_read_tokens == 0 && row.cache_creation_tokens == 0) {
    return false;
  }
  // An unreadable multiplier is logged and replaced by 1, so the row still gets a cost at the
  // plain price.
  Decimal multiplier = Decimal::from_int(1);
  if (auto parsed = parse_decimal(row.cost_multiplier)) {
    multiplier = *parsed;
  } else {
    logger()->warn("历史用量倍率解析失败 request_id={}: {} - {}", row.request_id, row.cost_multiplier, parsed.error());
  }
  if (multiplier.is_zero()) return false;

  std::optional<ModelPricing> pricing;
  // A real pricing_model is binding: if it has no price the row is skipped, even when its model
  // has one. Otherwise the model is tried, and the requested model only when the model is a
  // placeholder such as "unknown" and found no price.
  if (row.pricing_model && !is_placeholder_pricing_model(*row.pricing_model)) {
    VZ_TRY(pricing, get_model_pricing_cached(conn, cache, *row.pricing_model));
  } else {
    VZ_TRY(pricing, get_model_pricing_cached(conn, cache, row.model));
    if (!pricing && is_placeholder_pricing_model(row.model) && row.request_model && *row.request_model != row.model) {
      VZ_TRY(pricing, get_model_pricing_cached(conn, cache, *row.request_model));
    }
  }
  if (!pricing) return false;

  std::int64_t fresh_input = row.input_tokens;
  if (cached_input_tool(row.app_type) && row.input_token_semantics != 2) {
    // Each subtraction stops at 0, where fresh_input_sql would return the whole input. For
    // semantics 1 with input 100, reads 80 and writes 50 the steps are 20, then 0, so the row pays
    // only for its cache tokens.
    fresh_input = std::max<std::int64_t>(fresh_input - row.cache_read_tokens, 0);
    if (row.input_token_semantics == 1) fresh_input = std::max<std::int64_t>(fresh_input - row.cache_creation_tokens, 0);
  }
  auto input = priced(fresh_input, pricing->input_cost_per_million);
  auto output = priced(row.output_tokens, pricing->output_cost_per_million);
  auto cache_read = priced(row.cache_read_tokens, pricing->cache_read_cost_per_million);
  auto cache_creation = priced(row.cache_creation_tokens, pricing->cache_creation_cost_per_million);
  // The sum stays empty if one of the parts or additions leaves the decimal range, and that
  // emptiness carries through to new_total.
  std::optional<Decimal> sum;
  if (input && output && cache_read && cache_creation) {
    sum = input->checked_add(*output);
    if (sum) sum = sum->checked_add(*cache_read);
    if (sum) sum = sum->checked_add(*cache_creation);
  }
  // The multiplier applies to the total alone; the four part columns keep the plain cost. Parts of
  // 0.003 and 0.0075 with multiplier 2 are stored unchanged beside a total of 0.021.
  std::optional<Decimal> new_total = sum ? sum->checked_mul(multiplier) : std::nullopt;
  if (!new_total) {
    // Beyond the decimal range: the row keeps its costs, as a row without a price does.
    logger()->warn("历史用量成本超出十进制范围 request_id={}", row.request_id);
    return false;
  }
  if (new_total->is_zero()) return false;

  // A non-empty new_total implies that all four parts hold a value, which is what allows them to
  // be dereferenced here.
  auto updated = conn.execute(
      "UPDATE proxy_request_logs SET input_cost_usd = ?1, output_cost_usd = ?2, cache_read_cost_usd = ?3, "
      "cache_creation_cost_usd = ?4, total_cost_usd = ?5 WHERE request_id = ?6",
      cost_string(*input), cost_string(*output), cost_string(*cache_read), cost_string(*cache_creation),
      cost_string(*new_total), row.request_id);
  if (!updated) return std::unexpected(db_text("更新请求成本失败", updated.error().message));
  return true;
}

Result<std::size_t> backfill_missing_usage_costs_on_conn(Connection& conn,
                                                                  const std::optional<std::string>& scope_model) {
  std::vector<RequestLogDetail> rows;
  {
    // The enclosing block ends the select's statement before the transaction begins and the same
    // table is updated.
    auto st = conn.prepare(selection_sql());
    if (!st) return std::unexpected(AppError::database(st.error().message));
    for (;;) {
      auto has_row = st->step();
      if (!has_row) return std::unexpected(AppError::database(has_row.error().message));
      if (!*has_row) break;
      auto detail = row_to_request_log_detail(*st);
      if (!detail) return std::unexpected(AppError::database(detail.error().message));
      rows.push_back(std::move(*detail));
    }
  }
  if (scope_model) {
    // Scope matching needs the derived model names, so it happens here and not in the SQL. A blank
    // or placeholder scope yields no candidates, matches no row and ends the run with 0.
    const auto scope = model_pricing_candidates(*scope_model);
    std::erase_if(rows, [&](const RequestLogDetail& r) {
      return !log_pricing_scope_matches(r.model, r.request_model, r.pricing_model, scope);
    });
  }
  if (rows.empty()) return std::size_t{0};

  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(db_text("启动用量成本回填事务失败", tx.error().message));
  // The cache lives for this run only, so the next run sees changed prices.
  PricingCache cache;
  std::size_t repaired = 0;
  for (const auto& row : rows) {
    VZ_TRY(bool rewritten, maybe_backfill_log_costs(conn, row, cache));  // an error rolls the run back
    if (rewritten) ++repaired;
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(db_text("提交用量成本回填事务失败", committed.error().message));
  }
  if (repaired != 0) logger()->info("已回填 {} 条缺失的用量成本", repaired);
  return repaired;
}

Result<std::size_t> backfill_missing_usage_costs(Database& db) {
  VZ_TRY(auto conn, lock_recovering(db));
  return backfill_missing_usage_costs_on_conn(*conn, std::nullopt);
}

}  // namespace vevodaz::database
