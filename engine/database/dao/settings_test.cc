/*
 * Exercises the settings table as plain text, through set_setting and get_setting, and as JSON
 * records decoded by the four feature getters. The tests keep apart three states: an absent key,
 * which gives nullopt or a default record, a stored text that decodes, and a stored value that
 * cannot be read, which is an error. Raw SQL prepares states that set_setting has no way to write,
 * such as NULL. The last test reads the providers table through the lookup interface.
 */
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/database/dao/provider_lookup.h"

namespace vevodaz::database {
namespace {

using test::must;

class KeyValueSettingsTest : public test::DaoTest {};

TEST_F(KeyValueSettingsTest, ValuesAreStoredAndReplaced) {
  EXPECT_EQ(must(db().get_setting("never_written")), std::nullopt);
  ASSERT_TRUE(db().set_setting("k", "first").has_value());
  ASSERT_TRUE(db().set_setting("k", "").has_value());
  // An empty string is a stored value and must stay distinct from the nullopt of a key that was
  // never written.
  EXPECT_EQ(must(db().get_setting("k")), "");
  ASSERT_TRUE(db().set_setting("k", "second").has_value());
  // Three writes to one key leave a single row: a write replaces, it does not add.
  EXPECT_EQ(rows("SELECT key, value FROM settings WHERE key = 'k'"), (test::Table{{"k", "second"}}));
  // A key that looks like SQL is only ever a value.
  ASSERT_TRUE(db().set_setting("x'); DROP TABLE settings; --", "v").has_value());
  EXPECT_EQ(must(db().get_setting("x'); DROP TABLE settings; --")), "v");

  sql("INSERT INTO settings (key, value) VALUES ('null_value', NULL), ('number', 5)");
  // The row exists but has no text, so this is an error and not nullopt.
  EXPECT_FALSE(db().get_setting("null_value").has_value());
  // An integer stored in a TEXT-affinity column reads back as its text.
  EXPECT_EQ(must(db().get_setting("number")), "5");
}

TEST_F(KeyValueSettingsTest, AbsentKeysGiveDefaultRecords) {
  EXPECT_EQ(must(db().get_optimizer_config()), (OptimizerConfig{false, true, true}));
  EXPECT_EQ(must(db().get_rectifier_config()), (RectifierConfig{true, true, true, true, true}));
  EXPECT_EQ(must(db().get_privacy_filter_config()), (PrivacyFilterConfig{false, false}));
  EXPECT_EQ(must(db().get_copilot_optimizer_config()),
            (CopilotOptimizerConfig{true, true, true, true, true, true, true, "gpt-5-mini", true}));
}

TEST_F(KeyValueSettingsTest, StoredRecordsReadLenientlyByKeyStrictlyByKind) {
  // With an empty error_prefix the loop runs check; otherwise it calls the getter through read and
  // compares the error, and check is not run.
  struct Case {
    std::string key;
    std::string stored;
    std::string error_prefix;  // empty: reads
    std::function<void()> check;
  };
  // Missing fields keep their defaults and unknown ones are ignored, so {"enabled":true} changes
  // one field only. A repeated field, a wrong type, null, empty text and cut-off JSON are errors.
  const std::vector<Case> cases = {
      {"optimizer_config", "{}", "", [&] { EXPECT_EQ(must(db().get_optimizer_config()), OptimizerConfig{}); }},
      {"optimizer_config", R"({"enabled":true})", "",
       [&] { EXPECT_EQ(must(db().get_optimizer_config()), (OptimizerConfig{true, true, true})); }},
      {"privacy_filter_config", R"({"enabled":true,"somethingNew":[1,2]})", "",
       [&] { EXPECT_EQ(must(db().get_privacy_filter_config()), (PrivacyFilterConfig{true, false})); }},
      {"copilot_optimizer_config", R"({"warmupModel":"gpt-x","stripThinking":false})", "",
       [&] {
         auto c = must(db().get_copilot_optimizer_config());
         EXPECT_EQ(c.warmup_model, "gpt-x");
         EXPECT_FALSE(c.strip_thinking);
         // This field is not in the stored text, so it shows that the default survives next to the
         // two overridden ones.
         EXPECT_TRUE(c.warmup_downgrade);
       }},
      {"optimizer_config", R"({"enabled":true,"enabled":false})",
       "数据库错误: 解析优化器配置失败: duplicate field `enabled`", [&] { (void)db().get_optimizer_config(); }},
      {"rectifier_config", "null", "数据库错误: 解析整流器配置失败: invalid type: null",
       [&] { (void)db().get_rectifier_config(); }},
      {"rectifier_config", "", "数据库错误: 解析整流器配置失败: ", [&] { (void)db().get_rectifier_config(); }},
      {"privacy_filter_config", R"({"enabled":"yes"})", "数据库错误: 解析隐私过滤器配置失败: invalid type",
       [&] { (void)db().get_privacy_filter_config(); }},
      {"copilot_optimizer_config", "[true", "数据库错误: 解析 Copilot 优化器配置失败: ",
       [&] { (void)db().get_copilot_optimizer_config(); }},
  };
  // The getters return different Result types; this generic lambda reduces each to its error, or
  // nullopt on success.
  auto error_of = [](auto r) -> std::optional<AppError> {
    if (r) return std::nullopt;
    return r.error();
  };
  auto read = [&](const std::string& key) -> std::optional<AppError> {
    if (key == "optimizer_config") return error_of(db().get_optimizer_config());
    if (key == "rectifier_config") return error_of(db().get_rectifier_config());
    if (key == "privacy_filter_config") return error_of(db().get_privacy_filter_config());
    // Any other key ends up here, so a case for a further record needs its own branch above.
    return error_of(db().get_copilot_optimizer_config());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored);
    sql("DELETE FROM settings");
    ASSERT_TRUE(db().set_setting(c.key, c.stored).has_value());
    if (c.error_prefix.empty()) {
      c.check();
      continue;
    }
    auto error = read(c.key);
    ASSERT_TRUE(error && error->is<AppError::Database>()) << (error ? error->to_string() : "");
    // rfind from position 0 tests for a prefix, which leaves the parser's exact wording and
    // position details open.
    EXPECT_EQ(error->to_string().rfind(c.error_prefix, 0), 0u) << error->to_string();
    // The stored text stays as it was.
    EXPECT_EQ(must(db().get_setting(c.key)), c.stored);
  }
  // A NULL value is an error, never the default record.
  sql("DELETE FROM settings; INSERT INTO settings (key, value) VALUES ('optimizer_config', NULL)");
  // This is an SQL NULL, which get_setting itself refuses; the "null" case above is JSON text that
  // only the parser rejects.
  EXPECT_FALSE(db().get_optimizer_config().has_value());
}

TEST_F(KeyValueSettingsTest, ProviderLookupAnswersFromTheProvidersTable) {
  DatabaseProviderLookup lookup(db());
  // The calls go through the const interface, the way a user of the lookup would make them.
  const settings::ProviderLookup& view = lookup;
  EXPECT_EQ(must(view.provider_exists("p", AppType::Claude)), false);
  EXPECT_EQ(must(view.get_current_provider(AppType::Claude)), std::nullopt);
  sql("INSERT INTO providers (id, app_type, name, settings_config, is_current) VALUES ('p', 'claude', 'p', '{}', 1)");
  EXPECT_EQ(must(view.provider_exists("p", AppType::Claude)), true);
  // The same id under another tool does not count: a provider is identified by id and app type
  // together.
  EXPECT_EQ(must(view.provider_exists("p", AppType::Codex)), false);
  EXPECT_EQ(must(view.get_current_provider(AppType::Claude)), "p");
}

}  // namespace
}  // namespace vevodaz::database
