/*
 * Exercises the price lookup from pure string work down to SQL. Some tests call the candidate,
 * prefix-guard, scope and price-parsing functions directly; the others run queries against
 * in-memory databases. Each database test builds its own table, so no state passes between tests
 * and they can run in any order. The failure test drops the table to force an error out of the
 * lookup.
 */
#include "engine/database/usage_pricing.h"

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/schema_sql.h"

namespace vevodaz::database {
namespace {

// The id fills the first two columns and the input price the third, so a test recognises a row by
// its input price. Rows go in one by one in list order, which is what gives earlier entries the
// lower rowid.
Connection price_table(std::initializer_list<std::array<std::string_view, 2>> rows = {}) {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->execute_batch(sql::kCreateModelPricing).has_value());
  for (const auto& [id, input] : rows) {
    EXPECT_TRUE(conn->execute("INSERT INTO model_pricing VALUES (?1, ?1, ?2, '1', '0', '0')", id, input).has_value());
  }
  return std::move(*conn);
}

std::string found_input(Connection& conn, std::string_view model) {
  auto row = find_model_pricing_row(conn, model);
  EXPECT_TRUE(row.has_value()) << model;
  return row && *row ? (**row)[0] : std::string("<none>");
}

TEST(UsagePricingTest, CandidateLists) {
  struct Case {
    std::string_view id;
    std::vector<PricingCandidate> candidates;
  };
  // The flag after each id is allow_prefix; the two Gemini replacement ids carry false and are
  // tried exactly only. "model-240231" loses its suffix although February has no day 31, while
  // "model-241301" keeps it because month 13 is out of range. In the Bedrock id the ":0" goes
  // first, which leaves "-v1" for the later steps to remove.
  const std::vector<Case> cases = {
      {"Claude-Sonnet-4-5", {{"claude-sonnet-4-5", true}}},
      {"claude-sonnet-4-5-20250929-thinking",
       {{"claude-sonnet-4-5-20250929-thinking", true}, {"claude-sonnet-4-5-20250929", true}, {"claude-sonnet-4-5", true}}},
      {"claude-deepseek-v3.1", {{"claude-deepseek-v3.1", true}, {"deepseek-v3.1", true}}},
      {"gpt-4o-2024-08-06", {{"gpt-4o-2024-08-06", true}, {"gpt-4o", true}}},
      {"gpt-5-high", {{"gpt-5-high", true}, {"gpt-5", true}}},
      {"model-240231", {{"model-240231", true}, {"model", true}}},
      {"model-241301", {{"model-241301", true}}},
      {"gemini-flash-worker-agy", {{"gemini-flash-worker-agy", true}, {"gemini-4-hydrogen", false}}},
      {"gemini-2.5-flash-tiered", {{"gemini-2.5-flash-tiered", true}, {"gemini-2.5-flash", false}}},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0",
       {{"us.anthropic.claude-sonnet-4-5-20250929-v1", true},
        {"claude-sonnet-4-5-20250929-v1", true},
        {"us.anthropic.claude-sonnet-4-5-20250929", true},
        {"claude-sonnet-4-5-20250929", true},
        {"us.anthropic.claude-sonnet-4-5", true},
        {"claude-sonnet-4-5", true}}},
      {"openrouter/Anthropic/Claude-Sonnet-4-5@20250929:beta",
       {{"claude-sonnet-4-5-20250929", true}, {"claude-sonnet-4-5", true}}},
      {"claude-opus-4-1[1M]", {{"claude-opus-4-1", true}}},
      {"claude-sonnet-4.5", {{"claude-sonnet-4.5", true}, {"claude-sonnet-4-5", true}}},
      {"null", {}},
      {"", {}},
      {" Unknown ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_pricing_candidates(c.id), c.candidates) << c.id;
}

TEST(UsagePricingTest, PrefixGuard) {
  // The dash count needed depends on the family: "o3-mini" passes with one, "gpt-5" fails with one
  // and "gpt-4o-mini" passes with two, while Claude ids fail with two and pass with three.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"o3", false},           {"o3-mini", true},          {"claude-opus-4", false}, {"claude-sonnet-4-5", true},
      {"gpt-5", false},        {"gpt-4o-mini", true},      {"gemini-flash-worker-agy", false},
      {"gemini-2.5-flash-tiered", false},                  {"llama-3-70b", false},   {"qwen-max-latest", true},
  };
  for (const auto& [text, allowed] : cases) EXPECT_EQ(should_try_pricing_prefix_match(text), allowed) << text;
}

// Runs against the seeded price list, so a change to the seeded prices for this model must be
// repeated in the expected texts.
TEST(UsagePricingTest, SeededBedrockIdFindsItsRow) {
  auto conn = price_table();
  ASSERT_TRUE(Database::seed_model_pricing(conn).has_value());
  auto row = find_model_pricing_row(conn, "us.anthropic.claude-sonnet-4-5-20250929-v1:0");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(**row, (PriceRow{"3", "15", "0.30", "3.75"}));
  // A placeholder has no candidates, so the lookup succeeds with no row instead of failing.
  auto none = find_model_pricing_row(conn, "unknown");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(UsagePricingTest, ExactThenGuardedPrefix) {
  // Insertion order is part of the test. The longer "-thinking" row comes before the plain
  // snapshot, so getting "3" shows that length decides, not rowid. "Gpt-5" comes before "gpt-5",
  // so "1.25" shows that rowid decides between ids that differ only in case.
  auto conn = price_table({{"o3-mini-high", "4"},
                           {"claude-sonnet-4-5-20250929-thinking", "9"},
                           {"claude-sonnet-4-5-20250929", "3"},
                           {"claude-opus-4-20250514", "15"},
                           {"aXb-x", "7"},
                           {"Gpt-5", "1.25"},
                           {"gpt-5", "99"}});
  EXPECT_EQ(found_input(conn, "o3-mini"), "4");        // only by prefix
  EXPECT_EQ(found_input(conn, "o3"), "<none>");        // no dash: no prefix query
  EXPECT_EQ(found_input(conn, "claude-sonnet-4-5"), "3");  // the shorter of two continuations
  EXPECT_EQ(found_input(conn, "claude-opus-4"), "<none>");  // two dashes: no prefix query
  EXPECT_EQ(found_input(conn, "GPT-5"), "1.25");       // letter case ignored, lowest rowid wins
  // "_" is literal in the prefix pattern: "a_b" never matches "aXb-x".
  auto plain = query_model_pricing_prefix(conn, "aXb");
  // This match shows the row can be reached by prefix, so the empty result for "a_b" below can
  // only come from the underscore being taken literally.
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  auto literal = query_model_pricing_prefix(conn, "a_b");
  ASSERT_TRUE(literal.has_value());
  EXPECT_FALSE(literal->has_value());
}

// The expected message is the exact query's own; the prefix query words its error differently, so
// the text also shows which query ended the lookup.
TEST(UsagePricingTest, FailingExactQueryStopsTheLookup) {
  auto conn = price_table();
  ASSERT_TRUE(conn.execute_batch("DROP TABLE model_pricing").has_value());
  auto row = find_model_pricing_row(conn, "claude-sonnet-4-5");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().to_string(), "数据库错误: 查询模型定价失败: no such table: model_pricing");
}

TEST(UsagePricingTest, ScopeMatching) {
  // The scope holds two ids, the dated one and "claude-sonnet-4-5". The second check below matches
  // through the request model, whose lower-cased form equals that second id, even though the model
  // itself is a placeholder.
  const auto scope = model_pricing_candidates("claude-sonnet-4-5-20250929");
  EXPECT_TRUE(log_pricing_scope_matches("claude-sonnet-4-5-20250929", std::nullopt, std::nullopt, scope));
  EXPECT_TRUE(log_pricing_scope_matches("unknown", std::string("Claude-Sonnet-4-5"), std::nullopt, scope));
  EXPECT_FALSE(log_pricing_scope_matches("gpt-5", std::nullopt, std::string("gpt-5"), scope));
  EXPECT_FALSE(log_pricing_scope_matches("gpt-5", std::nullopt, std::nullopt, {}));
}

TEST(UsagePricingTest, PricesParseInOrder) {
  auto ok = ModelPricing::from_strings("3", "15", "0.30", "3.75");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->cache_read_cost_per_million.to_string(), "0.30");
  // The third and fourth texts are both invalid; the error for the empty third one shows that
  // parsing stops at the first failure.
  auto bad = ModelPricing::from_strings("3", "15", "", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid decimal: empty");
}

}  // namespace
}  // namespace vevodaz::database
