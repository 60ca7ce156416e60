/*
 * Prices one request's token counts with decimal arithmetic that reports overflow instead of
 * rounding it away. calculate_for_app first separates cache tokens from the input and weights the
 * cache writes, then prices four parts through priced and adds them up. An overflow at any step
 * ends in the same database error, so no partial breakdown is returned.
 */
#include "engine/proxy/usage/cost_calculator.h"

#include <algorithm>
#include <optional>

namespace vevodaz::proxy::usage {
namespace {

constexpr std::uint32_t kPerMillionDigits = 6;  // prices are per 1,000,000 tokens

// tokens × price ÷ 1,000,000: the product first, then the division.
std::optional<Decimal> priced(const Decimal& tokens, const Decimal& price_per_million) {
  auto product = tokens.checked_mul(price_per_million);
  if (!product) return std::nullopt;
  return product->checked_div_pow10(kPerMillionDigits);
}

Decimal count(std::uint32_t n) { return Decimal::from_int(n); }

}  // namespace

bool input_includes_cache_tokens(std::string_view app_type) {
  return app_type == "codex" || app_type == "gemini" || app_type == "grokbuild";
}

Result<CostBreakdown> CostCalculator::calculate_for_app(std::string_view app_type, const TokenUsage& usage,
                                                        const ModelPricing& pricing, const Decimal& multiplier) {
  const auto overflow = [] { return std::unexpected(AppError::database("计算请求成本失败: 超出十进制范围")); };
  std::int64_t billable_input = usage.input_tokens;
  if (input_includes_cache_tokens(app_type)) {
    // Signed 64-bit arithmetic keeps the subtraction from wrapping, and each step stops at zero:
    // input 1000 with 800 read and 300 written goes to 200, then to 0.
    billable_input = std::max<std::int64_t>(billable_input - usage.cache_read_tokens, 0);
    billable_input = std::max<std::int64_t>(billable_input - usage.cache_creation_tokens, 0);
  }
  // Capped at the total so the subtraction below cannot wrap: 500 written with 200 one-hour splits
  // into 200 and 300, while a one-hour count of 700 gives 500 and 0.
  const std::uint32_t one_hour = std::min(usage.cache_creation_tokens, usage.cache_creation_1h_tokens);
  const std::uint32_t standard = usage.cache_creation_tokens - one_hour;
  static const Decimal kOneHourWeight = *Decimal::from_parts(false, 16, 1);
  auto weighted_one_hour = count(one_hour).checked_mul(kOneHourWeight);
  if (!weighted_one_hour) return overflow();
  auto weighted_writes = weighted_one_hour->checked_add(count(standard));
  if (!weighted_writes) return overflow();

  auto input = priced(Decimal::from_int(billable_input), pricing.input_cost_per_million);
  auto output = priced(count(usage.output_tokens), pricing.output_cost_per_million);
  auto cache_read = priced(count(usage.cache_read_tokens), pricing.cache_read_cost_per_million);
  auto cache_creation = priced(*weighted_writes, pricing.cache_creation_cost_per_million);
  if (!input || !output || !cache_read || !cache_creation) return overflow();

  auto sum = input->checked_add(*output);
  if (sum) sum = sum->checked_add(*cache_read);
  if (sum) sum = sum->checked_add(*cache_creation);
  if (!sum) return overflow();
  // The multiplier reaches the total alone; the four parts are returned without it, so they add up
  // to the total only when it is 1 or their sum is zero.
  auto total = sum->checked_mul(multiplier);
  if (!total) return overflow();
  return CostBreakdown{*input, *output, *cache_read, *cache_creation, *total};
}

}  // namespace vevodaz::proxy::usage
