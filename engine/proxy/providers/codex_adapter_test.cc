#include "engine/proxy/providers/codex_adapter.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/providers/codex_config_snapshot.h"
#include "engine/proxy/providers/hosts.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::providers {
namespace {

using forwarder::AuthInfo;
using forwarder::AuthStrategy;

// A Codex provider: `settings` is its settings object as JSON text, `meta` its meta as JSON text.
Provider adapter_provider(std::string_view settings, std::string_view meta = "", std::string id = "p") {
  auto parsed = formats::json::parse(settings);
  EXPECT_TRUE(parsed.has_value()) << settings;
  Provider p;
  p.id = std::move(id);
  p.name = "Vendor";
  p.settings_config = parsed ? *parsed : boost::json::value();
  if (!meta.empty()) {
    auto m = ProviderMeta::from_json_text(meta);
    EXPECT_TRUE(m.has_value()) << meta;
    if (m) p.meta = *m;
  }
  return p;
}

TEST(CodexAdapterTest, Name) { EXPECT_EQ(CodexAdapter().name(), "Codex"); }

TEST(CodexAdapterTest, BaseUrl) {
  struct Case {
    std::string name;
    Provider p;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"official provider", adapter_provider(R"({"auth": {}})", "", "codex-official"), std::string(kChatGptSignInBase)},
      {"GitHub Copilot, whatever the settings say",
       adapter_provider(R"({"base_url": "https://elsewhere"})", R"({"providerType": "github_copilot"})"),
       "https://api.githubcopilot.com"},
      {"xAI sign-in", adapter_provider(R"({"base_url": "https://elsewhere"})", R"({"providerType": "xai_oauth"})"),
       "https://api.x.ai/v1"},
      {"settings base_url loses every trailing slash", adapter_provider(R"({"base_url": "https://a.example/v1///"})"),
       "https://a.example/v1"},
      {"only slashes give the empty URL", adapter_provider(R"({"base_url": "///"})"), ""},
      {"base_url before baseURL", adapter_provider(R"({"baseURL": "https://b", "base_url": "https://a"})"), "https://a"},
      {"a base_url of another type falls to baseURL", adapter_provider(R"({"base_url": 1, "baseURL": "https://b/"})"),
       "https://b"},
      {"config object", adapter_provider(R"({"config": {"base_url": "https://c/"}})"), "https://c"},
      {"config text: active provider",
       adapter_provider(R"({"config": "model_provider = \"v\"\nbase_url = \"https://top\"\n[model_providers.v]\nbase_url = \"https://v.example/v1/\"\n"})"),
       "https://v.example/v1"},
      {"config text: top level", adapter_provider(R"({"config": "base_url = \"https://top/\""})"), "https://top"},
      {"config text: Grok-style default model",
       adapter_provider(R"({"config": "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"grok-4\"\nbase_url = \"https://api.x.ai/v1/\"\nname = \"Grok\"\napi_backend = \"responses\"\ncontext_window = 1000\n"})"),
       "https://api.x.ai/v1"},
      {"config text that is not TOML: double quotes scanned",
       adapter_provider(R"({"config": "base_url = \"https://scan.example/\"\n[[[broken"})"), "https://scan.example"},
      {"config text that is not TOML: single quotes scanned",
       adapter_provider(R"({"config": "base_url = 'https://single.example//'\n[[[broken"})"), "https://single.example"},
      {"unclosed double quote falls to single quotes",
       adapter_provider(R"({"config": "base_url = \"x base_url = 'https://s'\n[[["})"), "https://s"},
  };
  const CodexAdapter adapter;
  for (const Case& c : cases) {
    auto url = adapter.extract_base_url(c.p);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().to_string();
    EXPECT_EQ(*url, c.expected) << c.name;
  }
}

TEST(CodexAdapterTest, MissingBaseUrlIsConfigError) {
  const CodexAdapter adapter;
  for (std::string_view settings : {R"({})", R"({"config": {"apiKey": "k"}})", R"({"config": "model = \"m\""})",
                                    R"({"base_url": null, "config": 7})"}) {
    auto url = adapter.extract_base_url(adapter_provider(settings));
    ASSERT_FALSE(url.has_value()) << settings;
    EXPECT_EQ(url.error().to_string(), "配置错误: Codex Provider 缺少 base_url 配置") << settings;
  }
}

TEST(CodexAdapterTest, Credential) {
  constexpr std::string_view kAnthropicWire =
      R"({"env": {"OPENAI_API_KEY": "sk-a"}, "config": "model_provider = \"v\"\n[model_providers.v]\nwire_api = \"anthropic\"\n"})";
  constexpr std::string_view kOpenAiWire =
      R"({"env": {"OPENAI_API_KEY": "sk-a"}, "config": "model_provider = \"v\"\n[model_providers.v]\nwire_api = \"responses\"\n"})";
  struct Case {
    std::string name;
    Provider p;
    std::optional<std::string> key;
    AuthStrategy strategy = AuthStrategy::Bearer;
  };
  const std::vector<Case> cases = {
      {"GitHub Copilot", adapter_provider(R"({"env": {"OPENAI_API_KEY": "sk"}})", R"({"providerType": "github_copilot"})"),
       std::string(kGitHubCopilotPlaceholderKey), AuthStrategy::GitHubCopilot},
      {"xAI sign-in", adapter_provider(R"({})", R"({"providerType": "xai_oauth"})"), std::string(kXaiOAuthPlaceholderKey),
       AuthStrategy::XaiOAuth},
      {"the Copilot domain in a path is no Copilot sign-in",
       adapter_provider(R"({"env": {"ANTHROPIC_BASE_URL": "https://relay.example/api.githubcopilot.com/", "OPENAI_API_KEY": "sk"}})"),
       "sk"},
      {"env before auth", adapter_provider(R"({"env": {"OPENAI_API_KEY": " sk-env "}, "auth": {"OPENAI_API_KEY": "sk-auth"}})"),
       "sk-env"},
      {"blank env skipped", adapter_provider(R"({"env": {"OPENAI_API_KEY": "   "}, "auth": {"OPENAI_API_KEY": "sk-auth"}})"),
       "sk-auth"},
      {"top-level apiKey before api_key", adapter_provider(R"({"api_key": "k2", "apiKey": "k1"})"), "k1"},
      {"top-level api_key when apiKey is absent", adapter_provider(R"({"api_key": "k2"})"), "k2"},
      {"a non-string apiKey ends the top-level search", adapter_provider(R"({"apiKey": 5, "api_key": "k2"})"), std::nullopt},
      {"inside config api_key comes first", adapter_provider(R"({"config": {"apiKey": "c1", "api_key": "c2"}})"), "c2"},
      {"inside config apiKey when api_key is absent", adapter_provider(R"({"config": {"apiKey": "c1"}})"), "c1"},
      {"config text bearer token",
       adapter_provider(R"({"config": "model_provider = \"v\"\n[model_providers.v]\nexperimental_bearer_token = \" tok \"\n"})"),
       "tok"},
      {"Grok-style api_key",
       adapter_provider(R"({"config": "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"grok-4\"\nbase_url = \"https://x\"\nname = \"G\"\napi_backend = \"responses\"\ncontext_window = 1\napi_key = \"xai-key\"\n"})"),
       "xai-key"},
      {"unparsable config text gives nothing", adapter_provider(R"({"config": "experimental_bearer_token = [[["})"),
       std::nullopt},
      {"nothing at all", adapter_provider(R"({"auth": {}})"), std::nullopt},
      {"apiKeyField in lower case on an Anthropic wire", adapter_provider(kAnthropicWire, R"({"apiKeyField": "anthropic_api_key"})"),
       "sk-a", AuthStrategy::Anthropic},
      {"apiKeyField on an OpenAI wire", adapter_provider(kOpenAiWire, R"({"apiKeyField": "ANTHROPIC_API_KEY"})"), "sk-a",
       AuthStrategy::Bearer},
      {"Anthropic wire without apiKeyField", adapter_provider(kAnthropicWire, R"({})"), "sk-a", AuthStrategy::Bearer},
      {"declared apiFormat anthropic", adapter_provider(R"({"apiKey": "k"})", R"({"apiFormat": "anthropic", "apiKeyField": "ANTHROPIC_API_KEY"})"),
       "k", AuthStrategy::Anthropic},
  };
  const CodexAdapter adapter;
  for (const Case& c : cases) {
    const auto auth = adapter.extract_auth(c.p);
    ASSERT_EQ(auth.has_value(), c.key.has_value()) << c.name;
    if (!auth) continue;
    EXPECT_EQ(auth->api_key, *c.key) << c.name;
    EXPECT_EQ(auth->strategy, c.strategy) << c.name;
    EXPECT_FALSE(auth->access_token.has_value()) << c.name;
  }
}

TEST(CodexAdapterTest, GrokEnvKeyIsReadFromTheEnvironment) {
  testing::TempHome home;
  home.set_env("VZ_GROK_TEST_KEY", "  from-env  ");
  const Provider p = adapter_provider(
      R"({"config": "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"grok-4\"\nbase_url = \"https://x\"\nname = \"G\"\napi_backend = \"responses\"\ncontext_window = 1\nenv_key = \"VZ_GROK_TEST_KEY\"\n"})");
  const auto auth = CodexAdapter().extract_auth(p);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->api_key, "from-env");
}

TEST(CodexAdapterTest, BuildUrl) {
  struct Case {
    std::string_view base, endpoint, expected;
  };
  const Case cases[] = {
      {"https://host", "/responses", "https://host/v1/responses"},
      {"https://host/v1/", "/v1/responses", "https://host/v1/responses"},
      {"https://host/api", "chat/completions", "https://host/api/chat/completions"},
      {"localhost:8080", "/responses", "localhost:8080/v1/responses"},
      {"https://host/v1/v1", "/responses", "https://host/v1/responses"},
      {"https://host/v1/v1/v1/", "v1/v1/responses", "https://host/v1/responses"},
      {"v1", "/responses", "v1/v1/responses"},
      {"", "/responses", "/v1/responses"},
      {"https://host/x", "/responses?stream=1", "https://host/x/responses?stream=1"},
      {std::string_view(kChatGptSignInBase), "/responses", "https://chatgpt.com/backend-api/codex/responses"},
  };
  const CodexAdapter adapter;
  for (const Case& c : cases) EXPECT_EQ(adapter.build_url(c.base, c.endpoint), c.expected) << c.base << " " << c.endpoint;
}

TEST(CodexAdapterTest, AuthHeaders) {
  const CodexAdapter adapter;
  auto bearer = adapter.get_auth_headers(AuthInfo{"sk-1", std::nullopt, AuthStrategy::Bearer});
  ASSERT_TRUE(bearer.has_value());
  EXPECT_EQ(*bearer, (forwarder::AuthHeaders{{"authorization", "Bearer sk-1"}}));
  auto xai = adapter.get_auth_headers(AuthInfo{"tok", std::nullopt, AuthStrategy::XaiOAuth});
  ASSERT_TRUE(xai.has_value());
  EXPECT_EQ(*xai, (forwarder::AuthHeaders{{"authorization", "Bearer tok"}}));
  auto anthropic = adapter.get_auth_headers(AuthInfo{"sk-ant\tx", std::nullopt, AuthStrategy::Anthropic});
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_EQ(*anthropic, (forwarder::AuthHeaders{{"x-api-key", "sk-ant\tx"}}));

  auto copilot = adapter.get_auth_headers(AuthInfo{"ghu_token", std::nullopt, AuthStrategy::GitHubCopilot});
  ASSERT_TRUE(copilot.has_value());
  ASSERT_EQ(copilot->size(), 12u);
  EXPECT_EQ(copilot->front(), (std::pair<std::string, std::string>{"authorization", "Bearer ghu_token"}));
}

TEST(CodexAdapterTest, ControlCharacterInCredentialIsAuthError) {
  const CodexAdapter adapter;
  for (AuthStrategy strategy : {AuthStrategy::Bearer, AuthStrategy::Anthropic, AuthStrategy::GitHubCopilot}) {
    for (std::string_view key : {std::string_view("sk\nx"), std::string_view("sk\rx"), std::string_view("sk\0x", 4),
                                  std::string_view("sk\x7fx")}) {
      auto headers = adapter.get_auth_headers(AuthInfo{std::string(key), std::nullopt, strategy});
      ASSERT_FALSE(headers.has_value());
      EXPECT_EQ(headers.error().to_string(), "认证失败: invalid auth header value: failed to parse header value");
    }
  }
  // A key read from the settings with a line break inside never reaches a header.
  const auto auth = adapter.extract_auth(adapter_provider(R"({"apiKey": "sk-a\nInjected: 1"})"));
  ASSERT_TRUE(auth.has_value());
  EXPECT_FALSE(adapter.get_auth_headers(*auth).has_value());
}

TEST(CodexConfigSnapshotTest, ReadsTheActiveValues) {
  const auto values = CodexConfigSnapshot::of(
      "model_provider = \"v\"\nbase_url = \"https://top\"\n"
      "[model_providers.v]\nbase_url = \"https://v\"\nexperimental_bearer_token = \" t \"\n");
  EXPECT_TRUE(values.is_toml);
  EXPECT_EQ(values.base_url, "https://v");
  EXPECT_EQ(values.bearer_token, "t");
  EXPECT_FALSE(values.grok.has_value());
  const auto plain = CodexConfigSnapshot::of("model = \"m\"");
  EXPECT_TRUE(plain.is_toml);
  EXPECT_FALSE(plain.base_url.has_value());
  EXPECT_FALSE(plain.bearer_token.has_value());
  EXPECT_FALSE(CodexConfigSnapshot::of("[[[").is_toml);
}

}  // namespace
}  // namespace vevodaz::proxy::providers
