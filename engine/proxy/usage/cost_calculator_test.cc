#include "engine/proxy/usage/cost_calculator.h"

#include <gtest/gtest.h>

namespace vevodaz::proxy::usage {
namespace {

Decimal calc_dec(std::string_view text) { return *Decimal::parse(text); }

ModelPricing calc_prices(std::string_view in, std::string_view out, std::string_view read, std::string_view write) {
  return *ModelPricing::from_strings(in, out, read, write);
}

TokenUsage calc_usage(std::uint32_t in, std::uint32_t out, std::uint32_t read, std::uint32_t write,
                  std::uint32_t write_1h = 0) {
  TokenUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_read_tokens = read;
  u.cache_creation_tokens = write;
  u.cache_creation_1h_tokens = write_1h;
  return u;
}

TEST(CostCalculatorTest, Table) {
  struct Case {
    std::string_view app;
    TokenUsage usage;
    std::string_view multiplier;
    // input, output, cache read, cache write, total: compared by value
    std::array<std::string_view, 5> costs;
  };
  const auto p = calc_prices("3", "15", "0.30", "3.75");
  const std::vector<Case> cases = {
      {"claude", calc_usage(1000, 500, 0, 0), "1", {"0.003", "0.0075", "0", "0", "0.0105"}},
      // Billable input net of cache: 1000 - 800 = 200, then 200 - 300 floors at 0.
      {"codex", calc_usage(1000, 0, 800, 300), "1", {"0", "0", "0.00024", "0.001125", "0.001365"}},
      {"codex", calc_usage(1000, 0, 300, 0), "1", {"0.0021", "0", "0.00009", "0", "0.00219"}},
      {"gemini", calc_usage(1000, 0, 300, 0), "1", {"0.0021", "0", "0.00009", "0", "0.00219"}},
      {"grokbuild", calc_usage(1000, 0, 300, 0), "1", {"0.0021", "0", "0.00009", "0", "0.00219"}},
      // Another case of "codex" is another tool kind: full input.
      {"Codex", calc_usage(1000, 0, 300, 0), "1", {"0.003", "0", "0.00009", "0", "0.00309"}},
      {"claude", calc_usage(1000, 0, 300, 0), "1", {"0.003", "0", "0.00009", "0", "0.00309"}},
      // One-hour writes weigh 1.6: 400 * 1.6 + 600 = 1240 tokens; a one-hour count above the
      // write count is capped at it: 100 * 1.6 = 160 tokens.
      {"claude", calc_usage(0, 0, 0, 1000, 400), "1", {"0", "0", "0", "0.00465", "0.00465"}},
      {"claude", calc_usage(0, 0, 0, 100, 300), "1", {"0", "0", "0", "0.0006", "0.0006"}},
      // The multiplier scales only the total.
      {"claude", calc_usage(1000, 500, 0, 0), "0", {"0.003", "0.0075", "0", "0", "0"}},
      {"claude", calc_usage(1000, 500, 0, 0), "1.5", {"0.003", "0.0075", "0", "0", "0.01575"}},
  };
  for (const auto& c : cases) {
    auto cost = CostCalculator::calculate_for_app(c.app, c.usage, p, calc_dec(c.multiplier));
    ASSERT_TRUE(cost.has_value()) << c.app;
    const std::array<Decimal, 5> got = {cost->input_cost_usd, cost->output_cost_usd, cost->cache_read_cost_usd,
                                        cost->cache_creation_cost_usd, cost->total_cost_usd};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i], calc_dec(c.costs[i])) << c.app << " in=" << c.usage.input_tokens << " cost " << i << " is "
                                         << got[i].to_string();
    }
  }
}

TEST(CostCalculatorTest, ExactBeyondFloatingPoint) {
  auto cost = CostCalculator::calculate_for_app("claude", calc_usage(4294967295u, 0, 0, 0),
                                                calc_prices("0.0000001", "0", "0", "0"), calc_dec("1"));
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(cost->input_cost_usd.to_string(), "0.0004294967295");
}

TEST(CostCalculatorTest, OverflowIsAnErrorNotAWrappedCost) {
  // A price near the top of the decimal range times four billion tokens cannot be represented.
  const auto huge = calc_prices("79228162514264337593543950335", "0", "0", "0");
  auto cost = CostCalculator::calculate_for_app("claude", calc_usage(4000000000u, 0, 0, 0), huge, calc_dec("1"));
  ASSERT_FALSE(cost.has_value());
  EXPECT_EQ(cost.error().to_string(), "数据库错误: 计算请求成本失败: 超出十进制范围");
  // The edge: one token at that price still fits, two do not.
  EXPECT_TRUE(CostCalculator::calculate_for_app("claude", calc_usage(1, 0, 0, 0), huge, calc_dec("1")).has_value());
  EXPECT_FALSE(CostCalculator::calculate_for_app("claude", calc_usage(2, 0, 0, 0), huge, calc_dec("1")).has_value());
}

}  // namespace
}  // namespace vevodaz::proxy::usage
