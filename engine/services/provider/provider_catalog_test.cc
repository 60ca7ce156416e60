// The provider service over fake tool modules: the catalog branches of switch, add, update, delete
// and list, their warnings, and their rollbacks when a file or database step fails.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/database/change_hook.h"
#include "engine/database/database.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
using namespace test;

class CatalogTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    hermes_ = std::make_shared<FakeHermes>(hermes_file_);
    modules_.mcode = std::make_shared<FakeMcode>(mcode_file_);
    modules_.hermes = hermes_;
    modules_.codex = codex_;
    modules_.omo = omo_;
    modules_.copilot = std::make_shared<FakeCopilot>(db_, copilot_file_);
    modules_.kimi = std::make_shared<FakeKimi>(db_, kimi_file_);
    modules_.kimi_oauth = kimi_accounts_;
    install();
  }

  std::shared_ptr<FakeCatalog> mcode_file_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeCatalog> hermes_file_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeCatalog> copilot_file_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeCatalog> kimi_file_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeHermes> hermes_;
  std::shared_ptr<FakeCodex> codex_ = std::make_shared<FakeCodex>();
  std::shared_ptr<FakeOmo> omo_ = std::make_shared<FakeOmo>();
  std::shared_ptr<FakeKimiAccounts> kimi_accounts_ = std::make_shared<FakeKimiAccounts>();
  Provider m1_ = make_provider("m1", R"({"name":"M1","baseUrl":"https://m.example"})");
  Provider h1_ = make_provider("h1", R"({"base_url":"https://h.example","models":[{"id":"h-model"}]})");
};

// ---------------- switch ----------------

TEST_F(CatalogTest, CatalogSwitchWritesTheEntryAndMarksTheRowOnce) {
  save(AppType::Mcode, m1_);
  auto first = ProviderService::switch_provider(state_, AppType::Mcode, "m1");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(mcode_file_->entries.contains("m1"));
  EXPECT_EQ(row(AppType::Mcode, "m1")->meta->live_config_managed, true);
  EXPECT_TRUE(mcp_->log.saw("sync:mcode"));

  // Already marked: the row is not saved again (a save would fail now).
  fail_provider_saves();
  auto second = ProviderService::switch_provider(state_, AppType::Mcode, "m1");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
}

TEST_F(CatalogTest, AFailedMarkSaveRemovesTheEntryAgain) {
  struct Case {
    const char* name;
    bool removal_fails;
    const char* expected_prefix;
  };
  const Case cases[] = {
      {"rolled back", false,
       "Failed to persist live_config_managed for 'm1' after writing live config; live changes were rolled back: "},
      {"rollback fails too", true, "Failed to persist live_config_managed for 'm1' after writing live config: "},
  };
  save(AppType::Mcode, m1_);
  fail_provider_saves();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcode_file_->entries.clear();
    mcode_file_->fail_remove = c.removal_fails;
    auto r = ProviderService::switch_provider(state_, AppType::Mcode, "m1");
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    EXPECT_NE(text.find("injected save failure"), std::string::npos) << text;
    EXPECT_TRUE(mcode_file_->log.saw("remove:m1"));
    EXPECT_EQ(mcode_file_->entries.contains("m1"), c.removal_fails);
    if (c.removal_fails) {
      EXPECT_NE(text.find("; additionally failed to roll back live config: catalog removal failed"), std::string::npos);
    }
  }
}

TEST_F(CatalogTest, SideProblemsAreWarningsNotFailures) {
  save(AppType::Hermes, h1_);
  hermes_->fail_defaults = true;
  mcp_->fail = true;
  auto hermes = ProviderService::switch_provider(state_, AppType::Hermes, "h1");
  ASSERT_TRUE(hermes.has_value()) << hermes.error().to_string();
  EXPECT_EQ(hermes->warnings, (std::vector<std::string>{"hermes_model_defaults_failed:h1"}));
  EXPECT_TRUE(hermes_file_->entries.contains("h1"));

  save(AppType::OpenCode, make_provider("o1", "{}", "omo-slim"));
  omo_->fail_delete = true;
  auto omo = ProviderService::switch_provider(state_, AppType::OpenCode, "o1");
  ASSERT_TRUE(omo.has_value()) << omo.error().to_string();
  EXPECT_EQ(omo->warnings, (std::vector<std::string>{"omo_variant_cleanup_failed:o1"}));
  EXPECT_EQ(omo_->log.calls, (std::vector<std::string>{"write:omo-slim", "delete:omo"}));
  EXPECT_TRUE(db_->is_omo_provider_current(AppType::OpenCode, "o1", "omo-slim").value());

  // A third-party Codex switch that leaves auth.json behind although it should not.
  home_.write(".codex/auth.json", "{}");
  save(AppType::Codex, make_provider("c1", R"({"auth":{}})"));
  auto codex = ProviderService::switch_provider(state_, AppType::Codex, "c1");
  ASSERT_TRUE(codex.has_value()) << codex.error().to_string();
  EXPECT_EQ(codex->warnings, (std::vector<std::string>{"codex_auth_cleanup_failed"}));
  EXPECT_TRUE(codex_->log.saw("switch:c1"));
}

TEST_F(CatalogTest, RefusedSwitches) {
  save(AppType::WorkBuddy, make_provider("w", "{}", "official"));
  save(AppType::Copilot, make_provider("gh", R"({"env":{}})"));
  struct Case {
    AppType app;
    const char* id;
    std::string_view key;
  };
  const Case cases[] = {
      {AppType::WorkBuddy, "w", "workbuddy.switch.official"},
      {AppType::Copilot, "gh", "copilot.switch.unsupported"},
      {AppType::Agy, "x", "agy.switch.unsupported"},
  };
  for (const auto& c : cases) {
    auto r = ProviderService::switch_provider(state_, c.app, c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key(), c.key);
  }
  EXPECT_TRUE(copilot_file_->entries.empty());
  // `current` of a catalog tool without a pointer is empty; Copilot's unreadable settings too.
  for (AppType app : {AppType::OpenCode, AppType::Hermes, AppType::Mcode, AppType::Copilot, AppType::WorkBuddy}) {
    EXPECT_EQ(ProviderService::current(state_, app).value(), "") << as_str(app);
  }
}

// ---------------- add ----------------

TEST_F(CatalogTest, CatalogAddWritesOnlyWhenAskedAndUndoesAFailedWrite) {
  Provider quiet = make_provider("h2", R"({"base_url":"https://h2.example"})");
  ASSERT_TRUE(ProviderService::add(state_, AppType::Hermes, quiet, false).value());
  EXPECT_EQ(row(AppType::Hermes, "h2")->meta->live_config_managed, false);
  EXPECT_FALSE(hermes_file_->entries.contains("h2"));

  ASSERT_TRUE(ProviderService::add(state_, AppType::Hermes, h1_, true).value());
  EXPECT_EQ(row(AppType::Hermes, "h1")->meta->live_config_managed, true);
  EXPECT_TRUE(hermes_file_->entries.contains("h1"));

  // A failed catalog write takes back the new row (and restores an older one).
  hermes_file_->fail_write = true;
  auto fresh = ProviderService::add(state_, AppType::Hermes, make_provider("h3", "{}"), true);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().to_string(), "catalog write failed");
  EXPECT_FALSE(row(AppType::Hermes, "h3").has_value());
  Provider changed = quiet;
  changed.name = "changed";
  ASSERT_FALSE(ProviderService::add(state_, AppType::Hermes, changed, true).has_value());
  EXPECT_EQ(row(AppType::Hermes, "h2")->name, "Provider h2");
}

TEST_F(CatalogTest, NativeKeyAdds) {
  // A key MiniMax Code's file already holds.
  mcode_file_->entries["taken"] = json::object{{"name", "T"}};
  auto taken = ProviderService::add(state_, AppType::Mcode, make_provider("taken", "{}"), true);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string(), "无效输入: mcode provider key 'taken' already exists");
  EXPECT_EQ(row_count(AppType::Mcode), 0u);

  // A failed file write restores the database: no row.
  mcode_file_->fail_write = true;
  auto failed = ProviderService::add(state_, AppType::Mcode, m1_, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "catalog write failed");
  EXPECT_FALSE(row(AppType::Mcode, "m1").has_value());

  mcode_file_->fail_write = false;
  ASSERT_TRUE(ProviderService::add(state_, AppType::Mcode, m1_, true).value());
  EXPECT_TRUE(mcode_file_->log.saw("add:m1"));
  EXPECT_EQ(row(AppType::Mcode, "m1")->meta->live_config_managed, true);
  auto again = ProviderService::add(state_, AppType::Mcode, m1_, true);
  EXPECT_EQ(again.error().to_string(), "无效输入: mcode provider key 'm1' already exists");

  // A Kimi sign-in is managed elsewhere.
  auto kimi = ProviderService::add(state_, AppType::Kimi,
                                   make_provider("k", R"({"provider":{"type":"kimi","oauth":{"key":"acct"}}})"), true);
  EXPECT_EQ(kimi.error().to_string(), "无效输入: Manage Kimi official accounts in the Authorization Center");
}

TEST_F(CatalogTest, FirstCodexProvider) {
  Provider c1 = make_provider("c1", R"({"auth":{}})");
  codex_->fail_plan = true;
  auto refused = ProviderService::add(state_, AppType::Codex, c1, true);
  EXPECT_EQ(refused.error().to_string(), "codex plan refused");
  EXPECT_FALSE(row(AppType::Codex, "c1").has_value());
  EXPECT_FALSE(codex_->log.saw("switch:c1"));

  codex_->fail_plan = false;
  codex_->fail_write = true;
  auto failed = ProviderService::add(state_, AppType::Codex, c1, true);
  EXPECT_EQ(failed.error().to_string(), "codex write failed");
  EXPECT_FALSE(row(AppType::Codex, "c1").has_value());

  codex_->fail_write = false;
  ASSERT_TRUE(ProviderService::add(state_, AppType::Codex, c1, true).value());
  EXPECT_EQ(ProviderService::current(state_, AppType::Codex).value(), "c1");

  // Beside a current provider: the row only, no plan, no write.
  codex_->log.calls.clear();
  ASSERT_TRUE(ProviderService::add(state_, AppType::Codex, make_provider("c2", R"({"auth":{}})"), true).value());
  EXPECT_TRUE(codex_->log.calls.empty());
  EXPECT_TRUE(row(AppType::Codex, "c2").has_value());
}

// ---------------- update ----------------

TEST_F(CatalogTest, CodexUpdateRestoresThePreviousRowWhenTheRewriteFails) {
  Provider c1 = make_provider("c1", R"({"auth":{"OPENAI_API_KEY":"old"}})");
  ASSERT_TRUE(ProviderService::add(state_, AppType::Codex, c1, true).value());
  ASSERT_TRUE(ProviderService::add(state_, AppType::Codex, make_provider("c2", R"({"auth":{}})"), true).value());

  // Not current: the row only, never the plan.
  codex_->log.calls.clear();
  ASSERT_TRUE(ProviderService::update(state_, AppType::Codex, std::nullopt, make_provider("c2", R"({"auth":{"x":1}})"))
                  .value());
  EXPECT_TRUE(codex_->log.calls.empty());

  codex_->fail_write = true;
  auto failed = ProviderService::update(state_, AppType::Codex, std::nullopt,
                                        make_provider("c1", R"({"auth":{"OPENAI_API_KEY":"new"}})"));
  EXPECT_EQ(failed.error().to_string(), "codex write failed");
  EXPECT_EQ(codex_->log.calls, (std::vector<std::string>{"plan:c1", "apply:c1"}));
  EXPECT_EQ(row(AppType::Codex, "c1")->settings_config, parse(R"({"auth":{"OPENAI_API_KEY":"old"}})"));
}

TEST_F(CatalogTest, CatalogUpdateRecomputesTheMarkAndMovesKeys) {
  // Not in the catalog: saved unmarked whatever the incoming mark says, and nothing written.
  save(AppType::Hermes, with_mark(h1_, false));
  ASSERT_TRUE(ProviderService::update(state_, AppType::Hermes, std::nullopt, with_mark(h1_, true)).value());
  EXPECT_EQ(row(AppType::Hermes, "h1")->meta->live_config_managed, false);
  EXPECT_TRUE(hermes_file_->log.calls.empty());

  // In the catalog: marked and rewritten.
  hermes_file_->entries["h1"] = json::object();
  ASSERT_TRUE(ProviderService::update(state_, AppType::Hermes, std::nullopt, h1_).value());
  EXPECT_EQ(row(AppType::Hermes, "h1")->meta->live_config_managed, true);
  EXPECT_EQ(hermes_file_->entries["h1"], h1_.settings_config);

  // A key change is refused while the entry is in the catalog, then allowed; the pointer moves.
  Provider moved = h1_;
  moved.id = "h9";
  auto refused = ProviderService::update(state_, AppType::Hermes, std::string("h1"), moved);
  EXPECT_EQ(refused.error().to_string(),
            "Provider key cannot be changed after the provider has been added to the app config");
  hermes_file_->entries.erase("h1");
  ASSERT_TRUE(settings::set_current_provider(AppType::Hermes, std::string("h1")).has_value());
  ASSERT_TRUE(ProviderService::update(state_, AppType::Hermes, std::string("h1"), moved).value());
  EXPECT_FALSE(row(AppType::Hermes, "h1").has_value());
  EXPECT_EQ(row(AppType::Hermes, "h9")->meta->live_config_managed, false);
  EXPECT_EQ(settings::get_current_provider(AppType::Hermes), "h9");
  EXPECT_TRUE(hermes_file_->entries.empty());

  auto gone = ProviderService::update(state_, AppType::Hermes, std::string("h1"), moved);
  EXPECT_EQ(gone.error().to_string(), "Original provider 'h1' does not exist in app 'hermes'");
}

TEST_F(CatalogTest, KimiSignInKeepsItsStoredSection) {
  const char* sign_in = R"({"provider":{"type":"kimi","oauth":{"key":"acct-1"}},"model":"k2"})";
  kimi_file_->entries["k"] = parse(sign_in);
  save(AppType::Kimi, with_mark(make_provider("k", sign_in), true));

  ASSERT_TRUE(ProviderService::update(state_, AppType::Kimi, std::nullopt,
                                      make_provider("k", R"({"provider":{"type":"openai"},"model":"k3"})"))
                  .value());
  EXPECT_EQ(kimi_file_->entries["k"], parse(R"({"provider":{"type":"kimi","oauth":{"key":"acct-1"}},"model":"k3"})"));

  Provider moved = make_provider("k2", sign_in);
  auto refused = ProviderService::update(state_, AppType::Kimi, std::string("k"), moved);
  EXPECT_EQ(refused.error().to_string(), "无效输入: Kimi official account keys cannot be changed");
  auto deleted = ProviderService::delete_provider(state_, AppType::Kimi, "k");
  EXPECT_EQ(deleted.error().to_string(), "无效输入: Manage Kimi official accounts in the Authorization Center");
}

// ---------------- delete ----------------

TEST_F(CatalogTest, DeleteCleansTheCatalogWhereTheEntryIsTheEngines) {
  save(AppType::Copilot, make_provider("gh", R"({"env":{}})", "official"));
  save(AppType::Copilot, make_provider("card", R"({"provider":{"type":"openai"}})"));
  copilot_file_->entries["card"] = json::object();
  ASSERT_TRUE(ProviderService::delete_provider(state_, AppType::Copilot, "gh").has_value());
  EXPECT_FALSE(copilot_file_->log.saw("remove:gh"));
  ASSERT_TRUE(ProviderService::delete_provider(state_, AppType::Copilot, "card").has_value());
  EXPECT_FALSE(copilot_file_->entries.contains("card"));
  EXPECT_EQ(row_count(AppType::Copilot), 0u);

  fs::create_directories(home_.path() / ".hermes");  // without it there is nothing to remove from
  save(AppType::Hermes, with_mark(h1_, true));
  hermes_file_->entries["h1"] = json::object();
  hermes_file_->fail_remove = true;
  EXPECT_FALSE(ProviderService::delete_provider(state_, AppType::Hermes, "h1").has_value());
  EXPECT_TRUE(row(AppType::Hermes, "h1").has_value());  // a failed removal keeps the row
  hermes_file_->fail_remove = false;
  ASSERT_TRUE(ProviderService::delete_provider(state_, AppType::Hermes, "h1").has_value());
  EXPECT_FALSE(hermes_file_->entries.contains("h1"));
  EXPECT_FALSE(row(AppType::Hermes, "h1").has_value());
}

// ---------------- list ----------------

// Counts provider-table writes through the database's change hook.
class WriteCounter {
 public:
  WriteCounter() {
    static const auto queue = [] {
      auto q = std::make_shared<database::auto_sync::ChangeQueue>(4096);
      database::webdav_auto_sync::STATE.set_sender(q);
      return q;
    }();
    queue_ = database::webdav_auto_sync::STATE.sender();
    drain();
  }
  // The provider-table writes since the last call.
  int drain() {
    int n = 0;
    while (auto table = queue_->try_receive()) n += (*table == "providers");
    return n;
  }

 private:
  database::auto_sync::ChangeSender queue_;
};

TEST_F(CatalogTest, NativeMergeImportsAndASecondListWritesNothing) {
  WriteCounter writes;
  save(AppType::Mcode, with_mark(make_provider("gone", R"({"name":"Gone"})"), true));
  save(AppType::Mcode, make_provider("m1", R"({"name":"Old"})"));
  mcode_file_->entries["m1"] = parse(R"({"name":"Named in file","baseUrl":"https://m.example"})");
  mcode_file_->entries["bare"] = parse(R"({"baseUrl":"https://b.example"})");
  writes.drain();

  auto listed = ProviderService::list(state_, AppType::Mcode);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& [id, p] : *listed) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "m1", "bare"}));
  EXPECT_EQ(listed->find("m1")->name, "Named in file");
  EXPECT_EQ(listed->find("bare")->name, "bare");
  EXPECT_EQ(row(AppType::Mcode, "gone")->meta->live_config_managed, false);
  EXPECT_EQ(row(AppType::Mcode, "bare")->meta->live_config_managed, true);
  EXPECT_EQ(row(AppType::Mcode, "m1")->settings_config, mcode_file_->entries["m1"]);
  EXPECT_GT(writes.drain(), 0);

  auto again = ProviderService::list(state_, AppType::Mcode);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(writes.drain(), 0);

  // A catalog that cannot be read fails the list.
  mcode_file_->fail_read = true;
  EXPECT_EQ(ProviderService::list(state_, AppType::Mcode).error().to_string(), "catalog unreadable");
}

TEST_F(CatalogTest, KimiMergeNamesSignInsByNickname) {
  WriteCounter writes;
  kimi_file_->entries["acct"] = parse(R"({"provider":{"type":"kimi","oauth":{"key":"acct"}}})");
  kimi_accounts_->nicknames = {{"acct", "Ada"}};
  auto listed = ProviderService::list(state_, AppType::Kimi);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->find("acct")->name, "Kimi Ada");
  writes.drain();
  ASSERT_TRUE(ProviderService::list(state_, AppType::Kimi).has_value());
  EXPECT_EQ(writes.drain(), 0);
}

TEST_F(CatalogTest, CopilotMerge) {
  WriteCounter writes;
  save(AppType::Copilot, make_provider("gh", R"({"env":{}})", "official"));
  save(AppType::Copilot, with_mark(make_provider("removed", R"({"provider":{"type":"openai"},"models":[]})"), true));
  save(AppType::Copilot, make_provider("card", R"({"provider":{"type":"old"}})"));
  copilot_file_->entries["card"] = parse(R"({"provider":{"type":"openai","baseUrl":"https://c.example"},"models":["a"]})");
  copilot_file_->entries["new"] = parse(R"({"provider":{"type":"openai"}})");
  copilot_file_->entries["gh"] = parse(R"({"provider":{"type":"never"}})");
  writes.drain();

  auto listed = ProviderService::list(state_, AppType::Copilot);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& [id, p] : *listed) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"card", "gh", "removed", "new"}));
  EXPECT_EQ(row(AppType::Copilot, "gh")->settings_config, parse(R"({"env":{}})"));
  EXPECT_EQ(row(AppType::Copilot, "gh")->meta->live_config_managed, false);
  EXPECT_EQ(row(AppType::Copilot, "removed")->meta->live_config_managed, false);
  EXPECT_EQ(row(AppType::Copilot, "removed")->settings_config, parse(R"({"provider":{"type":"openai"},"models":[]})"));
  EXPECT_EQ(row(AppType::Copilot, "card")->settings_config,
            parse(R"({"provider":{"type":"openai","baseUrl":"https://c.example"},"models":["a"]})"));
  EXPECT_EQ(row(AppType::Copilot, "new")->name, "new");
  EXPECT_EQ(row(AppType::Copilot, "new")->meta->live_config_managed, true);
  EXPECT_GT(writes.drain(), 0);

  ASSERT_TRUE(ProviderService::list(state_, AppType::Copilot).has_value());
  EXPECT_EQ(writes.drain(), 0);

  // An unreadable catalog is logged and the rows are returned as stored.
  copilot_file_->fail_read = true;
  auto unreadable = ProviderService::list(state_, AppType::Copilot);
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(unreadable->size(), 4u);
}

}  // namespace
}  // namespace vevodaz::services::provider
