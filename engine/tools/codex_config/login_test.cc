#include "engine/tools/codex_config/login.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/tools/codex_config/url_host.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;

json::value doc(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

std::string b64url(std::string_view bytes) { return formats::text::base64_encode(bytes, Base64Alphabet::kUrlSafe, false); }

// A JWT from its header and payload JSON texts; the signature is never examined.
std::string jwt(std::string_view header, std::string_view payload, std::string_view signature = "sig") {
  return b64url(header) + "." + b64url(payload) + "." + std::string(signature);
}

TEST(CodexLoginTest, LoginMaterialPredicates) {
  struct Case {
    std::string auth;
    bool login;       // codex_auth_has_login_material
    bool account;     // codex_auth_has_openai_account_material
    bool credential;  // codex_auth_has_credential_login_material
  };
  const std::vector<Case> cases = {
      {R"({"auth_mode":"chatgpt"})", false, false, false},
      {R"({"OPENAI_API_KEY":"  "})", false, false, false},
      {R"({"OPENAI_API_KEY":7})", false, false, false},
      {R"({"OPENAI_API_KEY":["k"]})", false, false, false},
      {R"({"something":false})", true, false, false},  // an unknown key counts by content
      {R"({"something":0})", true, false, false},
      {R"({"something":""," other":[],"x":{}})", false, false, false},
      {R"({"auth_mode":null,"OPENAI_API_KEY":"sk"})", true, true, false},
      {R"({"auth_mode":null,"OPENAI_API_KEY":"sk","bedrock_api_key":"b"})", true, false, true},
      {R"({"OPENAI_API_KEY":"sk","bedrock_access_keys":{"a":1}})", true, false, false},
      {R"({"OPENAI_API_KEY":"sk","bedrock_access_keys":null})", true, true, false},
      {R"({"auth_mode":"chatgpt","tokens":{"refresh_token":" r "}})", true, true, true},
      {R"({"auth_mode":"chatgptAuthTokens","tokens":{"access_token":""}})", true, false, false},
      {R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk","tokens":{"id_token":"i"}})", true, true, true},
      {R"({"auth_mode":"apikey","tokens":{"id_token":"i"}})", true, false, true},
      {R"({"auth_mode":"agentIdentity","agent_identity":{"id":1}})", true, true, true},
      {R"({"auth_mode":"agentIdentity"})", false, false, false},
      {R"({"auth_mode":"personalAccessToken","personal_access_token":"p"})", true, true, true},
      {R"({"auth_mode":"personalAccessToken","OPENAI_API_KEY":"sk"})", true, false, false},
      {R"({"auth_mode":"ChatGPT","tokens":{"id_token":"i"}})", true, false, true},  // modes are case-sensitive
      {R"({"auth_mode":1,"OPENAI_API_KEY":"sk"})", true, false, false},
      // Without a mode, a personal access token decides alone.
      {R"({"personal_access_token":"  ","OPENAI_API_KEY":"sk"})", true, false, false},
      {R"({"personal_access_token":true,"bedrock_api_key":"b"})", true, true, true},
      {R"({"tokens":{"id_token":"i"}})", true, true, true},
      {R"({"tokens":[]})", false, false, false},
      {R"([{"OPENAI_API_KEY":"sk"}])", false, false, false},
      {R"("sk")", false, false, false},
  };
  for (const auto& c : cases) {
    const json::value auth = doc(c.auth);
    EXPECT_EQ(codex_auth_has_login_material(auth), c.login) << c.auth;
    EXPECT_EQ(codex_auth_has_openai_account_material(auth), c.account) << c.auth;
    EXPECT_EQ(codex_auth_has_credential_login_material(auth), c.credential) << c.auth;
  }
}

TEST(CodexLoginTest, IdTokenSubjects) {
  const std::string header = R"({"alg":"RS256"})";
  struct Case {
    std::string token;
    std::optional<std::string> subject;
  };
  const std::vector<Case> cases = {
      {jwt(header, R"({"sub":"user-1"})"), "user-1"},
      {jwt(header, R"({"sub":"  user-1 \n"})"), "user-1"},
      {jwt(header, R"({"sub":"user-1"})", ""), "user-1"},  // the signature may be empty
      {jwt(header, R"({"sub":"user-1"})") + ".x", std::nullopt},  // four parts
      {b64url(header) + "." + b64url(R"({"sub":"user-1"})"), std::nullopt},  // two parts
      {jwt(R"({"typ":"JWT"})", R"({"sub":"user-1"})"), std::nullopt},  // header without alg
      {jwt(R"({"alg":" "})", R"({"sub":"user-1"})"), std::nullopt},
      {jwt(R"({"alg":5})", R"({"sub":"user-1"})"), std::nullopt},
      {jwt(header, R"({"sub":"   "})"), std::nullopt},
      {jwt(header, R"({"sub":42})"), std::nullopt},
      {jwt(header, R"(["sub"])"), std::nullopt},
      {jwt(header, R"({"sub":"a","sub":"b"} x)"), std::nullopt},  // trailing characters
      {"not a token", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_codex_id_token_subject(c.token), c.subject) << c.token;

  // Padding "=" and non-zero spare bits both fail the strict decoding: {"sub":"abc"} is 13 bytes,
  // 18 symbols whose last carries 4 spare bits.
  const std::string payload = b64url(R"({"sub":"abc"})");
  ASSERT_EQ(payload.size() % 4, 2u);
  EXPECT_TRUE(extract_codex_id_token_subject(b64url(header) + "." + payload + ".s"));
  EXPECT_FALSE(extract_codex_id_token_subject(b64url(header) + "." + payload + "==.s"));
  std::string loose = payload;
  loose.back() = static_cast<char>(loose.back() + 1);  // one spare bit set
  EXPECT_FALSE(extract_codex_id_token_subject(b64url(header) + "." + loose + ".s"));
  // Standard-alphabet symbols are not base64url.
  EXPECT_FALSE(extract_codex_id_token_subject(b64url(header) + "." + "+/" + payload.substr(2) + ".s"));

  // The identity is "sub:" and the trimmed subject, read only from a string "/tokens/id_token".
  const json::value auth = {{"tokens", {{"id_token", jwt(header, R"({"sub":" u-7 "})")}}}};
  EXPECT_EQ(extract_codex_auth_user_identity(auth), "sub:u-7");
  EXPECT_EQ(extract_codex_auth_user_identity(doc(R"({"tokens":{"id_token":7}})")), std::nullopt);
  EXPECT_EQ(extract_codex_auth_user_identity(doc(R"({"id_token":"x"})")), std::nullopt);
  EXPECT_EQ(extract_codex_auth_user_identity(doc("[]")), std::nullopt);
}

TEST(CodexLoginTest, ManagedShape) {
  struct Case {
    std::string auth;
    std::optional<std::string> account;
  };
  const std::string tokens = R"("tokens":{"id_token":"i","account_id":" ws-1 ","access_token":"a","refresh_token":"r"})";
  const std::vector<Case> cases = {
      {"{" + tokens + R"(,"auth_mode":"chatgpt","last_refresh":"t","OPENAI_API_KEY":null})", "ws-1"},
      {"{" + tokens + R"(,"auth_mode":"chatgpt"})", "ws-1"},
      {"{" + tokens + R"(,"auth_mode":"chatgpt","OPENAI_API_KEY":"PROXY_MANAGED"})", "ws-1"},
      {"{" + tokens + R"(,"auth_mode":"chatgpt","OPENAI_API_KEY":"sk-1"})", std::nullopt},
      {"{" + tokens + R"(,"auth_mode":"chatgpt","OPENAI_API_KEY":" PROXY_MANAGED"})", std::nullopt},
      {"{" + tokens + R"(,"auth_mode":"chatgpt","OPENAI_API_KEY":1})", std::nullopt},
      {"{" + tokens + R"(,"auth_mode":"chatgpt","extra":null})", std::nullopt},  // another top-level key
      {"{" + tokens + R"(,"auth_mode":"apikey"})", std::nullopt},
      {"{" + tokens + "}", std::nullopt},
      {R"({"auth_mode":"chatgpt","tokens":{"account_id":"w","access_token":"a","scope":"x"}})", std::nullopt},
      {R"({"auth_mode":"chatgpt","tokens":{"account_id":"w","access_token":"a"}})", "w"},
      {R"({"auth_mode":"chatgpt","tokens":{"account_id":"w","access_token":" "}})", std::nullopt},
      {R"({"auth_mode":"chatgpt","tokens":{"account_id":" ","access_token":"a"}})", std::nullopt},
      {R"({"auth_mode":"chatgpt","tokens":{"refresh_token":"r"}})", std::nullopt},
      {R"({"auth_mode":"chatgpt"})", std::nullopt},
      {R"({"auth_mode":"chatgpt","tokens":"x"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_codex_managed_oauth_account_id(doc(c.auth)), c.account) << c.auth;
}

TEST(CodexLoginTest, ManagedValueHasTheShapeAndOrder) {
  const json::value with_id = codex_managed_oauth_auth_value("ws-1", "acc", std::string_view("id.t.x"), "ref", "2026-01-01T00:00:00Z");
  EXPECT_EQ(formats::json::write_compact(with_id).value(),
            R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"id.t.x","access_token":"acc",)"
            R"("refresh_token":"ref","account_id":"ws-1"},"last_refresh":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(extract_codex_managed_oauth_account_id(with_id), "ws-1");
  const json::value without_id = codex_managed_oauth_auth_value(" ws-2 ", " acc ", std::nullopt, "", "");
  EXPECT_EQ(formats::json::write_compact(without_id).value(),
            R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"access_token":" acc ",)"
            R"("refresh_token":"","account_id":" ws-2 "},"last_refresh":""})");
  EXPECT_EQ(extract_codex_managed_oauth_account_id(without_id), "ws-2");
  EXPECT_EQ(extract_codex_managed_oauth_account_id(codex_managed_oauth_auth_value("ws", "", std::nullopt, "r", "")),
            std::nullopt);
  EXPECT_TRUE(codex_auth_has_openai_account_material(with_id));
}

TEST(CodexLoginTest, BearerTokenAndApiKey) {
  struct Case {
    std::optional<std::string> auth;
    std::optional<std::string> config;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {R"({"OPENAI_API_KEY":" sk "})", std::nullopt, "sk"},
      {R"({"OPENAI_API_KEY":" sk "})", "experimental_bearer_token = \"tok\"", "sk"},
      {R"({"OPENAI_API_KEY":"  "})", "experimental_bearer_token = \"tok\"", "tok"},
      {R"({"OPENAI_API_KEY":"  "})", std::nullopt, std::nullopt},
      {R"({"OPENAI_API_KEY":5})", "experimental_bearer_token = \" tok \"", "tok"},
      {std::nullopt, "experimental_bearer_token = \"  \"", std::nullopt},
      {std::nullopt, "experimental_bearer_token = 5", std::nullopt},
      {std::nullopt, "# experimental_bearer_token\n[", std::nullopt},
      {std::nullopt, "model = \"m\"\n[", std::nullopt},  // no mention: never parsed
      // A built-in provider id uses only the top-level key.
      {std::nullopt, "model_provider = \"openai\"\n[model_providers.openai]\nexperimental_bearer_token = \"t\"\n",
       std::nullopt},
      {std::nullopt,
       "experimental_bearer_token = \"top\"\nmodel_provider = \"amazon-bedrock-runtime\"\n"
       "[model_providers.amazon-bedrock-runtime]\nexperimental_bearer_token = \"own\"\n",
       "top"},
      // Another provider's blank token is used (and gives nothing) even with a top-level token.
      {std::nullopt,
       "experimental_bearer_token = \"top\"\nmodel_provider = \"r\"\n[model_providers.r]\nexperimental_bearer_token = \" \"\n",
       std::nullopt},
      {std::nullopt, "experimental_bearer_token = \"top\"\nmodel_provider = \" r \"\n[model_providers.r]\nname = \"x\"\n",
       "top"},
      {std::nullopt,
       "experimental_bearer_token = \"top\"\nmodel_provider = \"r\"\n[model_providers.r]\nexperimental_bearer_token = 1\n",
       "top"},
      {std::nullopt, "experimental_bearer_token = \"top\"\nmodel_provider = \"  \"\n", "top"},
      {std::nullopt, "model_provider = \"r\"\nmodel_providers = { r = { experimental_bearer_token = \"inline\" } }\n",
       "inline"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    json::value auth = c.auth ? doc(*c.auth) : json::value();
    std::optional<std::string_view> config;
    if (c.config) config = *c.config;
    EXPECT_EQ(extract_codex_api_key(c.auth ? &auth : nullptr, config), c.key) << "case " << i;
    if (!c.auth && c.config) EXPECT_EQ(extract_codex_experimental_bearer_token(*c.config), c.key) << "case " << i;
  }
}

// The Codex kind of the provider record's usage credentials goes through this reader.
TEST(CodexLoginTest, UsageCredentialsOfAProvider) {
  struct Case {
    std::string settings;
    std::string base_url, api_key;
  };
  const std::vector<Case> cases = {
      {R"({"auth":{"OPENAI_API_KEY":"  sk-1  "}})", "", "sk-1"},
      {R"({"auth":{"OPENAI_API_KEY":7}})", "", ""},
      {R"({"auth":{"OPENAI_API_KEY":" "},"config":"model_provider = \"r\"\nbase_url = \"https://top\"\n[model_providers.r]\nbase_url = \"https://r.example/v1/\"\nexperimental_bearer_token = \" tok \"\n"})",
       "https://r.example/v1", "tok"},
      {R"({"auth":{"OPENAI_API_KEY":"sk"},"config":"not toml ["})", "", "sk"},
      {R"({"auth":{},"config":42})", "", ""},
      {R"({"auth":"x","config":null})", "", ""},
      {R"({"config":"base_url = \"https://top/\"\nexperimental_bearer_token = \"t\""})", "https://top", "t"},
      {R"([])", "", ""},
  };
  for (const auto& c : cases) {
    Provider p;
    p.settings_config = doc(c.settings);
    auto [url, key] = p.resolve_usage_credentials(AppType::Codex, usage_credentials);
    EXPECT_EQ(url, c.base_url) << c.settings;
    EXPECT_EQ(key, c.api_key) << c.settings;
  }
}

TEST(CodexUrlHostTest, LenientHostOfABaseUrl) {
  struct Case {
    std::string url;
    std::string after_scheme;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://User:Pw@[FE80::1]:8443/v1", "User:Pw@[FE80::1]:8443/v1", "fe80::1"},
      {"API.Example.COM./v1", "API.Example.COM./v1", "api.example.com"},  // no "://": read from the start
      {"1http://example.com", "1http://example.com", "1http"},            // a scheme never starts with a digit
      {"://example.com", "://example.com", ""},
      {"git+ssh://a@b@host.example:22", "a@b@host.example:22", "host.example"},
      {"https://host.example?x=/y", "host.example?x=/y", "host.example"},
      {"https://", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_after_scheme(c.url), c.after_scheme) << c.url;
    EXPECT_EQ(codex_url_host(c.url), c.host) << c.url;
  }
  EXPECT_EQ(codex_url_host(" \tHTTPS://Host.Example \n"), "host.example");  // trimmed first
  constexpr std::string_view kDomains[] = {".Example.com", "other.example"};
  EXPECT_TRUE(codex_url_host_matches_any("https://example.com./v1", kDomains));
  EXPECT_TRUE(codex_url_host_matches_any("https://api.EXAMPLE.com", kDomains));
  EXPECT_FALSE(codex_url_host_matches_any("https://notexample.com", kDomains));
  EXPECT_FALSE(codex_url_host_matches_any("https://example.com.evil.test", kDomains));
  EXPECT_FALSE(codex_url_host_matches_any("https://", kDomains));
}

}  // namespace
}  // namespace vevodaz::codex_config
