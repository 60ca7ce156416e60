// Codex connected from the page: a plan imported over the user's own Codex (their config.toml with
// keys and comments, their ChatGPT login), its status, and the disconnect that hands both back.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/provider_service.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using services::provider::ProviderService;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

using bridge_test::compact;
using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::expect_no_row_of_ours;
using bridge_test::json;
using bridge_test::json_file;
using bridge_test::succeeded;

// The user's own Codex: comments, their model keys and a trusted project.
constexpr std::string_view kUsersConfig =
    "# my codex setup\n"
    "model = \"gpt-5.5\"\n"
    "model_reasoning_effort = \"high\"\n"
    "approval_policy = \"on-request\"  # ask first\n"
    "\n"
    "[projects.\"/home/me/work\"]\n"
    "trust_level = \"trusted\"  # my repo\n";

// The same file once the user's own provider is current again: their keys and comments as they
// were, the model keys of their provider written back in its order, and the table "custom" left
// as the proxy's route, so that sessions recorded under "custom" still resume.
constexpr std::string_view kUsersConfigBack =
    "# my codex setup\n"
    "model = \"gpt-5.5\"\n"
    "approval_policy = \"on-request\"  # ask first\n"
    "model_reasoning_effort = \"high\"\n"
    "\n"
    "[projects.\"/home/me/work\"]\n"
    "trust_level = \"trusted\"  # my repo\n"
    "\n"
    "[model_providers.custom]\n"
    "name = \"custom\"\n"
    "base_url = \"http://127.0.0.1:15721/v1\"\n"
    "wire_api = \"responses\"\n"
    "experimental_bearer_token = \"PROXY_MANAGED\"\n";

// The user's ChatGPT login as Codex keeps it.
std::string users_login() {
  boost::json::object tokens{{"id_token", codex_config::test_support::id_token_for("user-7731")},
                             {"access_token", "chatgpt-access-7731"},
                             {"refresh_token", "chatgpt-refresh-7731"},
                             {"account_id", "acct-7731"}};
  boost::json::object auth{{"auth_mode", "chatgpt"},
                           {"OPENAI_API_KEY", nullptr},
                           {"tokens", tokens},
                           {"last_refresh", "2026-11-30T08:00:00.000000000Z"}};
  return *formats::json::write_pretty(auth);
}

class CodexBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path config_toml() const { return codex_config::get_codex_config_dir() / "config.toml"; }
  fs::path auth_json() const { return codex_config::get_codex_auth_path(); }
  fs::path catalog() const { return codex_config::get_codex_model_catalog_path(); }
};

TEST_F(CodexBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  const std::string login = users_login();
  home_.write(".codex/config.toml", kUsersConfig);
  home_.write(".codex/auth.json", login);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();
  // The user's own Codex became the "default" provider at the first opening.
  for (const auto& n : opened_.not_imported) EXPECT_NE(n.tool, Tool::Codex) << n.error.to_string();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"codex","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-codex-5521","models":["gpt-5.5","glm-4.6"],
      "model":"glm-4.6","note":"codex plan"})"))));

  // config.toml: the user's other lines stay; Codex now goes to our endpoint as "custom", with our
  // key, and reads our model catalog.
  const std::string text = read_file(config_toml()).value_or("");
  for (std::string_view kept : {"# my codex setup\n", "approval_policy = \"on-request\"  # ask first\n",
                                "[projects.\"/home/me/work\"]\ntrust_level = \"trusted\"  # my repo\n"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n---\n" << text;
  }
  EXPECT_TRUE(text.starts_with("# my codex setup\nmodel = \"glm-4.6\"\n")) << text;
  EXPECT_NE(text.find("\nmodel_provider = \"custom\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[model_providers.custom]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbase_url = \"https://api.vantrel.example/v1\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nexperimental_bearer_token = \"sk-codex-5521\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmodel_catalog_json = \"" + catalog().string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("model_reasoning_effort"), std::string::npos) << "the user's provider's model key goes";
  EXPECT_EQ(file_mode(config_toml()), 0600u);
  const boost::json::value models = json_file(catalog());
  ASSERT_TRUE(models.is_object()) << compact(models);
  std::vector<std::string> slugs;
  for (const auto& row : models.at("models").as_array()) slugs.emplace_back(row.at("slug").as_string());
  EXPECT_EQ(slugs, (std::vector<std::string>{"gpt-5.5", "glm-4.6"}));

  // The ChatGPT login left auth.json for the login stash, never to be lost.
  const fs::path stash = home_.path() / ".vantrel" / "vevodaz" / "codex-login-stash.json";
  const std::string stashed = read_file(stash).value_or("");
  EXPECT_NE(stashed.find("chatgpt-refresh-7731"), std::string::npos) << stashed;
  EXPECT_EQ(file_mode(stash), 0600u);
  EXPECT_FALSE(fs::exists(auth_json())) << read_file(auth_json()).value_or("");

  const boost::json::object connected = expect_connected(config, "codex", "codex plan");
  EXPECT_EQ(connected.at("inUse"), true) << compact(connected);

  ASSERT_TRUE(succeeded(config.run_disconnect("codex")));

  // The user's configuration and login are back.
  EXPECT_EQ(read_file(config_toml()), std::string(kUsersConfigBack));
  EXPECT_EQ(json_file(auth_json()), json(login));
  EXPECT_EQ(file_mode(auth_json()), 0600u);
  expect_disconnected(config, "codex", AppType::Codex);
  EXPECT_EQ(ProviderService::current(*config.state(), AppType::Codex).value_or(""), "default");
}

// A provider table of the user's own, selected under its own id, with its key in the environment.
constexpr std::string_view kOwnProviderConfig =
    "# my codex setup\nmodel = \"gpt-5.5\"\nmodel_provider = \"mine\"  # my relay\n"
    "approval_policy = \"never\"\n\n[projects.\"/home/me/work\"]\ntrust_level = \"trusted\"\n\n"
    "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"
    "env_key = \"MINE_KEY\"\n";

// An API-key login the user made in Codex, as Codex writes it.
constexpr std::string_view kApiKeyLogin =
    "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-own-openai-apikey-0001\"\n}";

// What the user had before the import is theirs again after the disconnect, byte for byte: an API-key
// login in auth.json (Codex's own OpenAI provider signs in with it), and a provider table of their
// own under its own id.
struct OwnFilesCase {
  std::string name;
  std::string config;
  std::optional<std::string> auth;
};

void PrintTo(const OwnFilesCase& c, std::ostream* os) { *os << c.name; }

class CodexBridgeOwnFilesTest : public CodexBridgeTest, public ::testing::WithParamInterface<OwnFilesCase> {};

TEST_P(CodexBridgeOwnFilesTest, DisconnectGivesThemBackByteForByte) {
  const OwnFilesCase& c = GetParam();
  home_.write(".codex/config.toml", c.config);
  if (c.auth) home_.write(".codex/auth.json", *c.auth);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();
  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"codex","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-codex-5521","models":["glm-4.6"],
      "model":"glm-4.6","note":"codex plan"})"))));
  const std::string connected = read_file(config_toml()).value_or("");
  EXPECT_NE(connected.find("\nmodel_provider = \"custom\""), std::string::npos) << connected;
  EXPECT_FALSE(fs::exists(auth_json())) << "the user's login must not go to our endpoint";

  ASSERT_TRUE(succeeded(config.run_disconnect("codex")));
  if (c.auth) {
    EXPECT_EQ(read_file(auth_json()), *c.auth);
    EXPECT_EQ(file_mode(auth_json()), 0600u);
  } else {
    EXPECT_FALSE(fs::exists(auth_json()));
  }
  if (c.config == kOwnProviderConfig) EXPECT_EQ(read_file(config_toml()), c.config);
  const std::string back = read_file(config_toml()).value_or("");
  EXPECT_EQ(back.find("sk-codex-5521"), std::string::npos) << back;
}

INSTANTIATE_TEST_SUITE_P(
    Codex, CodexBridgeOwnFilesTest,
    ::testing::Values(
        OwnFilesCase{"ApiKeyLogin", std::string(kUsersConfig),
                     "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-4410\",\n  \"tokens\": null,\n"
                     "  \"last_refresh\": null\n}"},
        OwnFilesCase{"ProviderOfTheirOwn", std::string(kOwnProviderConfig), std::nullopt},
        // Codex's own login beside a provider of the user's own: the file is the user's whatever
        // config.toml names.
        OwnFilesCase{"ProviderOfTheirOwnWithApiKeyLogin", std::string(kOwnProviderConfig),
                     std::string(kApiKeyLogin)}),
    [](const ::testing::TestParamInfo<OwnFilesCase>& info) { return info.param.name; });

// An import that Codex's active profile refuses (it would send the requests past our route) writes
// nothing at all: the user's config.toml and login stay byte for byte, the stash is not created, and
// the user's provider stays current with no row of ours left behind.
struct RefusedCase {
  std::string name;
  std::string config;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CodexBridgeRefusedImportTest : public CodexBridgeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CodexBridgeRefusedImportTest, WritesNothing) {
  const RefusedCase& c = GetParam();
  home_.write(".codex/config.toml", c.config);
  home_.write(".codex/auth.json", kApiKeyLogin);
  const fs::path engine_dir = home_.path() / ".vantrel" / "vevodaz";

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();
  ASSERT_EQ(ProviderService::current(*config.state(), AppType::Codex).value_or(""), "default");

  auto applied = config.run_apply(json(R"({"tool":"codex","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-codex-5521","models":["glm-4.6"],
      "model":"glm-4.6","note":"codex plan"})"));

  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(compact(applied.error().to_wire()).find("Nothing was written"), std::string::npos)
      << compact(applied.error().to_wire());
  EXPECT_EQ(read_file(config_toml()), c.config);
  EXPECT_EQ(read_file(auth_json()), std::string(kApiKeyLogin));
  EXPECT_FALSE(fs::exists(engine_dir / "codex-login-stash.json"))
      << read_file(engine_dir / "codex-login-stash.json").value_or("");
  EXPECT_FALSE(fs::exists(catalog()));
  EXPECT_EQ(ProviderService::current(*config.state(), AppType::Codex).value_or(""), "default");
  expect_no_row_of_ours(config, AppType::Codex);
}

INSTANTIATE_TEST_SUITE_P(
    Codex, CodexBridgeRefusedImportTest,
    ::testing::Values(
        RefusedCase{"ProfileOnTheirOwnProvider",
                    "model_provider = \"mine\"\nprofile = \"fast\"\n\n[profiles.fast]\nmodel_provider = \"mine\"\n"
                    "model = \"fast-model\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
                    "base_url = \"https://mine.example/v1\"\nenv_key = \"MINE_KEY\"\n"},
        RefusedCase{"ProfileOnCodexOwnProvider",
                    "model = \"gpt-5.5\"\nprofile = \"fast\"\n\n[profiles.fast]\nmodel_provider = \"openai\"\n"
                    "model = \"gpt-5.5-mini\"\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vevodaz::tool_config
