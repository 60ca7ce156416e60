// Codex's module through the provider service in a temporary home: the start-up import of the
// user's own Codex, add, update, switch, the live dispatch and the live read reach Codex's files;
// registration puts the module into the standard table; the proxy-form check reads Codex's files.
#include "engine/services/provider/codex/module.h"

#include <filesystem>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/provider/live.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/services/proxy/placeholder.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::make_provider;
using test::parse;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr std::string_view kUsersConfig =
    "# mine\n"
    "model = \"gpt-5.5\"\n"
    "approval_policy = \"never\"  # ask less\n"
    "\n"
    "[tui]\n"
    "notifications = true\n";

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

json::value chatgpt_login() {
  return json::object{{"auth_mode", "chatgpt"},
                      {"tokens", json::object{{"id_token", codex_config::test_support::id_token_for("u-1")},
                                              {"access_token", "at-1"},
                                              {"refresh_token", "rt-1"},
                                              {"account_id", "acct-1"}}}};
}

Provider third_party(std::string id, std::string_view key, std::string_view base) {
  Provider p = make_provider(std::move(id), "{}");
  p.settings_config = json::object{
      {"auth", json::object{{"OPENAI_API_KEY", key}}},
      {"config", "model_provider = \"acme\"\nmodel = \"glm-4.6\"\n[model_providers.acme]\nname = \"Acme\"\n"
                 "base_url = \"" + std::string(base) + "\"\nwire_api = \"responses\"\n"},
      {"modelCatalog", parse(R"({"models":[{"model":"glm-4.6","displayName":"GLM via Acme"}]})")}};
  return p;
}

class CodexModuleTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    modules_.codex = std::make_shared<const codex_module::CodexConfigModule>();
    install();
  }
  fs::path config_toml() const { return codex_config::get_codex_config_dir() / "config.toml"; }
  std::string config_text() const { return read_file(config_toml()).value_or(""); }
  json::value auth() const { return parse(read_file(codex_config::get_codex_auth_path()).value_or("null")); }
};

// The user's Codex is imported at start-up, a third party is added and updated over it, and the
// switch back returns the login the third party moved aside.
TEST_F(CodexModuleTest, ImportAddUpdateAndSwitchBackReachCodexsFiles) {
  home_.write(".codex/config.toml", kUsersConfig);
  home_.write(".codex/auth.json", compact(chatgpt_login()));

  ASSERT_TRUE(ProviderService::import_default_config(state_, AppType::Codex).value());
  const auto imported = row(AppType::Codex, "default");
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->category, std::optional<std::string>("official"));
  EXPECT_EQ(imported->settings_config.at("auth"), chatgpt_login());
  EXPECT_EQ(imported->settings_config.at("config"), json::value(kUsersConfig));

  // With a current provider, add stores the row and the switch writes the files.
  ASSERT_TRUE(ProviderService::add(state_, AppType::Codex, third_party("acme", "sk-acme-1", "https://api.acme.test/v1"),
                                   true)
                  .value());
  EXPECT_EQ(config_text(), kUsersConfig);
  ASSERT_TRUE(ProviderService::switch_provider(state_, AppType::Codex, "acme").has_value());
  EXPECT_EQ(ProviderService::current(state_, AppType::Codex).value(), "acme");
  std::string text = config_text();
  EXPECT_TRUE(text.starts_with("# mine\nmodel = \"glm-4.6\"\napproval_policy = \"never\"  # ask less\n")) << text;
  EXPECT_NE(text.find("\n[tui]\nnotifications = true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("base_url = \"https://api.acme.test/v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("experimental_bearer_token = \"sk-acme-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("model_catalog_json = "), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(codex_config::get_codex_auth_path()));
  EXPECT_EQ(file_mode(config_toml()), 0600u);
  const json::value catalog = parse(read_file(codex_config::get_codex_model_catalog_path()).value_or("null"));
  EXPECT_EQ(catalog.at("models").at(0).at("display_name"), "GLM via Acme");

  // The live read gives the files back with our catalog read back as the provider wrote it.
  const json::value live = ProviderService::read_live_settings(state_, AppType::Codex).value();
  EXPECT_EQ(live.at("modelCatalog"),
            parse(R"({"models":[{"model":"glm-4.6","displayName":"GLM via Acme","supportsParallelToolCalls":true}]})"))
      << compact(live);

  // An update of the current provider rewrites its files in place.
  ASSERT_TRUE(ProviderService::update(state_, AppType::Codex, std::nullopt,
                                      third_party("acme", "sk-acme-2", "https://v2.acme.test/v1"))
                  .value());
  text = config_text();
  EXPECT_NE(text.find("base_url = \"https://v2.acme.test/v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("experimental_bearer_token = \"sk-acme-2\""), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-acme-1"), std::string::npos) << text;

  // The live dispatch writes the provider the database holds over what the file holds now.
  home_.write(".codex/config.toml", kUsersConfig);
  ASSERT_TRUE(live::write_live_for_state(state_, AppType::Codex, *row(AppType::Codex, "acme")).has_value());
  text = config_text();
  EXPECT_NE(text.find("experimental_bearer_token = \"sk-acme-2\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n[tui]\nnotifications = true\n"), std::string::npos) << text;

  // Back to the user's own: their login and their model return, ours leaves.
  ASSERT_TRUE(ProviderService::switch_provider(state_, AppType::Codex, "default").has_value());
  EXPECT_EQ(auth(), chatgpt_login());
  EXPECT_EQ(file_mode(codex_config::get_codex_auth_path()), 0600u);
  text = config_text();
  EXPECT_TRUE(text.starts_with("# mine\nmodel = \"gpt-5.5\"\napproval_policy = \"never\"  # ask less\n")) << text;
  for (std::string_view gone : {"model_provider =", "sk-acme", "model_catalog_json"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n---\n" << text;
  }
}

// A provider Codex's writer refuses is never stored, and nothing is written.
TEST_F(CodexModuleTest, ARefusedProviderIsNotStoredAndWritesNothing) {
  constexpr std::string_view kGood =
      "model_provider = \"acme\"\n[model_providers.acme]\nname = \"Acme\"\nbase_url = \"https://a.test/v1\"\n";
  struct Case {
    std::string_view name;
    std::string_view live;    // config.toml before; empty: no file
    std::string_view config;  // the provider's
    std::string_view error;   // a part of the refusal's text
  };
  const Case cases[] = {
      {"not TOML", "", "model = \n", "config.toml"},
      {"no table for the selected provider", "", "model_provider = \"acme\"\n", "[model_providers.acme]"},
      {"the user's model_providers is not a table", "model_providers = 3\n", kGood, "model_providers 不是表"},
  };
  for (const Case& c : cases) {
    fs::remove_all(codex_config::get_codex_config_dir());
    if (!c.live.empty()) home_.write(".codex/config.toml", c.live);
    Provider p = make_provider("bad", "{}");
    p.settings_config = json::object{{"auth", json::object{{"OPENAI_API_KEY", "sk"}}}, {"config", c.config}};
    auto added = ProviderService::add(state_, AppType::Codex, p, true);
    ASSERT_FALSE(added.has_value()) << c.name;
    EXPECT_NE(added.error().to_string().find(c.error), std::string::npos) << c.name << ": " << added.error().to_string();
    EXPECT_FALSE(row(AppType::Codex, "bad").has_value()) << c.name;
    if (c.live.empty()) {
      EXPECT_FALSE(fs::exists(codex_config::get_codex_config_dir())) << c.name;
    } else {
      EXPECT_EQ(config_text(), c.live) << c.name;
    }
  }
}

// The standard table answers with the module once it is registered, and with the absent stand-in
// again once it is taken away.
TEST(CodexModuleRegistration, TheStandardTableForwardsToTheRegisteredModule) {
  const tools::Modules standard = tools::Modules::standard();
  auto missing = standard.codex->validate_config_toml("model = \"x\"\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key(), "tool.module_missing");

  tools::register_codex_module(std::make_shared<const codex_module::CodexConfigModule>());
  EXPECT_TRUE(standard.codex->validate_config_toml("model = \"x\"\n").has_value());
  auto bad = standard.codex->validate_config_toml("model = \n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("config.toml"), std::string::npos) << bad.error().to_string();
  EXPECT_TRUE(standard.codex->codex_auth_has_login_material(chatgpt_login()));
  EXPECT_EQ(standard.codex->extract_codex_api_key(parse(R"({"OPENAI_API_KEY":" sk-1 "})"), std::nullopt),
            std::optional<std::string>("sk-1"));

  tools::register_codex_module(nullptr);
  EXPECT_FALSE(standard.codex->codex_auth_has_login_material(chatgpt_login()));
}

// Whether Codex's live files are in proxy form, with the readers the module brings.
TEST_F(CodexModuleTest, TheProxyFormCheckReadsCodexsFiles) {
  struct Case {
    std::string_view name;
    std::string_view config;
    std::string_view auth;
    bool proxied;
  };
  const Case cases[] = {
      {"the user's own", kUsersConfig, R"({"auth_mode":"chatgpt","tokens":{"access_token":"a"}})", false},
      {"placeholder key in auth.json", "model = \"m\"\n", R"({"OPENAI_API_KEY":"PROXY_MANAGED"})", true},
      {"placeholder bearer token of the active table",
       "model_provider = \"custom\"\n[model_providers.custom]\nname = \"custom\"\nbase_url = "
       "\"http://127.0.0.1:15721/v1\"\nexperimental_bearer_token = \"PROXY_MANAGED\"\n",
       "{}", true},
      {"official login sent to the proxy", "openai_base_url = \"http://127.0.0.1:15721/v1\"\n", "{}", true},
      {"official login sent elsewhere", "openai_base_url = \"https://gateway.example/v1\"\n", "{}", false},
  };
  for (const Case& c : cases) {
    home_.write(".codex/config.toml", c.config);
    home_.write(".codex/auth.json", c.auth);
    EXPECT_EQ(proxy::live_has_proxy_placeholder(AppType::Codex, db_.get()), c.proxied) << c.name;
  }
}

}  // namespace
}  // namespace vevodaz::services::provider
