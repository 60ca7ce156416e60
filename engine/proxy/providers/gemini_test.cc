#include "engine/proxy/providers/gemini.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers {
namespace {

using forwarder::AuthHeaders;
using forwarder::AuthInfo;
using forwarder::AuthStrategy;

Provider provider(std::string_view settings) {
  auto parsed = formats::json::parse(settings);
  EXPECT_TRUE(parsed.has_value()) << settings;
  Provider p;
  p.id = "gem-1";
  p.name = "Gemini";
  p.settings_config = parsed ? *parsed : boost::json::value();
  return p;
}

constexpr std::string_view kInvalidHeader = "认证失败: invalid auth header value: failed to parse header value";

TEST(GeminiAdapter, Name) { EXPECT_EQ(GeminiAdapter{}.name(), "Gemini"); }

TEST(GeminiAdapter, BaseUrl) {
  struct Case {
    std::string_view settings;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {R"({"env": {"GOOGLE_GEMINI_BASE_URL": "https://g.example/"}, "base_url": "https://b.example"})",
       "https://g.example"},
      {R"({"env": {"GOOGLE_GEMINI_BASE_URL": 5}, "base_url": "https://b.example///"})", "https://b.example"},
      {R"({"base_url": null, "baseURL": " https://c.example/v1beta/ "})", " https://c.example/v1beta/ "},
      {R"({"baseURL": "https://c.example/v1beta//"})", "https://c.example/v1beta"},
      {R"({"env": {"GOOGLE_GEMINI_BASE_URL": "///"}})", ""},
  };
  for (const auto& c : cases) {
    auto base = GeminiAdapter{}.extract_base_url(provider(c.settings));
    ASSERT_TRUE(base.has_value()) << c.settings;
    EXPECT_EQ(*base, c.expected) << c.settings;
  }
  for (std::string_view settings : {R"({})", R"({"env": {}, "base_url": 1})", R"("text")"}) {
    auto base = GeminiAdapter{}.extract_base_url(provider(settings));
    ASSERT_FALSE(base.has_value()) << settings;
    EXPECT_EQ(base.error().kind(), ProxyError::Kind::ConfigError);
    EXPECT_EQ(base.error().to_string(), "配置错误: Gemini Provider 缺少 base_url 配置");
  }
}

TEST(GeminiAdapter, Credential) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::optional<std::string> api_key;  // none: no credential
    AuthStrategy strategy = AuthStrategy::Google;
    std::optional<std::string> access_token;
  };
  const std::vector<Case> cases = {
      {"plain API key", R"({"env": {"GEMINI_API_KEY": " AIzaKey "}})", "AIzaKey"},
      {"blank env key falls through to apiKey", R"({"env": {"GEMINI_API_KEY": "  "}, "apiKey": "k2"})", "k2"},
      {"api_key when apiKey is absent", R"({"api_key": "k3"})", "k3"},
      {"apiKey of another type ends the search", R"({"apiKey": 7, "api_key": "k3"})", std::nullopt},
      {"blank apiKey ends the search", R"({"apiKey": " ", "api_key": "k3"})", std::nullopt},
      {"nothing", R"({"env": {}})", std::nullopt},
      {"bare access token", R"({"apiKey": "ya29.a0AfH6"})", "ya29.a0AfH6", AuthStrategy::GoogleOAuth,
       "ya29.a0AfH6"},
      {"exactly the token prefix", R"({"apiKey": "ya29."})", "ya29.", AuthStrategy::GoogleOAuth, "ya29."},
      {"four characters of the prefix", R"({"apiKey": "ya29"})", "ya29"},
      {"JSON with only a text refresh_token", R"({"apiKey": "{\"refresh_token\": \"1//r\"}"})",
       R"({"refresh_token": "1//r"})", AuthStrategy::GoogleOAuth, ""},
      {"JSON with empty access_token and a refresh_token that is no text",
       R"({"apiKey": "{\"access_token\": \"\", \"refresh_token\": 5}"})", R"({"access_token": "", "refresh_token": 5})"},
      {"JSON with only a non-empty access_token", R"({"apiKey": "{\"access_token\": \"ya29.t\"}"})",
       R"({"access_token": "ya29.t"})", AuthStrategy::GoogleOAuth, "ya29.t"},
      {"JSON with an empty access_token and no refresh_token", R"({"apiKey": "{\"access_token\": \"\"}"})",
       R"({"access_token": ""})"},
      {"text starting with { that is not JSON", R"({"apiKey": "{not json"})", "{not json"},
  };
  for (const auto& c : cases) {
    auto auth = GeminiAdapter{}.extract_auth(provider(c.settings));
    ASSERT_EQ(auth.has_value(), c.api_key.has_value()) << c.name;
    if (!auth) continue;
    EXPECT_EQ(auth->api_key, *c.api_key) << c.name;
    EXPECT_EQ(auth->strategy, c.strategy) << c.name;
    EXPECT_EQ(auth->access_token, c.access_token) << c.name;
  }
}

TEST(GeminiAdapter, ParseOAuthCredentials) {
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials("  ya29.tok \n"), "ya29.tok");
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials(""), std::nullopt);
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials("AIzaKey"), std::nullopt);
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials("[1]"), std::nullopt);
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials(R"({"access_token": 3, "refresh_token": "r"})"), "");
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials(R"({"access_token": "a", "refresh_token": null})"), "a");
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials(R"({"access_token": "", "access_token": "t2"})"), "t2");
  EXPECT_EQ(GeminiAdapter::parse_oauth_credentials(R"({"access_token": "t", })"), std::nullopt);  // not JSON
}

TEST(GeminiAdapter, Headers) {
  struct Case {
    std::string_view name;
    AuthInfo auth;
    AuthHeaders expected;
  };
  const std::vector<Case> cases = {
      {"API key", {"AIzaKey", std::nullopt, AuthStrategy::Google}, {{"x-goog-api-key", "AIzaKey"}}},
      {"OAuth token",
       {"ya29.t", "ya29.t", AuthStrategy::GoogleOAuth},
       {{"authorization", "Bearer ya29.t"}, {"x-goog-api-client", "GeminiCLI/1.0"}}},
      {"OAuth with an empty token",
       {R"({"refresh_token": "r"})", "", AuthStrategy::GoogleOAuth},
       {{"authorization", "Bearer "}, {"x-goog-api-client", "GeminiCLI/1.0"}}},
      {"OAuth without a second credential",
       {"ya29.raw", std::nullopt, AuthStrategy::GoogleOAuth},
       {{"authorization", "Bearer ya29.raw"}, {"x-goog-api-client", "GeminiCLI/1.0"}}},
      {"another strategy sends the key", {"k", std::nullopt, AuthStrategy::Bearer}, {{"x-goog-api-key", "k"}}},
      {"a tab is allowed", {"a\tb", std::nullopt, AuthStrategy::Google}, {{"x-goog-api-key", "a\tb"}}},
  };
  for (const auto& c : cases) {
    auto headers = GeminiAdapter{}.get_auth_headers(c.auth);
    ASSERT_TRUE(headers.has_value()) << c.name;
    EXPECT_EQ(*headers, c.expected) << c.name;
  }
  for (const AuthInfo& bad : {AuthInfo{"key\n", std::nullopt, AuthStrategy::Google},
                              AuthInfo{"k", std::string("tok\x7f"), AuthStrategy::GoogleOAuth},
                              AuthInfo{std::string("a\0b", 3), std::nullopt, AuthStrategy::Google}}) {
    auto headers = GeminiAdapter{}.get_auth_headers(bad);
    ASSERT_FALSE(headers.has_value());
    EXPECT_EQ(headers.error().kind(), ProxyError::Kind::AuthError);
    EXPECT_EQ(headers.error().to_string(), kInvalidHeader);
  }
}

TEST(GeminiAdapter, BuildUrl) {
  struct Case {
    std::string_view base;
    std::string_view endpoint;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"https://g.example", "/v1beta/models/m:generateContent", "https://g.example/v1beta/models/m:generateContent"},
      {"https://g.example//", "//v1beta/models", "https://g.example/v1beta/models"},
      {"https://g.example/v1beta", "v1beta/models", "https://g.example/v1beta/models"},
      {"https://g.example/v1beta/v1beta/v1beta", "models", "https://g.example/v1beta/v1beta/models"},
      {"https://g.example/v1", "/v1/models?alt=sse", "https://g.example/v1/models?alt=sse"},
      {"https://g.example", "models", "https://g.example/models"},  // no version is added
      {"", "/v1beta/models", "/v1beta/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(GeminiAdapter{}.build_url(c.base, c.endpoint), c.expected) << c.base;
}

TEST(GeminiAdapter, KeepsTheInterfaceDefaults) {
  const GeminiAdapter adapter;
  const forwarder::ProviderAdapter& as_interface = adapter;
  const Provider p = provider(R"({"apiKey": "k"})");
  EXPECT_FALSE(as_interface.needs_transform(p));
  EXPECT_EQ(as_interface.provider_type(p), std::nullopt);
  auto body = as_interface.transform_request(boost::json::value{{"model", "m"}}, p);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, (boost::json::value{{"model", "m"}}));
}

}  // namespace
}  // namespace vevodaz::proxy::providers
