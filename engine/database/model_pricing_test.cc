/*
 * Checks the built-in price tables on their own, then runs seeding and repair against an in-memory
 * database. The table test walks the corrections in the same order as the repair code and requires
 * them to end at the seed prices. The fixture tests store rows first and seed afterwards, because
 * seeding skips ids that are present and leaves them to the repair step. They cover which rows get
 * corrected and what remains after a repair fails.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "engine/database/model_pricing_data.h"

namespace vevodaz::database {
namespace {

using test::query;
using test::scalar;
using test::Table;

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(ModelPriceTable, Invariants) {
  std::set<std::string> ids;
  std::map<std::string_view, std::array<std::string_view, 4>> by_name;
  int zero_read = 0, zero_creation = 0;
  for (const auto& r : kModelPriceSeeds) {
    // Ids must differ by more than letter case; insert reports false for a repeat of the lowered
    // id.
    EXPECT_TRUE(ids.insert(lower(r.model_id)).second) << r.model_id;
    std::array<std::string_view, 4> prices{r.input, r.output, r.cache_read, r.cache_creation};
    // emplace keeps the prices first seen for a display name, so each later model with that name
    // is compared with them and must cost the same, text for text.
    auto [it, fresh] = by_name.emplace(r.display_name, prices);
    EXPECT_EQ(it->second, prices) << r.display_name;
    zero_read += r.cache_read == "0";
    zero_creation += r.cache_creation == "0";
  }
  // These totals are fixed, so adding, removing or repricing a seed with a "0" cache price means
  // updating them. Only the exact text "0" counts, not "0.0".
  EXPECT_EQ(zero_read, 19);
  EXPECT_EQ(zero_creation, 185);
  // Each correction chain ends at the seed row; a freshly seeded row matches no correction.
  std::map<std::string_view, const ModelPriceSeed*> seed;
  for (const auto& r : kModelPriceSeeds) seed[r.model_id] = &r;
  for (const auto& start : kModelPriceRepairs) {
    // at() throws when a correction names a model that has no seed row, which fails the test.
    const auto* s = seed.at(start.model_id);
    EXPECT_EQ(start.display_name, s->display_name);
    std::array<std::string_view, 4> v{start.old_input, start.old_output, start.old_cache_read, start.old_cache_creation};
    // Old prices equal to the seed's would make the repair rewrite rows that were only just
    // seeded.
    EXPECT_NE(v, (std::array<std::string_view, 4>{s->input, s->output, s->cache_read, s->cache_creation}));
    // One pass in table order, starting from this entry's old prices, mirrors
    // repair_model_pricing. With corrections A to B and B to C, a row at A ends at C; listed the
    // other way round it would stop at B and fail the check below.
    for (const auto& e : kModelPriceRepairs) {
      if (e.model_id == start.model_id &&
          v == std::array<std::string_view, 4>{e.old_input, e.old_output, e.old_cache_read, e.old_cache_creation}) {
        v = {e.new_input, e.new_output, e.new_cache_read, e.new_cache_creation};
      }
    }
    EXPECT_EQ(v, (std::array<std::string_view, 4>{s->input, s->output, s->cache_read, s->cache_creation}))
        << start.model_id;
  }
}

// Gives each test a fresh in-memory database with the schema created and no price rows yet.
class PriceRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<Connection>(test::open_plain(":memory:"));
    ASSERT_TRUE(Database::create_tables_on_conn(*conn_).has_value());
  }
  std::unique_ptr<Connection> conn_;
};

TEST_F(PriceRepairTest, OnlyRowsStillHoldingOutdatedPricesAreCorrected) {
  struct Case {
    std::string model, name, prices;  // stored before
    std::string expected;             // display name and prices after
  };
  // The gpt-5.6-luna row holds 1, 6, 0.10 and 0, matches a correction on all four, and gets both
  // new prices and the built-in name. The rows named "Mine" keep their own prices and name. The
  // upper-case id is left alone because the repair compares model_id case-sensitively.
  std::vector<Case> cases = {
      {"deepseek-v4-flash", "old", "'0.14','0.28','0.028','0'", "DeepSeek V4 Flash|0.3|1.2|0.006|0"},
      {"gpt-5.6-luna", "old", "'1','6','0.10','0'", "GPT-5.6 Luna|0.20|1.20|0.02|0.25"},
      {"claude-sonnet-5", "Mine", "'3','15','0.30','3.70'", "Mine|3|15|0.30|3.70"},
      {"claude-sonnet-5-5", "Mine", "'1','1','1','1'", "Mine|1|1|1|1"},
      {"glm-4.7", "old", "'0.39','1.75','0.04','0'", "GLM-4.7|0.6|2.2|0.11|0"},
      {"glm-4.6", "old", "'0.28','1.11','0.030','0'", "old|0.28|1.11|0.030|0"},
      {"GPT-5.6-LUNA", "upper", "'1','6','0.10','0'", "upper|1|6|0.10|0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(conn_->execute_batch(fmt::format("INSERT INTO model_pricing VALUES ('{}', '{}', {})", c.model, c.name,
                                                 c.prices))
                    .has_value());
  }
  ASSERT_TRUE(Database::ensure_model_pricing_seeded_on_conn(*conn_).has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(scalar(*conn_, fmt::format("SELECT display_name || '|' || input_cost_per_million || '|' || "
                                         "output_cost_per_million || '|' || cache_read_cost_per_million || '|' || "
                                         "cache_creation_cost_per_million FROM model_pricing WHERE model_id = '{}'",
                                         c.model)),
              c.expected)
        << c.model;
  }
  // Six of the seven stored ids are also seed ids and are skipped by the insert; only the
  // upper-case one adds a row, giving 243 + 1.
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM model_pricing"), "244");  // 243 plus the upper-case id
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_model_pricing_nocase'"), "1");
}

TEST_F(PriceRepairTest, FailingRepairUndoesTheSeedOfTheSameRun) {
  // The trigger rejects updates but not inserts, so seeding succeeds and the failure comes from
  // the first correction that matches a stored row, here kimi-k3.
  ASSERT_TRUE(conn_->execute_batch("INSERT INTO model_pricing VALUES ('kimi-k3', 'Kimi K3', '3.00', '15.00', '0.30', '0');"
                                   "CREATE TRIGGER frozen BEFORE UPDATE ON model_pricing BEGIN SELECT RAISE(ABORT, "
                                   "'frozen'); END;")
                  .has_value());
  auto r = Database::ensure_model_pricing_seeded_on_conn(*conn_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "数据库错误: 修复模型 kimi-k3 定价失败: frozen");
  // Only the row stored by hand is left: the seeds inserted in the same run were rolled back with
  // the failed repair.
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM model_pricing"), "1");
  EXPECT_EQ(scalar(*conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_model_pricing_nocase'"), "1");
  // Autocommit is back on only if the savepoint was released after the rollback.
  EXPECT_TRUE(conn_->is_autocommit());
}

}  // namespace
}  // namespace vevodaz::database
