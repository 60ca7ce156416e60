#include "engine/live/project/codex.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;

json::value settings(std::string_view config, std::string_view key = "") {
  json::object auth;
  if (!key.empty()) auth["OPENAI_API_KEY"] = key;
  json::object o;
  o["auth"] = std::move(auth);
  o["config"] = config;
  return o;
}

// The TOML text of a table as it would be written into a document of its own.
std::string text_of(const Item& table) {
  Item root = Item::table();
  root.set("t", table);
  auto doc = Document::from_table(root);
  EXPECT_TRUE(doc.has_value());
  return doc ? doc->render() : std::string();
}

Result<CodexProjection> project(const json::value& s, bool official = false, bool managed = false) {
  return CodexProjection::of(CodexRow{s, official, managed});
}

const ProviderRoute::Custom& custom_of(const CodexProjection& p) {
  const auto* c = std::get_if<ProviderRoute::Custom>(&p.route.value);
  EXPECT_NE(c, nullptr) << "route index " << p.route.value.index();
  static const ProviderRoute::Custom none{};
  return c ? *c : none;
}

TEST(CodexProjectionTest, CustomRoutesAndTheirCredentialForm) {
  struct Case {
    std::string name;
    std::string config;
    std::string key;  // auth.OPENAI_API_KEY
    bool managed;
    CustomAuth auth;
    std::string table;  // the finished table under [t]
  };
  const std::vector<Case> cases = {
      {"a user table under its own id, with the key from auth.json",
       "model_provider = \"kimi\"\n[model_providers.kimi]\nbase_url = \"https://k.example/v1\" # note\nwire_api = \"responses\"\n",
       " sk-1 ", false, CustomAuth::BearerToken,
       "[t]\nbase_url = \"https://k.example/v1\"\nwire_api = \"responses\"\nname = \"kimi\"\nexperimental_bearer_token = \"sk-1\"\n"},
      {"env_key keeps requires_openai_auth and the table unchanged",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nenv_key = \"X_KEY\"\nrequires_openai_auth = true\n", "sk",
       false, CustomAuth::EnvKey, "[t]\nenv_key = \"X_KEY\"\nname = \"X\"\nrequires_openai_auth = true\n"},
      {"a key with requires_openai_auth: the key is carried and the flag stays",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nrequires_openai_auth = true\n", "sk-2", false,
       CustomAuth::BearerToken, "[t]\nname = \"X\"\nrequires_openai_auth = true\nexperimental_bearer_token = \"sk-2\"\n"},
      {"the table's own bearer token counts as the key",
       "model_provider = \"x\"\n[model_providers.x]\nname = 'X'\nexperimental_bearer_token = \" tok \"\n", "", false,
       CustomAuth::BearerToken, "[t]\nexperimental_bearer_token = \"tok\"\nname = 'X'\n"},
      {"an auth command authenticates by itself",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nrequires_openai_auth = true\n[model_providers.x.auth]\ncommand = \"get-token\"\n",
       "sk", false, CustomAuth::TableAuth, "[t]\nname = \"X\"\n\n[t.auth]\ncommand = \"get-token\"\n"},
      {"an upper-case AUTHORIZATION header without requires_openai_auth",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nhttp_headers = { AUTHORIZATION = \"Bearer t\" }\n", "sk",
       false, CustomAuth::TableAuth, "[t]\nhttp_headers = { AUTHORIZATION = \"Bearer t\" }\nname = \"X\"\n"},
      {"managed credentials: requires_openai_auth is dropped, no key needed",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nrequires_openai_auth = true\n", "", true,
       CustomAuth::NoAuth, "[t]\nname = \"X\"\n"},
      {"managed credentials with an Authorization header behind requires_openai_auth",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nrequires_openai_auth = true\nenv_http_headers = { Authorization = \"TOKEN_VAR\" }\n",
       "", true, CustomAuth::TableAuth, "[t]\nenv_http_headers = { Authorization = \"TOKEN_VAR\" }\nname = \"X\"\n"},
      {"query parameters authenticate by themselves",
       "model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\nquery_params = { key = \"v\" }\n", "", false,
       CustomAuth::TableAuth, "[t]\nname = \"X\"\nquery_params = { key = \"v\" }\n"},
      {"a blank name takes the id; an inline table is converted",
       "model_provider = \"x\"\nmodel_providers = { x = { name = \"  \", base_url = \"http://h\" } }\n", "", false,
       CustomAuth::NoAuth, "[t]\nbase_url = \"http://h\"\nname = \"x\"\n"},
      {"model_provider openai (with blanks) and openai_base_url",
       "model_provider = \" openai \"\nopenai_base_url = \" https://o.example/v1 \"\n", "sk-3", false,
       CustomAuth::BearerToken,
       "[t]\nname = \"Custom\"\nbase_url = \"https://o.example/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"sk-3\"\n"},
      {"ollama with its own table is re-homed with wire_api responses",
       "model_provider = \"ollama\"\n[model_providers.ollama]\nbase_url = \"http://localhost:11434/v1\"\nwire_api = \"chat\"\n",
       "", false, CustomAuth::NoAuth,
       "[t]\nbase_url = \"http://localhost:11434/v1\"\nwire_api = \"responses\"\nname = \"Custom\"\n"},
      {"openai_base_url with some model_providers and no key",
       "openai_base_url = \"https://o.example\"\n[model_providers]\n", "", false, CustomAuth::NoAuth,
       "[t]\nname = \"Custom\"\nbase_url = \"https://o.example\"\nwire_api = \"responses\"\n"},
      {"a top-level base_url without a provider id",
       "base_url = \"https://b.example/v1\"\n", "sk-4", false, CustomAuth::BearerToken,
       "[t]\nname = \"Custom\"\nbase_url = \"https://b.example/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"sk-4\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = project(settings(c.config, c.key), false, c.managed);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    const auto& custom = custom_of(*p);
    EXPECT_EQ(custom.auth, c.auth);
    EXPECT_EQ(text_of(custom.table), c.table);
  }
}

TEST(CodexProjectionTest, OtherRoutes) {
  auto official = project(settings(""), /*official=*/true);
  ASSERT_TRUE(official.has_value());
  EXPECT_TRUE(std::holds_alternative<ProviderRoute::Official>(official->route.value));
  EXPECT_TRUE(official->model_keys.empty() && official->nested_keys.empty() && official->tuning_keys.empty());

  // An official provider keeps Codex's own provider whatever its table says.
  auto official_table = project(settings("model_provider = \"x\"\n[model_providers.x]\nname = \"X\"\n", "sk"), true);
  ASSERT_TRUE(official_table.has_value());
  EXPECT_TRUE(std::holds_alternative<ProviderRoute::Official>(official_table->route.value));

  for (std::string_view config : {"", "model = \"gpt-5\"\n"}) {
    auto none = project(settings(config));
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ProviderRoute::NoProvider>(none->route.value));
  }

  auto ollama = project(settings("model_provider = \"ollama\"\n"));
  ASSERT_TRUE(ollama.has_value());
  const auto* builtin = std::get_if<ProviderRoute::BuiltIn>(&ollama->route.value);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->id, "ollama");
  EXPECT_FALSE(builtin->table.has_value());

  auto bedrock = project(settings("model_provider = \"amazon-bedrock\"\n"));
  ASSERT_TRUE(bedrock.has_value());
  builtin = std::get_if<ProviderRoute::BuiltIn>(&bedrock->route.value);
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->id, "amazon-bedrock");
  EXPECT_FALSE(builtin->table.has_value());

  auto bedrock_table = project(settings(
      "model_provider = \"amazon-bedrock-runtime\"\nmodel_providers = { amazon-bedrock-runtime = { region = \"us-east-1\", aws = { profile = \"p\" } } }\n"));
  ASSERT_TRUE(bedrock_table.has_value());
  builtin = std::get_if<ProviderRoute::BuiltIn>(&bedrock_table->route.value);
  ASSERT_NE(builtin, nullptr);
  ASSERT_TRUE(builtin->table.has_value());
  EXPECT_TRUE(builtin->table->is_table());
  EXPECT_EQ(text_of(*builtin->table), "[t]\naws = { profile = \"p\" }\nregion = \"us-east-1\"\n");
}

TEST(CodexProjectionTest, RefusalsWithTheirTexts) {
  struct Case {
    std::string name;
    json::value settings;
    bool managed;
    std::string key;
    std::string text;
  };
  const std::string fallback =
      "该 Codex 配置没有可用的 API 密钥，而 requires_openai_auth = true（或顶层 openai_base_url）会让 Codex 回退使用 "
      "auth.json 里的登录凭据访问第三方地址。请为供应商填写 API 密钥，或移除该回退指令 (This Codex config has no usable API "
      "key, and requires_openai_auth = true (or a top-level openai_base_url) would make Codex fall back to whatever login "
      "auth.json holds for a third-party route. Add an API key to the provider or remove the fallback directive)";
  const std::vector<Case> cases = {
      {"settings not an object", json::value(json::array{1}), false, "", "配置错误: Codex 供应商配置必须是 JSON 对象"},
      {"no auth", json::object{{"config", ""}}, false, "", "配置错误: Codex 供应商配置缺少 'auth' 字段"},
      {"a config that is not TOML", settings("model = \n"), false, "provider.codex.config.invalid",
       "供应商的 Codex config.toml 无法解析：TOML parse error at line 1, column 9"},
      {"an empty config with a key", settings("", "sk-1"), false, "provider.codex.config.missing",
       "Codex 第三方供应商缺少 config.toml 配置，无法写入 bearer token (Codex third-party provider is missing config.toml, "
       "cannot write bearer token)"},
      {"an id without its table (other letter case)", settings("model_provider = \"OpenAI\"\n[model_providers.openai]\n"),
       false, "provider.codex.config.no_custom_provider",
       "Codex 配置选择了 model_provider = \"OpenAI\"，但没有对应的 [model_providers.OpenAI] 表 (The Codex config selects "
       "model_provider = \"OpenAI\" but has no [model_providers.OpenAI] table)"},
      {"explicit OpenAI with a top-level bearer token",
       settings("model_provider = \"openai\"\nexperimental_bearer_token = \"t\"\n"), false,
       "provider.codex.config.no_custom_provider",
       "Codex 第三方配置必须包含自定义 model_providers 条目以承载 API 密钥（Codex 不识别顶层 experimental_bearer_token） (A Codex "
       "third-party config must define a custom model_providers entry to carry the API key (Codex ignores a top-level "
       "experimental_bearer_token))"},
      {"explicit OpenAI without a key", settings("model_provider = \"openai\"\n"), false,
       "provider.codex.config.official_auth_fallback", fallback},
      {"requires_openai_auth without a key", settings("model_provider = \"x\"\n[model_providers.x]\nrequires_openai_auth = true\n"),
       false, "provider.codex.config.official_auth_fallback", fallback},
      {"a top-level openai_base_url without a key or model_providers", settings("openai_base_url = \"https://o\"\n"), false,
       "provider.codex.config.official_auth_fallback", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = project(c.settings, false, c.managed);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().key(), c.key);
    EXPECT_EQ(p.error().to_string().substr(0, c.text.size()), c.text);
  }
  // The parse comes before the official check.
  auto official = project(settings("[[x]\n"), /*official=*/true);
  ASSERT_FALSE(official.has_value());
  EXPECT_EQ(official.error().key(), "provider.codex.config.invalid");
}

TEST(CodexProjectionTest, KeysAreCollectedWithoutTheirLayout) {
  const std::string config =
      "model = 'gpt-5.5'   # the model\nreview_model = \"r\"\nmodel_reasoning_effort = \"high\"\n"
      "model_catalog_json = \"/home/u/.codex/catalog.json\"\nweb_search = \"live\"\nmodel_context_window = 200000\n"
      "model_verbosity = \"low\"\nplan_mode_reasoning_effort = \"low\"\n"
      "[agents]\ndefault_subagent_model = \"m\"\n[memories]\nextract_model = \"e\"\nconsolidation_model = { x = 1 }\n";
  auto p = project(settings(config), true);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  std::vector<std::pair<std::string, std::string>> model;
  for (const auto& [k, v] : p->model_keys) model.emplace_back(k, formats::tomldoc::value_text(v));
  EXPECT_EQ(model, (std::vector<std::pair<std::string, std::string>>{{"model", "'gpt-5.5'"},
                                                                     {"review_model", "\"r\""},
                                                                     {"model_reasoning_effort", "\"high\""},
                                                                     {"plan_mode_reasoning_effort", "\"low\""},
                                                                     {"model_catalog_json", "\"/home/u/.codex/catalog.json\""}}));
  ASSERT_EQ(p->nested_keys.size(), 3u);
  EXPECT_EQ(p->nested_keys[0].first, (formats::tomldoc::Path{"agents", "default_subagent_model"}));
  EXPECT_EQ(p->nested_keys[2].first, (formats::tomldoc::Path{"memories", "consolidation_model"}));
  std::vector<std::string> tuning;
  for (const auto& [k, v] : p->tuning_keys) tuning.push_back(k);
  EXPECT_EQ(tuning, (std::vector<std::string>{"web_search", "model_context_window", "model_verbosity"}));

  // A web_search section is not a value and is not collected.
  auto section = project(settings("[web_search]\nmode = \"live\"\n"), true);
  ASSERT_TRUE(section.has_value());
  EXPECT_TRUE(section->tuning_keys.empty());
}

TEST(CodexProjectionTest, OurCatalogIsNotCollected) {
  struct Case {
    std::string path;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"/home/u/.codex/vantrel-model-catalog.json", true},
      {"vantrel-model-catalog.json", true},
      {"/a/vantrel-model-catalog.json/", true},
      {"/a/vantrel-model-catalog.json/.", true},
      {"/a/Vantrel-model-catalog.json", false},
      {" vantrel-model-catalog.json", false},
      {"/a/vantrel-model-catalog.json/..", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string config = "model_catalog_json = \"" + c.path + "\"\n";
    auto p = project(settings(config), true);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->model_keys.empty(), c.ours);
    EXPECT_EQ(live_catalog_is_ours(config), c.ours);
  }
  EXPECT_FALSE(live_catalog_is_ours("model_catalog_json = 1\n"));
  EXPECT_FALSE(live_catalog_is_ours("model_catalog_json = \"vantrel-model-catalog.json\"\n[[x]\n"));
}

TEST(CodexProjectionTest, CatalogInputText) {
  auto p = project(settings("model = \"gpt-5.5\"  # c\nmodel_context_window = 200000\nmodel_provider = \"x\"\n"
                            "[agents]\ndefault_subagent_model = \"m\"\n[model_providers.x]\nname = \"X\"\nbase_url = \"https://x\"\n",
                            "sk"));
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->catalog_input_text(),
            "model = \"gpt-5.5\"\nmodel_context_window = 200000\nmodel_provider = \"custom\"\n\n"
            "[model_providers.custom]\nbase_url = \"https://x\"\nname = \"X\"\nexperimental_bearer_token = \"sk\"\n");

  auto official = project(settings("model = \"gpt-5.5\"\n"), true);
  ASSERT_TRUE(official.has_value());
  EXPECT_EQ(official->catalog_input_text(), "model = \"gpt-5.5\"\n");
}

TEST(CodexProjectionTest, EngineTables) {
  EXPECT_EQ(text_of(proxy_route_table("custom", "http://127.0.0.1:15721/codex/v1", false)),
            "[t]\nname = \"custom\"\nbase_url = \"http://127.0.0.1:15721/codex/v1\"\nwire_api = \"responses\"\n"
            "experimental_bearer_token = \"PROXY_MANAGED\"\n");
  EXPECT_EQ(proxy_route_table("custom", "http://h", true).keys().back(), "requires_openai_auth");
  EXPECT_EQ(text_of(official_mirror_table(std::string("https://api.openai.com/v1//"), false)),
            "[t]\nname = \"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = false\nwire_api = \"responses\"\n"
            "base_url = \"https://api.openai.com/v1\"\n");
  EXPECT_EQ(official_mirror_table(std::nullopt, true).keys().size(), 4u);
}

TEST(CodexProjectionTest, ModuleFunctions) {
  EXPECT_FALSE(codex::declares_authorization_header(nullptr));
  auto doc = Document::parse("h = { authorizatioN = \"x\" }\ns = \"authorization\"\nexperimental_bearer_token = \"  \"\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(codex::declares_authorization_header(doc->root().get("h")));
  EXPECT_FALSE(codex::declares_authorization_header(doc->root().get("s")));
  EXPECT_FALSE(codex::to_table(doc->root().get("s")).has_value());
  EXPECT_FALSE(codex::row_key(*doc, nullptr, settings("", " ")).has_value());
  EXPECT_EQ(codex::row_key(*doc, nullptr, settings("", " k ")), "k");
}

}  // namespace
}  // namespace vevodaz::live::project
