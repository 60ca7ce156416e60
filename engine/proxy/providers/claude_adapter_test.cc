#include "engine/proxy/providers/claude_adapter.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/providers/hosts.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers {
namespace {

namespace json = boost::json;

constexpr std::string_view kLogTarget = "proxy::providers::claude";
constexpr std::string_view kInvalidHeader = "认证失败: invalid auth header value: failed to parse header value";

// A Claude provider: `settings` and `meta` as JSON texts.
Provider provider(std::string_view settings, std::string_view meta = {}) {
  auto parsed = formats::json::parse(settings);
  EXPECT_TRUE(parsed.has_value()) << settings;
  Provider p;
  p.id = "claude-1";
  p.name = "Relay";
  p.settings_config = parsed ? *parsed : json::value();
  if (!meta.empty()) {
    auto m = ProviderMeta::from_json_text(meta);
    EXPECT_TRUE(m.has_value()) << meta;
    if (m) p.meta = *m;
  }
  return p;
}

TEST(ClaudeAdapter, Name) {
  const ClaudeAdapter adapter;
  EXPECT_EQ(static_cast<const forwarder::ProviderAdapter&>(adapter).name(), "Claude");
}

TEST(ClaudeAdapter, BaseUrl) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::string_view meta;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"xAI sign-in", R"({"env": {"ANTHROPIC_BASE_URL": "https://x.example"}})", R"({"providerType": "xai_oauth"})",
       "https://api.x.ai/v1"},
      {"ChatGPT sign-in", R"({})", R"({"providerType": "codex_oauth"})", "https://chatgpt.com/backend-api/codex"},
      {"env first", R"({"env": {"ANTHROPIC_BASE_URL": "https://a.example/"}, "base_url": "https://b.example"})", {},
       "https://a.example"},
      {"a non-string is skipped", R"({"env": {"ANTHROPIC_BASE_URL": 1}, "base_url": "https://b.example//"})", {},
       "https://b.example"},
      {"baseURL", R"({"baseURL": "https://c.example/v1/"})", {}, "https://c.example/v1"},
      {"apiEndpoint", R"({"base_url": null, "apiEndpoint": "https://d.example"})", {}, "https://d.example"},
      {"blanks are kept", R"({"base_url": " https://e.example/ "})", {}, " https://e.example/ "},
      {"only slashes", R"({"base_url": "/"})", {}, ""},
      {"other provider type", R"({"base_url": "https://f.example"})", R"({"providerType": "github_copilot"})",
       "https://f.example"},
  };
  for (const auto& c : cases) {
    auto base = ClaudeAdapter{}.extract_base_url(provider(c.settings, c.meta));
    ASSERT_TRUE(base.has_value()) << c.name;
    EXPECT_EQ(*base, c.expected) << c.name;
  }
  for (std::string_view settings : {R"({})", R"({"env": {"ANTHROPIC_BASE_URL": null}, "baseURL": 3})", R"([])"}) {
    auto base = ClaudeAdapter{}.extract_base_url(provider(settings));
    ASSERT_FALSE(base.has_value()) << settings;
    EXPECT_EQ(base.error().kind(), ProxyError::Kind::ConfigError);
    EXPECT_EQ(base.error().to_string(), "配置错误: Claude Provider 缺少 base_url 配置");
  }
}

TEST(ClaudeAdapter, ProviderType) {
  using T = ClaudeProviderType;
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::string_view meta;
    T expected;
  };
  const std::vector<Case> cases = {
      {"Gemini with a key", R"({"api_format": "gemini_native", "apiKey": "AIza"})", {}, T::Gemini},
      {"Gemini without a key", R"({"api_format": "gemini_native"})", {}, T::Gemini},
      {"Gemini with a bare token", R"({"apiKey": "ya29.tok"})", R"({"apiFormat": "gemini_native"})", T::GeminiOAuth},
      {"Gemini with exactly the token prefix", R"({"apiKey": "ya29."})", R"({"apiFormat": "gemini_native"})",
       T::GeminiOAuth},
      {"Gemini with four characters of the prefix", R"({"apiKey": "ya29"})", R"({"apiFormat": "gemini_native"})",
       T::Gemini},
      {"Gemini with a JSON credential", R"({"env": {"GEMINI_API_KEY": " {\"x\":1}"}})",
       R"({"apiFormat": "gemini_native"})", T::GeminiOAuth},
      {"xAI sign-in", R"({})", R"({"providerType": "xai_oauth"})", T::XaiOAuth},
      {"ChatGPT sign-in", R"({})", R"({"providerType": "codex_oauth"})", T::CodexOAuth},
      {"typed Copilot", R"({})", R"({"providerType": "github_copilot", "apiFormat": "anthropic"})", T::GitHubCopilot},
      {"Copilot base URL in env", R"({"env": {"ANTHROPIC_BASE_URL": "https://api.githubcopilot.com"}})", {},
       T::GitHubCopilot},
      {"Copilot host as base_url", R"({"base_url": "https://API.Individual.GitHubCopilot.com/"})", {},
       T::GitHubCopilot},
      {"Copilot domain only in the path", R"({"base_url": "https://relay.example/api.githubcopilot.com/v1"})", {},
       T::Claude},
      {"Copilot domain only in the query",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://relay.example/v1?to=api.githubcopilot.com"}})", {}, T::Claude},
      {"Copilot domain as user part", R"({"apiEndpoint": "https://api.githubcopilot.com@relay.example"})", {},
       T::Claude},
      {"OpenRouter", R"({"env": {"ANTHROPIC_BASE_URL": "https://openrouter.ai/api"}})", {}, T::OpenRouter},
      {"auth_mode bearer_only", R"({"base_url": "https://a.example", "auth_mode": "bearer_only"})", {}, T::ClaudeAuth},
      {"env AUTH_MODE bearer_only", R"({"env": {"AUTH_MODE": "bearer_only"}})", {}, T::ClaudeAuth},
      {"auth_mode in capitals", R"({"auth_mode": "BEARER_ONLY"})", {}, T::Claude},
      {"plain", R"({"env": {"ANTHROPIC_BASE_URL": "https://api.anthropic.com"}})", {}, T::Claude},
  };
  for (const auto& c : cases) {
    const Provider p = provider(c.settings, c.meta);
    EXPECT_EQ(ClaudeAdapter{}.provider_type(p), c.expected) << c.name;
    EXPECT_EQ(ClaudeAdapter::is_github_copilot(p), c.expected == T::GitHubCopilot) << c.name;
  }
}

TEST(ClaudeAdapter, Credential) {
  using S = AuthStrategy;
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::string_view meta;
    std::optional<std::string> api_key;  // none: no credential
    S strategy = S::Anthropic;
    std::optional<std::string> access_token;
  };
  const std::vector<Case> cases = {
      {"blank auth token, API key",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "  ", "ANTHROPIC_API_KEY": " sk-ant "}, "base_url": "https://a.example"})",
       {}, "sk-ant", S::Anthropic},
      {"auth token wins", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "tok", "ANTHROPIC_API_KEY": "sk"}})", {}, "tok",
       S::ClaudeAuth},
      {"OpenRouter key on OpenRouter",
       R"({"env": {"OPENROUTER_API_KEY": "or-k", "ANTHROPIC_BASE_URL": "https://openrouter.ai/api/"}})", {}, "or-k",
       S::Bearer},
      {"key order", R"({"env": {"AWS_BEARER_TOKEN_BEDROCK": "aws", "GEMINI_API_KEY": "gem"}})", {}, "gem",
       S::Anthropic},
      {"apiKey a number ends the search", R"({"apiKey": 12, "api_key": "k"})", {}, std::nullopt},
      {"api_key when apiKey is absent", R"({"env": {}, "api_key": " k "})", {}, "k", S::Anthropic},
      {"nothing", R"({"env": {"ANTHROPIC_API_KEY": ""}})", {}, std::nullopt},
      {"Chat format sends the key as bearer", R"({"env": {"ANTHROPIC_API_KEY": "sk"}})",
       R"({"apiFormat": "openai_chat"})", "sk", S::Bearer},
      {"Responses format", R"({"apiKey": "sk"})", R"({"apiFormat": "openai_responses"})", "sk", S::Bearer},
      {"bearer-only provider", R"({"auth_mode": "bearer_only", "env": {"ANTHROPIC_API_KEY": "sk"}})", {}, "sk",
       S::ClaudeAuth},
      {"Gemini key", R"({"api_format": "gemini_native", "env": {"GEMINI_API_KEY": "AIza"}})", {}, "AIza", S::Google},
      {"Gemini bare token", R"({"api_format": "gemini_native", "apiKey": "ya29.t"})", {}, "ya29.t", S::GoogleOAuth,
       "ya29.t"},
      {"Gemini JSON without refresh_token and with an empty token",
       R"({"api_format": "gemini_native", "apiKey": "{\"access_token\": \"\"}"})", {}, R"({"access_token": ""})",
       S::GoogleOAuth},
      {"xAI placeholder", R"({})", R"({"providerType": "xai_oauth"})", "joe_ynfxu_ckyzodnnxtd", S::XaiOAuth},
      {"ChatGPT placeholder", R"({"apiKey": "own"})", R"({"providerType": "codex_oauth"})",
       "uknwq_zktzf_uisbglyzovm", S::CodexOAuth},
      {"Copilot placeholder", R"({"env": {"ANTHROPIC_BASE_URL": "https://api.githubcopilot.com"}})", {},
       "mvgswjh_kehnpsxxcsi", S::GitHubCopilot},
      {"Copilot domain in the path keeps the provider's own key",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://relay.example/githubcopilot.com", "ANTHROPIC_API_KEY": "sk"}})",
       {}, "sk", S::Anthropic},
  };
  for (const auto& c : cases) {
    auto auth = ClaudeAdapter{}.extract_auth(provider(c.settings, c.meta));
    ASSERT_EQ(auth.has_value(), c.api_key.has_value()) << c.name;
    if (!auth) continue;
    EXPECT_EQ(auth->api_key, *c.api_key) << c.name;
    EXPECT_EQ(auth->strategy, c.strategy) << c.name;
    EXPECT_EQ(auth->access_token, c.access_token) << c.name;
  }
}

TEST(ClaudeAdapter, CredentialLogRecords) {
  testing::LogCapture logs;
  EXPECT_EQ(ClaudeAdapter::extract_key(provider(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t"}})")), "t");
  EXPECT_EQ(ClaudeAdapter::extract_key(provider(R"({"apiKey": "k"})")), "k");
  EXPECT_EQ(ClaudeAdapter::extract_key(provider(R"({"env": {"OPENAI_API_KEY": 3}})")), std::nullopt);
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::debug, "[Claude] 使用 ANTHROPIC_AUTH_TOKEN"), 1);
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::debug, "[Claude] 使用 apiKey/api_key"), 1);
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::warn, "[Claude] 未找到有效的 API Key"), 1);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("\"t\""), std::string::npos) << "a key was logged: " << record.message;
  }
}

TEST(ClaudeAdapter, InferAnthropicAuthStrategy) {
  EXPECT_EQ(ClaudeAdapter::infer_anthropic_auth_strategy(provider(R"({"apiKey": "k"})")), std::nullopt);
  EXPECT_EQ(ClaudeAdapter::infer_anthropic_auth_strategy(provider(R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t"}})")),
            AuthStrategy::ClaudeAuth);
  EXPECT_EQ(ClaudeAdapter::infer_anthropic_auth_strategy(
                provider(R"({"env": {"ANTHROPIC_AUTH_TOKEN": " ", "ANTHROPIC_API_KEY": "k"}})")),
            AuthStrategy::Anthropic);
  EXPECT_EQ(ClaudeAdapter::infer_anthropic_auth_strategy(provider(R"({"env": {"OPENAI_API_KEY": "k"}})")),
            std::nullopt);
}

// A Gemini OAuth credential whose access token is empty goes out with the empty token, never with
// the credential text (which holds the refresh token) as bearer; the user is told how to refresh.
TEST(ClaudeAdapter, GeminiOAuthWithoutAccessTokenNeverSendsTheRefreshToken) {
  const Provider p = provider(
      R"({"api_format": "gemini_native",
          "apiKey": "{\"access_token\": \"\", \"refresh_token\": \"1//secret-refresh\", \"expiry_date\": 1}"})");
  testing::LogCapture logs;
  auto auth = ClaudeAdapter{}.extract_auth(p);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->strategy, AuthStrategy::GoogleOAuth);
  EXPECT_EQ(auth->access_token, std::optional<std::string>(""));
  auto headers = ClaudeAdapter{}.get_auth_headers(*auth);
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(*headers, (AuthHeaders{{"authorization", "Bearer "}, {"x-goog-api-client", "GeminiCLI/1.0"}}));
  for (const auto& [name, value] : *headers) EXPECT_EQ(value.find("secret-refresh"), std::string::npos) << name;
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::warn,
                       "[Gemini OAuth] access_token missing or empty for provider `claude-1`; bearer auth will likely "
                       "fail with 401. Refresh ~/.gemini/oauth_creds.json via the gemini CLI to obtain a new token."),
            1);

  // Without a refresh token the text is no OAuth credential with a token: no warning.
  testing::LogCapture quiet;
  auto plain = ClaudeAdapter{}.extract_auth(provider(R"({"api_format": "gemini_native", "apiKey": "{\"access_token\": \"\"}"})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->access_token, std::nullopt);
  for (const auto& record : quiet.records()) EXPECT_EQ(record.message.find("[Gemini OAuth]"), std::string::npos);
}

TEST(ClaudeAdapter, Headers) {
  using S = AuthStrategy;
  struct Case {
    AuthInfo auth;
    AuthHeaders expected;
  };
  const std::vector<Case> cases = {
      {{"sk", std::nullopt, S::Anthropic}, {{"x-api-key", "sk"}}},
      {{"tok", std::nullopt, S::ClaudeAuth}, {{"authorization", "Bearer tok"}}},
      {{"or", std::nullopt, S::Bearer}, {{"authorization", "Bearer or"}}},
      {{"AIza", std::nullopt, S::Google}, {{"x-goog-api-key", "AIza"}}},
      {{"ya29.raw", std::nullopt, S::GoogleOAuth},
       {{"authorization", "Bearer ya29.raw"}, {"x-goog-api-client", "GeminiCLI/1.0"}}},
      {{"{json}", "ya29.t", S::GoogleOAuth}, {{"authorization", "Bearer ya29.t"}, {"x-goog-api-client", "GeminiCLI/1.0"}}},
      {{"chatgpt", std::nullopt, S::CodexOAuth},
       {{"authorization", "Bearer chatgpt"}, {"originator", "codex_cli_rs"}, {"version", "0.169.0"}}},
      {{"xai", std::nullopt, S::XaiOAuth}, {{"authorization", "Bearer xai"}}},
      {{"a\tb", std::nullopt, S::Anthropic}, {{"x-api-key", "a\tb"}}},
      {{"\xe4\xbd\xa0", std::nullopt, S::Bearer}, {{"authorization", "Bearer \xe4\xbd\xa0"}}},
  };
  for (const auto& c : cases) {
    auto headers = ClaudeAdapter{}.get_auth_headers(c.auth);
    ASSERT_TRUE(headers.has_value()) << c.auth.api_key;
    EXPECT_EQ(*headers, c.expected) << c.auth.api_key;
  }
}

TEST(ClaudeAdapter, CopilotHeaders) {
  auto headers = ClaudeAdapter{}.get_auth_headers({"copilot-token", std::nullopt, AuthStrategy::GitHubCopilot});
  ASSERT_TRUE(headers.has_value());
  ASSERT_EQ(headers->size(), 12U);
  EXPECT_EQ(headers->front(), (std::pair<std::string, std::string>{"authorization", "Bearer copilot-token"}));
  EXPECT_EQ((*headers)[1].first, "editor-version");
  EXPECT_EQ((*headers)[10].first, "x-request-id");
  EXPECT_EQ((*headers)[10].second, (*headers)[11].second);
}

// A credential holding a control character is refused with the one header-value error for every
// strategy; nothing is produced that could be sent.
TEST(ClaudeAdapter, InvalidHeaderValue) {
  for (AuthStrategy strategy : {AuthStrategy::Anthropic, AuthStrategy::ClaudeAuth, AuthStrategy::Bearer,
                                AuthStrategy::Google, AuthStrategy::GoogleOAuth, AuthStrategy::GitHubCopilot,
                                AuthStrategy::CodexOAuth, AuthStrategy::XaiOAuth}) {
    for (std::string key : {std::string("sk\nInjected: 1"), std::string("sk\r"), std::string("sk\x7f"),
                            std::string("sk\0x", 4)}) {
      auto headers = ClaudeAdapter{}.get_auth_headers({key, std::nullopt, strategy});
      ASSERT_FALSE(headers.has_value()) << static_cast<int>(strategy);
      EXPECT_EQ(headers.error().kind(), ProxyError::Kind::AuthError);
      EXPECT_EQ(headers.error().to_string(), kInvalidHeader);
    }
  }
  // The second credential is checked too.
  auto headers = ClaudeAdapter{}.get_auth_headers({"ok", std::string("t\n"), AuthStrategy::GoogleOAuth});
  ASSERT_FALSE(headers.has_value());
  EXPECT_EQ(headers.error().to_string(), kInvalidHeader);
}

TEST(ClaudeAdapter, BuildUrl) {
  struct Case {
    std::string_view base;
    std::string_view endpoint;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"https://api.anthropic.com", "/v1/messages", "https://api.anthropic.com/v1/messages"},
      {"https://relay.example/v1", "/v1/messages", "https://relay.example/v1/messages"},
      {"https://relay.example/v1", "/v1/messages?beta=true", "https://relay.example/v1/messages?beta=true"},
      {"https://relay.example/v1/", "v1/v1/messages", "https://relay.example/v1/messages"},
      {"https://relay.example///", "///v1/messages", "https://relay.example/v1/messages"},
      {"", "//v1/messages", "/v1/messages"},
      {"https://api.x.ai/v1", "/v1/messages?beta=true&x=1", "https://api.x.ai/v1/responses?beta=true&x=1"},
      {"https://api.x.ai/v1", "/v1/messages?", "https://api.x.ai/v1/responses"},
      {"https://api.x.ai/v1", "/v1/messages", "https://api.x.ai/v1/responses"},
      {"https://chatgpt.com/backend-api/codex", "/v1/messages?beta=true", "https://chatgpt.com/backend-api/codex/responses"},
      {"https://api.x.ai/v1/", "/v1/messages", "https://api.x.ai/v1/messages"},  // not exactly the sign-in base
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClaudeAdapter{}.build_url(c.base, c.endpoint), c.expected) << c.base << " + " << c.endpoint;
  }
}

TEST(ClaudeAdapter, NeedsTransform) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::string_view meta;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"typed Copilot with the Anthropic format", R"({})", R"({"providerType": "github_copilot", "apiFormat": "anthropic"})",
       true},
      {"xAI sign-in", R"({})", R"({"providerType": "xai_oauth"})", true},
      {"ChatGPT sign-in", R"({})", R"({"providerType": "codex_oauth"})", true},
      {"Chat format", R"({})", R"({"apiFormat": "openai_chat"})", true},
      {"Responses format", R"({"api_format": "openai_responses"})", {}, true},
      {"Gemini format", R"({"api_format": "gemini_native"})", {}, true},
      {"Anthropic", R"({"env": {"ANTHROPIC_BASE_URL": "https://api.anthropic.com"}})", {}, false},
      {"format in capitals", R"({})", R"({"apiFormat": "OPENAI_CHAT"})", false},
      {"Copilot domain only in the path", R"({"base_url": "https://relay.example/githubcopilot.com"})", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudeAdapter{}.needs_transform(provider(c.settings, c.meta)), c.expected) << c.name;
}

TEST(ClaudeAdapter, TransformRequest) {
  const json::value body = {{"model", "claude-x"},
                            {"max_tokens", 10},
                            {"system", "be brief"},
                            {"messages", json::array{json::object{{"role", "user"}, {"content", "hi"}}}}};
  auto same = ClaudeAdapter{}.transform_request(body, provider(R"({"base_url": "https://a.example"})"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, body);

  auto chat = ClaudeAdapter{}.transform_request(body, provider(R"({"base_url": "https://a.example"})",
                                                               R"({"apiFormat": "openai_chat"})"));
  ASSERT_TRUE(chat.has_value()) << chat.error().to_string();
  ASSERT_TRUE(chat->is_object());
  // Chat Completions carries the system prompt as the first message.
  EXPECT_FALSE(chat->as_object().contains("system"));
  const json::value* first = chat->at("messages").as_array().if_contains(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->at("role"), "system");
}

}  // namespace
}  // namespace vevodaz::proxy::providers
