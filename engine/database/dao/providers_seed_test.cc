/*
 * Checks how the built-in providers reach a database: the one-time pass over all of them, the
 * creation of a single one on request, and the tests for seed ids. Each test calls the database
 * operations and then compares the stored rows through direct SQL. The fixture's database starts
 * without seeds or marker, so counts such as 5 or 4 follow from what the test itself has stored.
 * The total change counter serves to show that a refused or repeated call wrote nothing.
 */
#include "engine/database/dao/providers_seed.h"

#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "testing/log_capture.h"

namespace vevodaz::database {
namespace {

using test::must;
using test::Table;

class OfficialSeedTest : public test::DaoTest {};

// The expected rows in seeding order, every cell as text. Each seed belongs to a different tool,
// so each is the first of its tool and gets sort index 0.
const Table kSeededRows = {
    {"claude", "claude-official", "Claude Official", R"({"env":{}})", "official", "0", "0", "anthropic", "#D4915D"},
    {"claude-desktop", "claude-desktop-official", "Claude Desktop Official", R"({"env":{}})", "official", "0", "0",
     "anthropic", "#D4915D"},
    {"codex", "codex-official", "OpenAI Official", R"({"auth":{},"config":""})", "official", "0", "0", "openai",
     "#00A67E"},
    {"gemini", "gemini-official", "Google Official", R"({"env":{},"config":{}})", "official", "0", "0", "gemini",
     "#4285F4"},
    {"grokbuild", "grokbuild-official", "Grok Official", R"({"config":""})", "official", "0", "0", "grok",
     "currentColor"},
};
// Sorting by rowid shows the rows in the order they were inserted, which is what ties kSeededRows
// to the seeding order.
constexpr std::string_view kSeedQuery =
    "SELECT app_type, id, name, settings_config, category, sort_index, is_current, icon, icon_color FROM providers "
    "ORDER BY rowid";

TEST_F(OfficialSeedTest, NewDatabaseGetsFiveSeedsOnce) {
  ::vevodaz::testing::LogCapture logs;
  EXPECT_EQ(must(db().init_default_official_providers()), 5u);
  EXPECT_EQ(rows(kSeedQuery), kSeededRows);
  // Covers the columns kSeedQuery leaves out. The creation time varies from run to run, so it is
  // only required to be positive.
  EXPECT_EQ(one("SELECT count(*) FROM providers WHERE website_url LIKE 'https://%' AND created_at > 0 AND "
                "meta = '{}' AND in_failover_queue = 0"),
            "5");
  EXPECT_EQ(must(db().get_setting("official_providers_seeded")), "true");
  EXPECT_EQ(logs.count("vevodaz_lib::database::dao", spdlog::level::info,
                       "✓ Seeded official provider: OpenAI Official (codex)"),
            1);

  // Done: a deleted seed is not created again by the pass, only on request.
  ASSERT_TRUE(db().delete_provider(AppType::Codex, "codex-official").has_value());
  // The marker stored by the first pass ends this one before it looks at a row, so the missing
  // codex seed goes unnoticed.
  EXPECT_EQ(must(db().init_default_official_providers()), 0u);
  EXPECT_EQ(must(db().provider_exists("codex-official", AppType::Codex)), false);
  EXPECT_EQ(must(db().ensure_official_seed_by_id("codex-official", AppType::Codex)), true);
  EXPECT_EQ(must(db().ensure_official_seed_by_id("codex-official", AppType::Codex)), false);
  // Four seeds were left after the deletion and one was made again; the second request added none.
  EXPECT_EQ(rows(std::string(kSeedQuery)).size(), 5u);
}

TEST_F(OfficialSeedTest, MarkerValuesAndSortPosition) {
  struct Case {
    std::string marker;
    bool pass_runs;
  };
  // The marker is compared exactly: another case, a leading space or another word all let the pass
  // run.
  for (const auto& c : {Case{"true", false}, Case{"1", false}, Case{"TRUE", true}, Case{" true", true},
                        Case{"yes", true}}) {
    SCOPED_TRACE(c.marker);
    sql("DELETE FROM providers");
    sql("INSERT INTO providers (id, app_type, name, settings_config, sort_index) VALUES "
        "('mine', 'codex', 'Mine', '{}', 3), ('claude-official', 'claude', 'Kept', '{\"env\":{\"A\":\"1\"}}', 7)");
    ASSERT_TRUE(db().set_setting("official_providers_seeded", c.marker).has_value());
    // Every round starts from the two rows above. One of them already has the id
    // "claude-official", so a pass creates the other four.
    EXPECT_EQ(must(db().init_default_official_providers()), c.pass_runs ? 4u : 0u);
    EXPECT_EQ(must(db().get_setting("official_providers_seeded")), c.pass_runs ? "true" : c.marker);
    if (!c.pass_runs) continue;
    // The codex provider "mine" sits at 3, so the seed comes after it at 4.
    EXPECT_EQ(one("SELECT sort_index FROM providers WHERE id = 'codex-official'"), "4");
    // An existing seed row is left as it is.
    EXPECT_EQ(rows("SELECT name, settings_config, sort_index FROM providers WHERE id = 'claude-official'"),
              (Table{{"Kept", R"({"env":{"A":"1"}})", "7"}}));
    // All present: the pass still rewrites the marker.
    ASSERT_TRUE(db().set_setting("official_providers_seeded", c.marker).has_value());
    EXPECT_EQ(must(db().init_default_official_providers()), 0u);
    EXPECT_EQ(must(db().get_setting("official_providers_seeded")), "true");
  }
}

// Both halves of the pair exist in the table, but not in the same entry, and that must be refused.
// The change counter must stand still for the refusal and also for a request whose seed is already
// stored.
TEST_F(OfficialSeedTest, EnsureRefusesPairsThatAreNoSeed) {
  const std::string changes = total_changes();
  auto r = db().ensure_official_seed_by_id("claude-official", AppType::Codex);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "数据库错误: unknown official seed: id=claude-official, app_type=codex");
  EXPECT_EQ(total_changes(), changes);
  EXPECT_EQ(must(db().ensure_official_seed_by_id("grokbuild-official", AppType::GrokBuild)), true);
  const std::string after = total_changes();
  EXPECT_EQ(must(db().ensure_official_seed_by_id("grokbuild-official", AppType::GrokBuild)), false);
  EXPECT_EQ(total_changes(), after);
}

TEST_F(OfficialSeedTest, NonSeedProvidersAndSeedIds) {
  for (std::string_view id : {"claude-official", "claude-desktop-official", "codex-official", "gemini-official",
                              "grokbuild-official"}) {
    EXPECT_TRUE(providers_seed::is_official_seed_id(id)) << id;
  }
  // Near misses: another case, a trailing space, the empty string, the bare suffix and an id of
  // the same shape that is not in the table.
  for (std::string_view id : {"Claude-Official", "claude-official ", "", "official", "kimi-official"}) {
    EXPECT_FALSE(providers_seed::is_official_seed_id(id)) << id;
  }
  // Nothing is stored for codex yet, and no rows means no provider outside the seeds.
  EXPECT_EQ(must(db().has_non_official_seed_provider(AppType::Codex)), false);
  ASSERT_TRUE(db().ensure_official_seed_by_id("codex-official", AppType::Codex).has_value());
  // A seed id under the wrong tool still counts as a seed, so the answer stays false until "relay"
  // is added.
  sql("INSERT INTO providers (id, app_type, name, settings_config) VALUES ('claude-official', 'codex', 'x', '{}')");
  EXPECT_EQ(must(db().has_non_official_seed_provider(AppType::Codex)), false);
  sql("INSERT INTO providers (id, app_type, name, settings_config) VALUES ('relay', 'codex', 'x', '{}')");
  EXPECT_EQ(must(db().has_non_official_seed_provider(AppType::Codex)), true);
  // Claude has no rows here; the "relay" row under codex must not affect its answer.
  EXPECT_EQ(must(db().has_non_official_seed_provider(AppType::Claude)), false);
}

}  // namespace
}  // namespace vevodaz::database
