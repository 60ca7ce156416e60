// Pi through the provider service, with the real catalog module in a temporary home: the catalog
// entry and the database row change together, and a failed database step puts the catalog back
// only while it still holds what the operation wrote.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/provider/pi.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/pi_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
namespace fj = formats::json;
using ::vevodaz::testing::read_file;

constexpr AppType kPi = AppType::Pi;

class PiServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    modules_.pi = std::make_shared<pi::PiCatalogModule>();
    install();
  }
  void TearDown() override { pi_config::set_before_write_hook_for_tests(nullptr); }

  fs::path file() const { return home_.path() / ".pi" / "agent" / "models.json"; }
  void put(std::string_view text) const { home_.write(".pi/agent/models.json", text); }
  // The catalog's providers as compact JSON.
  std::string catalog() {
    auto p = pi_config::read_pi_native_providers();
    return p ? fj::write_compact(*p).value_or("?") : "error: " + p.error().to_string();
  }
  std::string settings_of(std::string_view id) {
    auto p = row(kPi, id);
    return p ? fj::write_compact(p->settings_config).value_or("?") : "<no row>";
  }
  // Every later delete of a provider row fails.
  void fail_provider_deletes() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->execute_batch(
        "CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON providers BEGIN SELECT RAISE(ABORT, 'injected delete "
        "failure'); END;");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

TEST_F(PiServiceTest, AddSwitchAndDeleteChangeCatalogAndRowTogether) {
  put("// mine\n{providers: {user: {baseUrl: 'https://u'}}}");
  Provider p = make_provider("relay", R"({"baseUrl":"https://relay/v1","apiKey":"k","name":"old"})");
  p.name = "New";
  auto added = ProviderService::add(state_, kPi, p, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(catalog(), R"({"user":{"baseUrl":"https://u"},"relay":{"baseUrl":"https://relay/v1","apiKey":"k","name":"New"}})");
  EXPECT_EQ(settings_of("relay"), R"({"baseUrl":"https://relay/v1","apiKey":"k","name":"New"})");
  EXPECT_EQ(row(kPi, "relay")->name, "New");

  // An add without switching records the row only; a key the catalog holds is refused.
  ASSERT_TRUE(ProviderService::add(state_, kPi, make_provider("later", R"({"baseUrl":"https://l"})"), false).has_value());
  EXPECT_FALSE(catalog().contains("later"));
  EXPECT_EQ(ProviderService::add(state_, kPi, make_provider("user", R"({"baseUrl":"https://x"})"), false)
                .error()
                .to_string(),
            "无效输入: Pi provider key 'user' already exists in models.json");
  EXPECT_EQ(ProviderService::add(state_, kPi, make_provider("relay", R"({"baseUrl":"https://x"})"), true)
                .error()
                .to_string(),
            "无效输入: Pi provider 'relay' already exists");

  // Switching to the row-only provider writes it into the catalog.
  auto switched = ProviderService::switch_provider(state_, kPi, "later");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_TRUE(catalog().contains(R"("later":{"baseUrl":"https://l"})"));

  // Deleting removes entry and row.
  ASSERT_TRUE(ProviderService::delete_provider(state_, kPi, "relay").has_value());
  EXPECT_EQ(catalog(), R"({"user":{"baseUrl":"https://u"},"later":{"baseUrl":"https://l"}})");
  EXPECT_FALSE(row(kPi, "relay").has_value());
  // An id without a row leaves the catalog alone.
  ASSERT_TRUE(ProviderService::delete_provider(state_, kPi, "user").has_value());
  EXPECT_TRUE(catalog().contains("\"user\""));
}

TEST_F(PiServiceTest, ListingImportsTheCatalog) {
  put(R"({"providers":{"acme":{"name":"   ","baseUrl":"https://a"},"named":{"name":" Named ","baseUrl":"https://n"}}})");
  save(kPi, make_provider("gone", R"({"baseUrl":"https://g"})"));
  auto listed = ProviderService::list(state_, kPi);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_NE(listed->find("acme"), nullptr);
  EXPECT_EQ(listed->find("acme")->name, "acme");
  EXPECT_EQ(listed->find("acme")->category, "custom");
  EXPECT_EQ(listed->find("acme")->icon, "pi");
  EXPECT_EQ(listed->find("named")->name, " Named ");
  EXPECT_NE(listed->find("gone"), nullptr);  // a row whose key left the catalog stays

  auto entries = pi_config::read_pi_native_providers().value();
  EXPECT_EQ(pi::sync_native_locked(state_, entries).value(), 0u);  // nothing changed: nothing saved
  put(R"({"providers":{"acme":{"name":"Acme 2","baseUrl":"https://a2"}}})");
  ASSERT_TRUE(ProviderService::list(state_, kPi).has_value());
  EXPECT_EQ(row(kPi, "acme")->name, "Acme 2");
  EXPECT_EQ(settings_of("acme"), R"({"name":"Acme 2","baseUrl":"https://a2"})");

  // An unreadable catalog only costs the import: the saved rows are shown.
  put("{");
  auto shown = ProviderService::list(state_, kPi);
  ASSERT_TRUE(shown.has_value());
  EXPECT_NE(shown->find("acme"), nullptr);
}

TEST_F(PiServiceTest, FailedRowSaveUndoesOnlyWhatTheCatalogStillHoldsOfOurs) {
  put(R"({"providers":{"same":{"baseUrl":"https://s"}}})");
  fail_provider_saves();

  // The entry we wrote is taken out again.
  auto added = ProviderService::add(state_, kPi, make_provider("fresh", R"({"baseUrl":"https://f"})"), true);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().to_string().contains("injected save failure")) << added.error().to_string();
  EXPECT_EQ(catalog(), R"({"same":{"baseUrl":"https://s"}})");

  // An identical entry that was there before is not ours to remove.
  ASSERT_FALSE(ProviderService::add(state_, kPi, make_provider("same", R"({"baseUrl":"https://s"})"), true).has_value());
  EXPECT_EQ(catalog(), R"({"same":{"baseUrl":"https://s"}})");

  // Pi (or the user) changes the file after our write: the undo refuses, their content stays.
  int writes = 0;
  pi_config::set_before_write_hook_for_tests([&](const fs::path&) {
    if (++writes == 2) put(R"({"providers":{"same":{"baseUrl":"https://s"},"fresh":{"baseUrl":"https://theirs"}}})");
  });
  added = ProviderService::add(state_, kPi, make_provider("fresh", R"({"baseUrl":"https://f"})"), true);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().to_string(),
            fmt::format("配置错误: failed to save Pi provider: {}; native rollback failed: 并发冲突: Pi models.json changed "
                        "outside Vevodaz: {}",
                        "数据库错误: injected save failure", file().string()))
      << added.error().to_string();
  EXPECT_EQ(catalog(), R"({"same":{"baseUrl":"https://s"},"fresh":{"baseUrl":"https://theirs"}})");
}

TEST_F(PiServiceTest, UpdateAndDeleteRestoreTheCatalogWhenTheRowStepFails) {
  put(R"({"providers":{"a":{"baseUrl":"https://a"},"b":{"baseUrl":"https://b"}}})");
  ASSERT_TRUE(ProviderService::list(state_, kPi).has_value());

  // A rename is refused before anything is read.
  EXPECT_EQ(ProviderService::update(state_, kPi, std::string("other"), make_provider("a", "{}")).error().to_string(),
            "无效输入: Pi provider keys cannot be renamed");
  EXPECT_EQ(ProviderService::update(state_, kPi, std::nullopt, make_provider("zz", "{}")).error().to_string(),
            "无效输入: Pi provider 'zz' not found");

  // Options the Pi catalog cannot use are dropped from the saved row.
  Provider a = make_provider("a", R"({"baseUrl":"https://a2"})");
  a.meta.emplace();
  a.meta->cost_multiplier = "2";
  a.meta->api_format = "openai_chat";
  a.meta->partner_promotion_key = "promo";
  a.meta->is_partner = true;
  a.in_failover_queue = true;
  ASSERT_TRUE(ProviderService::update(state_, kPi, std::nullopt, a).has_value());
  EXPECT_EQ(catalog(), R"({"a":{"baseUrl":"https://a2"},"b":{"baseUrl":"https://b"}})");
  auto saved = row(kPi, "a");
  ASSERT_TRUE(saved && saved->meta);
  EXPECT_EQ(saved->meta->to_json_text(), R"({"isPartner":true,"partnerPromotionKey":"promo"})");
  EXPECT_FALSE(saved->in_failover_queue);

  // A failed save puts the previous entry back in its place.
  fail_provider_saves();
  ASSERT_FALSE(ProviderService::update(state_, kPi, std::nullopt, make_provider("a", R"({"baseUrl":"https://a3"})"))
                   .has_value());
  EXPECT_EQ(catalog(), R"({"a":{"baseUrl":"https://a2"},"b":{"baseUrl":"https://b"}})");

  // A failed delete puts the removed entry back (appended).
  fail_provider_deletes();
  ASSERT_FALSE(ProviderService::delete_provider(state_, kPi, "a").has_value());
  EXPECT_EQ(catalog(), R"({"b":{"baseUrl":"https://b"},"a":{"baseUrl":"https://a2"}})");
  EXPECT_TRUE(row(kPi, "a").has_value());
}

TEST_F(PiServiceTest, EnablingPrefersTheCatalogAndUpdateNeverAddsAnEntry) {
  save(kPi, make_provider("a", R"({"baseUrl":"https://row"})"));
  put(R"({"providers":{"a":{"baseUrl":"https://file","name":"From file"}}})");
  const auto before = read_file(file());
  ASSERT_TRUE(ProviderService::switch_provider(state_, kPi, "a").has_value());
  EXPECT_EQ(settings_of("a"), R"({"baseUrl":"https://file","name":"From file"})");
  EXPECT_EQ(row(kPi, "a")->name, "From file");
  EXPECT_EQ(read_file(file()), before);

  // The entry removed by hand: an update saves the row and leaves the catalog without it.
  put(R"({"providers":{}})");
  ASSERT_TRUE(ProviderService::update(state_, kPi, std::nullopt, make_provider("a", R"({"baseUrl":"https://new"})"))
                  .has_value());
  EXPECT_EQ(catalog(), "{}");
  EXPECT_EQ(settings_of("a"), R"({"baseUrl":"https://new"})");
  EXPECT_EQ(pi::enable(state_, "zz").error().to_string(), "无效输入: Pi provider 'zz' not found");
}

TEST(PiMetadataTest, StripKeepsOnlyUsageScriptAndPartnerOptions) {
  Provider bare;
  bare.in_failover_queue = true;
  pi::strip_unsupported_pi_metadata(bare);
  EXPECT_FALSE(bare.meta.has_value());
  EXPECT_FALSE(bare.in_failover_queue);

  auto meta = ProviderMeta::from_json_text(
      R"({"custom_endpoints":{"https://e":{"url":"https://e","addedAt":1}},"usage_script":{"enabled":true,"language":"javascript","code":"x"},)"
      R"("billingMultiplier":"2","apiFormat":"openai_chat","isPartner":false,"partnerPromotionKey":"p","stackModels":[]})");
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  Provider p;
  p.meta = *meta;
  pi::strip_unsupported_pi_metadata(p);
  ProviderMeta expected;
  expected.usage_script = meta->usage_script;
  expected.is_partner = false;
  expected.partner_promotion_key = "p";
  EXPECT_EQ(p.meta, expected);
}

}  // namespace
}  // namespace vevodaz::services::provider::test
