// CostCalculator: one request's token counts priced in exact US dollars.
//
//   auto pricing = database::ModelPricing::from_strings("3", "15", "0.30", "3.75");
//   auto cost = CostCalculator::calculate_for_app("claude", usage, *pricing, Decimal::from_int(1));
//   cost->total_cost_usd.to_string();                 // e.g. "0.0105000"
//
// Pure: no I/O, no state, callable from any thread. Nothing is rounded to cents; the component
// costs are before the multiplier and only the total carries it.
#pragma once

#include <string_view>

#include "engine/core/decimal.h"
#include "engine/core/error.h"
#include "engine/database/usage_pricing.h"
#include "engine/proxy/usage/token_usage.h"

namespace vevodaz::proxy::usage {

using database::ModelPricing;

struct CostBreakdown {
  Decimal input_cost_usd;
  Decimal output_cost_usd;
  Decimal cache_read_cost_usd;
  Decimal cache_creation_cost_usd;
  Decimal total_cost_usd;
  friend bool operator==(const CostBreakdown&, const CostBreakdown&) = default;
};

// Whether the tool kind's input count includes its cached tokens ("codex", "gemini", "grokbuild",
// compared exactly).
bool input_includes_cache_tokens(std::string_view app_type);

class CostCalculator {
 public:
  // Billable input is the input count, net of cache reads and then cache writes (each floored at
  // zero) for the tools whose input includes them. One-hour cache writes (capped at the write
  // count) weigh 1.6. A sum or product beyond the decimal range is an error (the database kind,
  // "计算请求成本失败: 超出十进制范围"): no cost is ever wrapped or saturated.
  [[nodiscard]] static Result<CostBreakdown> calculate_for_app(std::string_view app_type, const TokenUsage& usage,
                                                               const ModelPricing& pricing, const Decimal& multiplier);
};

}  // namespace vevodaz::proxy::usage
