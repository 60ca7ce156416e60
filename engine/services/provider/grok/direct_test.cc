#include "engine/services/provider/grok/direct.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/core/proxy_placeholder.h"
#include "engine/database/database.h"
#include "engine/mode/state.h"
#include "engine/settings/accessors.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string model_table(std::string_view name) {
  return "[model." + std::string(name) + "]\nmodel = \"" + std::string(name) + "-model\"\nbase_url = \"https://" +
         std::string(name) + ".example/v1\"\nname = \"" + std::string(name) +
         "\"\napi_backend = \"chat\"\ncontext_window = 131072\nenv_key = \"XAI_API_KEY\"\n";
}

Provider grok_provider(std::string id, std::string_view table_name, std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.category = std::move(category);
  json::object settings;
  settings["config"] = "[models]\ndefault = \"" + std::string(table_name) + "\"\n\n" + model_table(table_name);
  p.settings_config = std::move(settings);
  return p;
}

class GrokDirectTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // The settings store is process-wide: start each test with no pointer.
    ASSERT_TRUE(settings::set_current_provider(AppType::GrokBuild, std::nullopt).has_value());
    for (const auto* p : {&a_, &b_}) ASSERT_TRUE(db_->save_provider(AppType::GrokBuild, *p).has_value());
  }

  fs::path config_path() const { return home_.path() / ".grok" / "config.toml"; }
  std::string config() const { return ::vevodaz::testing::read_file(config_path()).value_or("<missing>"); }

  std::shared_ptr<database::Database> db_;
  Provider a_ = grok_provider("a", "alpha");
  Provider b_ = grok_provider("b", "beta");
};

TEST_F(GrokDirectTest, SwitchKeepsHandMadeTablesAndComments) {
  home_.write(".grok/config.toml",
              "# Grok Build settings\ntheme = \"dark\"\n\n[models]\ndefault = \"alpha\" # what I use\n"
              "session_summary = \"alpha\"\n\n" +
                  model_table("alpha") +
                  "\n[model.left]\nmodel = \"m\"\napi_key = \"" + std::string(kProxyPlaceholderKey) +
                  "\"\n\n# my local model\n[model.local]   # by hand\nmodel = \"llama\"\nbase_url = \"http://127.0.0.1:8080\"\n"
                  "\n[ui]\nvim = true\n");
  fs::permissions(config_path(), fs::perms(0644));
  auto report = grok_direct::write(*db_, "switch", &a_, b_, "b");
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_GOLDEN(config_path(), "provider/grok/testdata/switch_a_to_b.toml", 0600);
  EXPECT_EQ(settings::get_current_provider(AppType::GrokBuild), "b");
  auto written = mode::state::written(mode::state::engine_dir(), "grokbuild");
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_EQ((*written)->tables, std::vector<std::string>{"beta"});
}

TEST_F(GrokDirectTest, TheJournalRecordRetiresWhatTheLastWriteOwned) {
  ASSERT_TRUE(grok_direct::write(*db_, "switch", nullptr, b_, "b").has_value());
  // No previous provider is named: the record of the first write still retires "beta".
  ASSERT_TRUE(grok_direct::write(*db_, "switch", nullptr, a_, "a").has_value());
  const std::string text = config();
  EXPECT_EQ(text.find("[model.beta]"), std::string::npos) << text;
  EXPECT_NE(text.find("[model.alpha]"), std::string::npos) << text;
}

TEST_F(GrokDirectTest, RewritingTheSameTableKeepsItsCommentAndPlace) {
  home_.write(".grok/config.toml", "[models]\ndefault = \"beta\"\n\n# provider b\n[model.beta]\nmodel = \"old\"\n\n[ui]\nx = 1\n");
  ASSERT_TRUE(grok_direct::write(*db_, "apply", nullptr, b_, std::nullopt).has_value());
  EXPECT_EQ(config(), "[models]\ndefault = \"beta\"\nsession_summary = \"beta\"\n\n# provider b\n" + model_table("beta") +
                          "\n[ui]\nx = 1\n");
  EXPECT_EQ(settings::get_current_provider(AppType::GrokBuild), std::nullopt);
}

TEST_F(GrokDirectTest, RetiredTablesWithoutARecord) {
  const fs::path dir = mode::state::engine_dir();
  EXPECT_EQ(grok_direct::retired_tables(dir, &a_).value(), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(grok_direct::retired_tables(dir, nullptr).value().empty());
  Provider official = grok_provider("o", "alpha", "official");
  EXPECT_TRUE(grok_direct::retired_tables(dir, &official).value().empty());
  // A previous provider whose text does not project still retires the table it selects.
  Provider partial;
  partial.settings_config = json::object{{"config", "[models]\ndefault = \" half \"\n[model.half]\nmodel = \"m\"\n"}};
  EXPECT_EQ(grok_direct::retired_tables(dir, &partial).value(), std::vector<std::string>{"half"});
}

TEST_F(GrokDirectTest, RefusalsWriteNothing) {
  const std::string live = "[models]\ndefault = \"alpha\"\n";
  home_.write(".grok/config.toml", live);
  Provider broken;
  broken.id = "x";
  broken.settings_config = json::object{{"config", "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"m\"\n"}};
  auto invalid = grok_direct::write(*db_, "switch", nullptr, broken, "x");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().key(), "provider.grokbuild.field.missing");

  home_.write(".grok/config.toml", "models = [1]\n");
  auto shape = grok_direct::write(*db_, "switch", nullptr, b_, "b");
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().key(), "live.shape_error");
  EXPECT_NE(shape.error().to_string().find("表"), std::string::npos) << shape.error().to_string();
  EXPECT_EQ(config(), "models = [1]\n");
  EXPECT_EQ(settings::get_current_provider(AppType::GrokBuild), std::nullopt);
}

TEST_F(GrokDirectTest, ExtraEditsRunBeforeTheDirectPatch) {
  editor_toml::TomlEdits edits;
  edits.policy = ConflictPolicy::Refuse;
  edits.changes = {{{"ui", "theme"}, formats::tomldoc::Item::string("light"), std::nullopt}};
  home_.write(".grok/config.toml", "[ui]\ntheme = \"dark\"\n");
  auto conflict = grok_direct::run_with_edits(*db_, "apply", nullptr, std::nullopt, mode::PendingTarget{}, &edits);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(config(), "[ui]\ntheme = \"dark\"\n");
  edits.changes[0].base = "v = \"dark\"";
  auto p = grok_direct::projection(b_);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(grok_direct::run_with_edits(*db_, "apply", nullptr, *p, mode::PendingTarget{}, &edits).has_value());
  const std::string text = config();
  EXPECT_NE(text.find("theme = \"light\""), std::string::npos) << text;
  EXPECT_NE(text.find("[model.beta]"), std::string::npos) << text;
}

}  // namespace
}  // namespace vevodaz::services::provider
