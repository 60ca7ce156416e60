/*
 * Exercises the price file sync end to end, with a database opened in a temporary home, and checks
 * the table, the file's bytes and the log. The fixture passes the sync to Database::init as a hook
 * and keeps its result in last_, because init succeeds even when the sync fails. A test has to
 * write its file before calling open, since the sync runs inside that call. The final test calls
 * normalize_sync_config directly and needs neither file nor database.
 */
#include "engine/services/model_pricing/model_pricing.h"

#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::services::model_pricing {
namespace {

using database::test::query;
using database::test::Table;

std::filesystem::path pricing_path() { return config::get_app_config_dir() / kModelPricingFileName; }

// Output comes before input in the parameters because it is the price most tests vary:
// entry("dup", "1") costs 3 for input and 1 for output. Values are inserted without JSON escaping,
// so they must not contain quotes or backslashes.
std::string entry(std::string_view id, std::string_view output = "15", std::string_view input = "3",
                  std::string_view name = "Mine", std::string_view read = "0", std::string_view write = "0") {
  return fmt::format(R"({{"modelId": "{}", "displayName": "{}", "inputCostPerMillion": "{}", )"
                     R"("outputCostPerMillion": "{}", "cacheReadCostPerMillion": "{}", "cacheCreationCostPerMillion": "{}"}})",
                     id, name, input, output, read, write);
}

class ModelPricingFileTest : public ::testing::Test {
 protected:
  // Replaces the file's whole text. home_.write is given a path relative to the temporary home,
  // hence the conversion.
  void write_file(std::string_view text) {
    std::filesystem::create_directories(pricing_path().parent_path());
    home_.write(std::filesystem::relative(pricing_path(), home_.path()), text);
  }
  // Opens the database the way the application does: seeds, then the file through the hook.
  std::shared_ptr<database::Database> open() {
    database::DatabaseOptions options;
    options.sync_local_model_pricing = [this](database::Database& db) -> Result<void> {
      auto r = sync_local_model_pricing(db);
      // Stored before the conversion to Result<void>, which would lose the row count.
      last_ = r;
      if (!r) return std::unexpected(r.error());
      return {};
    };
    auto db = database::Database::init(std::move(options));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
    // A failed init gives a null pointer after a non-fatal failure, so callers assert on the
    // result before using it.
    return db.value_or(nullptr);
  }
  // The connection is held only for this one query, so a test can call it repeatedly.
  Table rows(database::Database& db, std::string_view sql) {
    auto conn = database::lock_recovering(db);
    return query(**conn, sql);
  }
  std::string price(database::Database& db, std::string_view id) {
    auto t = rows(db, fmt::format("SELECT display_name || '|' || input_cost_per_million || '|' || "
                                  "output_cost_per_million FROM model_pricing WHERE model_id = '{}'",
                                  id));
    return t.empty() ? "<none>" : t[0][0];
  }

  testing::TempHome home_;
  // An empty optional means the hook never ran; the Result inside tells whether the sync
  // succeeded.
  std::optional<Result<std::size_t>> last_;
};

TEST_F(ModelPricingFileTest, MissingFileIsCreatedWithDefaults) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(last_ && last_->has_value());
  // A freshly created file has no entries and no deletions, so it changes no rows.
  EXPECT_EQ(**last_, 0u);
  EXPECT_GOLDEN_TEXT(database::test::read_text_file(pricing_path()), "model_pricing/testdata/default_model_pricing.json");
}

TEST_F(ModelPricingFileTest, EntriesAreNormalisedAndApplied) {
  // Covers a repeated id, padding around an id and a price, an id both listed and deleted, and
  // exponent notation. The ids "a" and "b" match no row, so deleting them adds nothing to the
  // count.
  write_file(fmt::format(R"({{"models": [{}, {}, {}, {}, {}],
                             "deletedModelIds": [" b", "a", "b", "", "gpt-5", "both"]}})",
                         entry("dup", "1"), entry("dup", "2"), entry(" spaced ", " 3.5 "), entry("both"),
                         entry("tiny", "1e-6")));
  const std::string before = database::test::read_text_file(pricing_path());
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(last_ && last_->has_value()) << last_->error().to_string();
  EXPECT_EQ(**last_, 4u);  // dup, spaced, tiny inserted; the seeded gpt-5 deleted
  EXPECT_EQ(price(*db, "dup"), "Mine|3|2");
  EXPECT_EQ(price(*db, "spaced"), "Mine|3|3.5");
  EXPECT_EQ(price(*db, "both"), "<none>");
  EXPECT_EQ(price(*db, "gpt-5"), "<none>");
  // Exponent notation is stored as its plain value, so the price reads back.
  EXPECT_EQ(price(*db, "tiny"), "Mine|3|0.000001");
  EXPECT_EQ(database::test::read_text_file(pricing_path()), before);  // an existing file is never rewritten
}

TEST_F(ModelPricingFileTest, UnchangedEntryChangesNothingChangedPriceRepricesOldRows) {
  write_file(fmt::format(R"({{"models": [{}]}})",
                         entry("claude-sonnet-4-5-20250929", "15", "3", "Claude Sonnet 4.5", "0.30", "3.75")));
  {
    // The inner scope lets go of the connection and the first database before the file is replaced
    // and opened again.
    auto db = open();
    ASSERT_TRUE(db && last_ && last_->has_value());
    EXPECT_EQ(**last_, 0u);  // equals the seeded row in name and prices
    auto conn = database::lock_recovering(*db);
    // Logged without any cost, for a model that has no price until the second file adds one.
    ASSERT_TRUE((*conn)->execute_batch(
        "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, output_tokens, "
        "latency_ms, status_code, created_at) VALUES ('old', 'p', 'claude', 'my-model', 1000, 1000, 0, 200, 1)"));
  }
  write_file(fmt::format(R"({{"models": [{}, {}]}})",
                         entry("claude-sonnet-4-5-20250929", "16", "3", "Claude Sonnet 4.5", "0.30", "3.75"),
                         entry("my-model", "20", "2")));
  auto db = open();
  ASSERT_TRUE(db && last_ && last_->has_value());
  // One update, with output going from 15 to 16, and one insert for my-model.
  EXPECT_EQ(**last_, 2u);
  EXPECT_EQ(price(*db, "claude-sonnet-4-5-20250929"), "Claude Sonnet 4.5|3|16");
  // 1000 input tokens at 2 per million cost 0.002 and 1000 output tokens at 20 per million cost
  // 0.020, together 0.022.
  EXPECT_EQ(rows(*db, "SELECT input_cost_usd, output_cost_usd, total_cost_usd FROM proxy_request_logs"),
            (Table{{"0.002000", "0.020000", "0.022000"}}));
}

TEST_F(ModelPricingFileTest, BadFilesApplyNothingAndStayAsWritten) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The valid entry "fine" stands before the bad one, to show that nothing is applied ahead of the
  // failure. An empty error means that only the failure itself is checked, not its wording.
  const std::vector<Case> cases = {
      {R"({"version": 2})", "配置错误: model-pricing.json version 2 is newer than supported version 1"},
      {fmt::format(R"({{"models": [{}, {}]}})", entry("fine"), entry("bad", "-1")),
       "output_cost 价格必须为非负数: -1 (output_cost price must be non-negative: -1)"},
      {fmt::format(R"({{"models": [{}]}})", entry("bad", "abc")),
       "output_cost 价格无效: abc - Invalid decimal: unknown character (output_cost price is invalid: abc - Invalid "
       "decimal: unknown character)"},
      {fmt::format(R"({{"models": [{}]}})", entry(" ")), "模型 ID 不能为空 (Model ID is required)"},
      {fmt::format(R"({{"models": [{}]}})", entry("x", "1", "1", "")), "显示名称不能为空 (Display name is required)"},
      {R"({"models": [{"modelId": "x", "displayName": "x", "inputCostPerMillion": 3, "outputCostPerMillion": "1",
          "cacheReadCostPerMillion": "0", "cacheCreationCostPerMillion": "0"}]})", ""},
      {R"({"models": [)", ""},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    // Has to exist before open, because the warning is logged while the database is being
    // initialised.
    testing::LogCapture logs;
    auto db = open();
    ASSERT_TRUE(db) << c.text;  // the database opens anyway
    ASSERT_TRUE(last_ && !last_->has_value()) << c.text;
    if (!c.error.empty()) EXPECT_EQ(last_->error().to_string(), c.error);
    EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::warn,
                         fmt::format("Failed to sync local model pricing file: {}", last_->error().to_string())),
              1)
        << c.text;
    // All cases share one home, so this would also catch a row left behind by an earlier case.
    EXPECT_EQ(price(*db, "fine"), "<none>");
    EXPECT_EQ(database::test::read_text_file(pricing_path()), c.text);
  }
}

TEST(ModelPricingNormaliseTest, SyncOptions) {
  ModelsDevSyncConfig c;
  c.selected_model_keys = {" b", "a", "b", ""};
  // The leading space is trimmed first, then the 1200 letters are cut to 1000.
  c.last_sync_error = std::string(" ") + std::string(1200, 'e');
  auto n = normalize_sync_config(c);
  EXPECT_EQ(n.selected_model_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.last_sync_error->size(), 1000u);
  // c can be used again because the function works on its own copy. An error of blanks alone
  // becomes no error at all.
  c.last_sync_error = "  ";
  EXPECT_FALSE(normalize_sync_config(c).last_sync_error.has_value());
}

}  // namespace
}  // namespace vevodaz::services::model_pricing
