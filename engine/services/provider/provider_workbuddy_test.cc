// WorkBuddy through the provider service, with the real module in a temporary home: adding,
// switching and deleting change "models.json" and the row together, and a row that cannot be
// saved takes the cards it wrote out again.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/workbuddy_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kWb = AppType::WorkBuddy;

class WorkBuddyServiceTest : public ServiceTest {
 protected:
  fs::path file() const { return home_.path() / ".workbuddy" / "models.json"; }
  std::string content() const {
    auto text = read_file(file());
    if (!text) return "<none>";
    auto v = formats::json::parse(*text);
    return v ? formats::json::write_compact(*v).value_or("?") : "<bad>";
  }
};

TEST_F(WorkBuddyServiceTest, AddSwitchAndDeleteChangeModelsFileAndRowTogether) {
  home_.write(".workbuddy/models.json", R"({"models":[{"id":"mine"}],"availableModels":["mine"]})");
  auto added = ProviderService::add(
      state_, kWb, make_provider("p1", R"({"url":"https://a.example/v1","apiKey":"k1","models":[{"id":"m1"}]})"), true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(content(),
            R"({"models":[{"id":"mine"},{"id":"m1","url":"https://a.example/v1","apiKey":"k1","vantrelProviderId":"p1"}],)"
            R"("availableModels":["mine","m1"]})");
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_TRUE(row(kWb, "p1").has_value());

  // Added without switching: only the row; switching writes its cards beside the first provider's.
  ASSERT_TRUE(ProviderService::add(state_, kWb,
                                   make_provider("p2", R"({"url":"https://b.example","models":[{"id":"m2"}]})"), false)
                  .has_value());
  EXPECT_FALSE(content().contains("p2"));
  auto switched = ProviderService::switch_provider(state_, kWb, "p2");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_TRUE(content().contains(R"({"id":"m2","url":"https://b.example","vantrelProviderId":"p2"})")) << content();

  // An official sign-in card is never switched into the file.
  ASSERT_TRUE(ProviderService::add(state_, kWb, make_provider("wb-official", "{}", "official"), false).has_value());
  auto refused = ProviderService::switch_provider(state_, kWb, "wb-official");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().key(), "workbuddy.switch.official");

  // Deleting takes the provider's cards and ids out and deletes the row.
  ASSERT_TRUE(ProviderService::delete_provider(state_, kWb, "p1").has_value());
  EXPECT_EQ(content(),
            R"({"models":[{"id":"mine"},{"id":"m2","url":"https://b.example","vantrelProviderId":"p2"}],)"
            R"("availableModels":["mine","m2"]})");
  EXPECT_FALSE(row(kWb, "p1").has_value());
}

TEST_F(WorkBuddyServiceTest, RowThatCannotBeSavedTakesItsCardsOutAgain) {
  home_.write(".workbuddy/models.json", R"({"models":[{"id":"mine"}]})");
  fail_provider_saves();
  auto added = ProviderService::add(
      state_, kWb, make_provider("p1", R"({"url":"https://a.example","models":[{"id":"m1"}]})"), true);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(content(), R"({"models":[{"id":"mine"}]})");
  EXPECT_FALSE(row(kWb, "p1").has_value());
}

}  // namespace
}  // namespace vevodaz::services::provider::test
