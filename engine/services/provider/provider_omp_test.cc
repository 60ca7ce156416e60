// Oh My Pi through the provider service, with the real module in a temporary home: add, switch
// and delete change models.yml and the database row together; a row save or delete that fails
// (a trigger raising on providers) leaves file and rows as they were.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/provider/omp.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kOmp = AppType::Omp;

const char* kAcme = R"({"baseUrl":"https://a.example/v1","apiKey":"ka","api":"openai-completions"})";
const char* kBeta = R"({"baseUrl":"https://b.example","auth":"none","models":[{"id":"b1","api":"anthropic-messages"}]})";

// The user's own file: a comment, another top-level key and an entry of theirs.
const std::string kLivedIn =
    "# my Oh My Pi models\n"
    "theme: dark\n"
    "providers:\n"
    "  mine:\n"
    "    baseUrl: 'http://localhost:11434'   # ollama\n"
    "    auth: none\n";
const std::string kAcmeLines =
    "  acme:\n    baseUrl: https://a.example/v1\n    apiKey: ka\n    api: openai-completions\n";
const std::string kBetaLines =
    "  beta:\n    baseUrl: https://b.example\n    auth: none\n    models:\n      - id: b1\n        api: anthropic-messages\n";

class OmpServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    omp::install();
  }
  fs::path models() const { return home_.path() / ".omp" / "agent" / "models.yml"; }
  void put(std::string_view text) { home_.write(models().lexically_relative(home_.path()), text); }
  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    return ProviderService::add(state_, kOmp, make_provider(std::move(id), settings), switch_now);
  }
  std::string compact_row(std::string_view id) {
    auto p = row(kOmp, id);
    return p ? formats::json::write_compact(p->settings_config).value_or("?") : "<none>";
  }
  static std::string error_of(const auto& result) { return result ? "<ok>" : result.error().to_string(); }
};

TEST_F(OmpServiceTest, AddSwitchAndDeleteMoveFileAndRowTogether) {
  put(kLivedIn);
  ASSERT_TRUE(add("acme", kAcme, /*switch_now=*/true).has_value());
  EXPECT_EQ(read_file(models()), kLivedIn + kAcmeLines);
  EXPECT_EQ(file_mode(models()), 0600u);
  ASSERT_TRUE(row(kOmp, "acme").has_value());

  // Without switching only the row is saved.
  ASSERT_TRUE(add("beta", kBeta, /*switch_now=*/false).has_value());
  EXPECT_EQ(read_file(models()), kLivedIn + kAcmeLines);
  ASSERT_TRUE(row(kOmp, "beta").has_value());

  // The switch brings the database-only provider into the file.
  auto switched = ProviderService::switch_provider(state_, kOmp, "beta");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(*switched, SwitchResult{});
  EXPECT_EQ(read_file(models()), kLivedIn + kAcmeLines + kBetaLines);

  // Delete takes the entry out and the row away; the user's lines stay byte for byte.
  ASSERT_TRUE(ProviderService::delete_provider(state_, kOmp, "acme").has_value());
  EXPECT_EQ(read_file(models()), kLivedIn + kBetaLines);
  EXPECT_FALSE(row(kOmp, "acme").has_value());

  // Listing imports the user's own entry (name: the key) and keeps ours.
  auto listed = ProviderService::list(state_, kOmp);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 2u);
  auto mine = row(kOmp, "mine");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->name, "mine");
  EXPECT_EQ(mine->category, "custom");
  EXPECT_EQ(mine->icon, "omp");
}

TEST_F(OmpServiceTest, AFailingRowStepLeavesFileAndRowsAsTheyWere) {
  put(kLivedIn);
  ASSERT_TRUE(add("acme", kAcme, true).has_value());
  ASSERT_TRUE(add("beta", kBeta, false).has_value());
  // The user edits our entry by hand: a switch would take the file's value into the row.
  put(kLivedIn + "  acme:\n    baseUrl: https://hand.example\n    apiKey: ka\n");
  const auto acme_before = row(kOmp, "acme");
  const auto beta_before = row(kOmp, "beta");
  struct Case {
    std::string name;
    bool fail_deletes;
    std::function<Result<void>()> run;
  };
  Provider changed = make_provider("acme", R"({"baseUrl":"https://changed","apiKey":"k2"})");
  const std::vector<Case> cases = {
      {"add with switch", false, [&]() -> Result<void> { VZ_TRY_VOID(add("nw", kAcme, true)); return {}; }},
      {"update", false,
       [&]() -> Result<void> { VZ_TRY_VOID(ProviderService::update(state_, kOmp, "acme", changed)); return {}; }},
      {"switch to a provider in both places", false,
       [&]() -> Result<void> { VZ_TRY_VOID(ProviderService::switch_provider(state_, kOmp, "acme")); return {}; }},
      {"delete", true, [&] { return ProviderService::delete_provider(state_, kOmp, "acme"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file_before = read_file(models());
    if (c.fail_deletes) {
      auto conn = database::lock_recovering(*db_);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE((*conn)->execute_batch("CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON providers BEGIN SELECT "
                                         "RAISE(ABORT, 'injected delete failure'); END;")
                      .has_value());
    } else {
      fail_provider_saves();
    }
    auto result = c.run();
    ASSERT_FALSE(result.has_value()) << read_file(models()).value_or("") << compact_row("acme");
    EXPECT_NE(result.error().to_string().find("injected"), std::string::npos) << result.error().to_string();
    EXPECT_EQ(read_file(models()), file_before);
    EXPECT_EQ(file_mode(models()), 0600u);
    EXPECT_EQ(row(kOmp, "acme"), acme_before);
    EXPECT_EQ(row(kOmp, "beta"), beta_before);
    EXPECT_FALSE(row(kOmp, "nw").has_value());
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch("DROP TRIGGER IF EXISTS fail_INSERT; DROP TRIGGER IF EXISTS fail_UPDATE; "
                                       "DROP TRIGGER IF EXISTS fail_delete;")
                    .has_value());
  }
}

TEST_F(OmpServiceTest, AFailedSaveAfterCreatingTheFileRemovesIt) {
  fail_provider_saves();
  auto added = add("acme", kAcme, true);
  EXPECT_NE(error_of(added).find("injected save failure"), std::string::npos) << error_of(added);
  EXPECT_FALSE(fs::exists(models()));
  EXPECT_FALSE(row(kOmp, "acme").has_value());
}

TEST_F(OmpServiceTest, CatalogEdgeCases) {
  // A catalog "name" that is empty is taken as it is; a later change of it moves only the settings.
  put("providers:\n  e:\n    name: ''\n    auth: none\n");
  ASSERT_TRUE(ProviderService::list(state_, kOmp).has_value());
  ASSERT_TRUE(row(kOmp, "e").has_value());
  EXPECT_EQ(row(kOmp, "e")->name, "");
  EXPECT_EQ(omp::sync_native(state_).value_or(99), 0u);  // nothing changed: nothing saved
  put("providers:\n  e:\n    name: renamed\n    auth: none\n");
  ASSERT_TRUE(ProviderService::list(state_, kOmp).has_value());
  EXPECT_EQ(row(kOmp, "e")->name, "");
  EXPECT_EQ(row(kOmp, "e")->settings_config, parse(R"({"name":"renamed","auth":"none"})"));

  // Adding without switching a key the file has: refused, nothing written.
  EXPECT_EQ(error_of(add("e2", kAcme, false)), "<ok>");
  put("providers:\n  e:\n    name: renamed\n    auth: none\n  dup:\n    auth: none\n");
  EXPECT_EQ(error_of(add("dup", kAcme, false)), "配置错误: omp.errors.duplicateProvider");
  EXPECT_FALSE(row(kOmp, "dup").has_value());
  // A row with the id already: refused as well, for either form.
  EXPECT_EQ(error_of(add("e2", kAcme, true)), "配置错误: omp.errors.duplicateProvider");

  // An entry that fails validation is refused before anything else.
  EXPECT_EQ(error_of(add("bad", "{}", true)), "配置错误: omp.errors.invalidProvider");

  // Update: a rename is refused, a missing row is refused, a key missing from the file saves only the row.
  Provider p = make_provider("e2", R"({"baseUrl":"https://new","apiKey":"k"})");
  EXPECT_EQ(error_of(ProviderService::update(state_, kOmp, "other", p)), "配置错误: omp.errors.renameProvider");
  EXPECT_EQ(error_of(ProviderService::update(state_, kOmp, std::nullopt, make_provider("none", kAcme))),
            "配置错误: omp.errors.providerMissing");
  const auto before = read_file(models());
  ASSERT_TRUE(ProviderService::update(state_, kOmp, "e2", p).has_value());
  EXPECT_EQ(read_file(models()), before);
  EXPECT_EQ(row(kOmp, "e2")->settings_config, p.settings_config);

  // Deleting an id in neither place succeeds and writes nothing.
  ASSERT_TRUE(ProviderService::delete_provider(state_, kOmp, "ghost").has_value());
  EXPECT_EQ(read_file(models()), before);

  // Enabling a provider in both places makes the row equal to the file.
  save(kOmp, make_provider("dup", R"({"auth":"oauth","baseUrl":"x"})"));
  ASSERT_TRUE(ProviderService::switch_provider(state_, kOmp, "dup").has_value());
  EXPECT_EQ(row(kOmp, "dup")->settings_config, parse(R"({"auth":"none"})"));
  EXPECT_EQ(read_file(models()), before);
  EXPECT_EQ(error_of(ProviderService::switch_provider(state_, kOmp, "ghost")), "配置错误: omp.errors.providerMissing");
}

TEST_F(OmpServiceTest, PrepareReducesOptionsOnlyAfterValidation) {
  Provider p = make_provider("acme", kAcme);
  p.in_failover_queue = true;
  p.meta.emplace();
  p.meta->usage_script = UsageScript{};
  p.meta->cost_multiplier = "2";
  p.meta->is_partner = true;
  ASSERT_TRUE(omp::prepare(p).has_value());
  EXPECT_FALSE(p.in_failover_queue);
  ASSERT_TRUE(p.meta.has_value());
  EXPECT_TRUE(p.meta->usage_script.has_value());
  EXPECT_EQ(p.meta->is_partner, true);
  EXPECT_FALSE(p.meta->cost_multiplier.has_value());

  Provider bad = make_provider("acme", "{}");
  bad.in_failover_queue = true;
  EXPECT_FALSE(omp::prepare(bad).has_value());
  EXPECT_TRUE(bad.in_failover_queue);
}

TEST_F(OmpServiceTest, AnUnreadableFileStillListsTheSavedRows) {
  save(kOmp, make_provider("kept", kAcme));
  put("providers: [\n");
  auto listed = ProviderService::list(state_, kOmp);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 1u);
  // A change refuses to touch a file it cannot parse, and the row stays.
  EXPECT_EQ(error_of(ProviderService::delete_provider(state_, kOmp, "kept")), "配置错误: omp.errors.manualEdit");
  EXPECT_TRUE(row(kOmp, "kept").has_value());
}

}  // namespace
}  // namespace vevodaz::services::provider::test
