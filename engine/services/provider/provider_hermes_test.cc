// Hermes through the provider service, with the real module in a temporary home: an add, a switch
// and a delete change the "custom_providers" catalog (and on a switch the "model" defaults) of the
// user's "config.yaml", every other section byte for byte, together with the database row.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

constexpr AppType kHermes = AppType::Hermes;

constexpr std::string_view kUsersHead =
    "# my hermes\n"
    "model:\n"
    "  default: claude-sonnet-4\n"
    "  provider: anthropic\n"
    "terminal:\n"
    "  backend: local   # keep\n";
constexpr std::string_view kUsersTail = "display:\n  skin: 'default'\n";

const char* kFirst = R"({"name":"First","base_url":"https://one.example/v1","api_key":"sk-1",
  "api_mode":"chat_completions","models":[{"id":"one-large","name":"one-large"}]})";
const char* kSecond = R"({"baseUrl":"https://two.example/v1","apiKey":"sk-2","models":[{"id":"two-mini"}]})";

class HermesServiceTest : public ServiceTest {
 protected:
  fs::path config() const { return home_.path() / ".hermes" / "config.yaml"; }
  std::string text() const { return read_file(config()).value_or("<missing>"); }
  std::string users_file() const { return std::string(kUsersHead) + std::string(kUsersTail); }
  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    return ProviderService::add(state_, kHermes, make_provider(std::move(id), settings), switch_now);
  }
  std::optional<bool> mark(std::string_view id) {
    auto p = row(kHermes, id);
    EXPECT_TRUE(p.has_value()) << id;
    return p && p->meta ? p->meta->live_config_managed : std::nullopt;
  }
};

const std::string kFirstEntry =
    "  - name: h1\n"
    "    base_url: https://one.example/v1\n"
    "    api_key: sk-1\n"
    "    api_mode: chat_completions\n"
    "    models:\n"
    "      one-large:\n"
    "        name: one-large\n"
    "    model: one-large\n";
const std::string kSecondEntry =
    "  - models:\n"
    "      two-mini: {}\n"
    "    base_url: https://two.example/v1\n"
    "    api_key: sk-2\n"
    "    name: h2\n"
    "    model: two-mini\n";

TEST_F(HermesServiceTest, AddSwitchAndDeleteEditTheCatalogAndKeepTheRest) {
  home_.write(".hermes/config.yaml", users_file());

  // An add that switches writes the entry beside the user's sections, and marks the row.
  auto added = add("h1", kFirst, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(text(), users_file() + "custom_providers:\n" + kFirstEntry);
  EXPECT_EQ(mark("h1"), true);

  // An add without switching only saves the row.
  const std::string before = text();
  ASSERT_TRUE(add("h2", kSecond, /*switch_now=*/false).has_value());
  EXPECT_EQ(text(), before);
  EXPECT_EQ(mark("h2"), false);

  // A switch adds the entry and points the model defaults at it; the other sections stay.
  auto switched = ProviderService::switch_provider(state_, kHermes, "h2");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_TRUE(switched->warnings.empty());
  EXPECT_EQ(text(), "# my hermes\n"
                    "model:\n"
                    "  default: two-mini\n"
                    "  provider: h2\n"
                    "terminal:\n"
                    "  backend: local   # keep\n" +
                        std::string(kUsersTail) + "custom_providers:\n" + kFirstEntry + kSecondEntry);
  EXPECT_EQ(mark("h2"), true);

  // Deleting the other provider takes its entry and row out.
  auto deleted = ProviderService::delete_provider(state_, kHermes, "h1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(text().find("name: h1"), std::string::npos) << text();
  EXPECT_NE(text().find("custom_providers:\n" + kSecondEntry), std::string::npos) << text();
  EXPECT_TRUE(text().starts_with("# my hermes\nmodel:\n  default: two-mini\n  provider: h2\nterminal:\n"));
  EXPECT_FALSE(row(kHermes, "h1").has_value());

  auto listed = ProviderService::list(state_, kHermes);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_NE(listed->find("h2"), nullptr);
  EXPECT_EQ(listed->find("h1"), nullptr);
}

TEST_F(HermesServiceTest, HermesOwnProviderIsRefusedAndTheFileStays) {
  const std::string own = users_file() + "providers:\n  h1:\n    base_url: https://theirs\n";
  home_.write(".hermes/config.yaml", own);
  save(kHermes, make_provider("h1", kFirst));
  auto switched = ProviderService::switch_provider(state_, kHermes, "h1");
  ASSERT_FALSE(switched.has_value());
  EXPECT_NE(switched.error().to_string().find(
                "Provider 'h1' is managed by Hermes' 'providers:' dict — edit via Hermes Web UI"),
            std::string::npos)
      << switched.error().to_string();
  EXPECT_EQ(text(), own);
  EXPECT_FALSE(fs::exists(config::get_app_config_dir() / "backups" / "hermes"));
}

TEST_F(HermesServiceTest, UnreadableModelDefaultsAreAWarningOfTheSwitch) {
  home_.write(".hermes/config.yaml", "model: gpt-x\n");
  save(kHermes, make_provider("h1", kFirst));
  auto switched = ProviderService::switch_provider(state_, kHermes, "h1");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(switched->warnings, (std::vector<std::string>{"hermes_model_defaults_failed:h1"}));
  EXPECT_EQ(text(), "model: gpt-x\ncustom_providers:\n" + kFirstEntry);
}

}  // namespace
}  // namespace vevodaz::services::provider::test
