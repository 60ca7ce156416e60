/*
 * Runs the Copilot link code from request to settings and compares whole results as text. One
 * table covers the settings built from each configuration shape and API format, a second the
 * refusals with their messages, and a last test calls CopilotLinkConfig::parse directly to see
 * values the builder does not pass on. Requests come from one helper, so a case states only its
 * key, configuration and format.
 */
#include "engine/deeplink/copilot_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/deeplink/link_test_support.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::deeplink {
namespace {

using testing::b64;
using testing::json_text;

// The model has blanks around it and the endpoint lists two URLs, so each successful case also
// shows that the model is trimmed and the first URL is used. Passing {} as the key means the link
// has none, which differs from a blank key.
DeepLinkImportRequest copilot_request(std::optional<std::string> api_key, std::optional<std::string> config = {}) {
  DeepLinkImportRequest r;
  r.model = " m2 ";
  r.endpoint = "https://relay.example/v1, https://b.example";
  r.api_key = std::move(api_key);
  if (config) r.config = b64(*config);
  return r;
}

// A success becomes its JSON and a failure its message, so one string comparison serves both, and
// an unexpected error is printed in full.
std::string shown(const Result<boost::json::value>& v) { return v ? json_text(*v) : v.error().to_string(); }

TEST(CopilotLinkTest, BothSettingsShapes) {
  struct Case {
    DeepLinkImportRequest request;
    std::optional<ApiFormat> format;
    std::string expected;
  };
  // The blanks and the repeated m1 are deliberate: the token comes out as "tok", and " m2 " equals
  // the link's model once trimmed, leaving only m1 to add. The baseUrl here does not reach the
  // settings, which use the link's endpoint.
  const std::string provider_shape =
      R"({"provider":{"baseUrl":"https://x","bearerToken":"  tok  "},"models":[{"id":"m1"},{"id":" m2 "},{"id":"m1"}]})";
  // The comparison is on text, so the order of members is checked too: type, wireApi where
  // present, baseUrl, then the credential. The Gemini case pins the fallback to "completions".
  const std::vector<Case> cases = {
      {copilot_request(" sk-1 "), {},
       R"({"provider":{"type":"openai","wireApi":"completions","baseUrl":"https://relay.example/v1","apiKey":"sk-1"},"models":[{"id":"m2"}]})"},
      {copilot_request("k"), ApiFormat::kAnthropic,
       R"({"provider":{"type":"anthropic","baseUrl":"https://relay.example/v1","apiKey":"k"},"models":[{"id":"m2"}]})"},
      {copilot_request("k"), ApiFormat::kOpenaiResponses,
       R"({"provider":{"type":"openai","wireApi":"responses","baseUrl":"https://relay.example/v1","apiKey":"k"},"models":[{"id":"m2"}]})"},
      {copilot_request("k"), ApiFormat::kGeminiNative,
       R"({"provider":{"type":"openai","wireApi":"completions","baseUrl":"https://relay.example/v1","apiKey":"k"},"models":[{"id":"m2"}]})"},
      // Provider shape: the bearer token serves when the link has no key; the configuration's other
      // models follow the link's model.
      {copilot_request({}, provider_shape), {},
       R"({"provider":{"type":"openai","wireApi":"completions","baseUrl":"https://relay.example/v1","bearerToken":"tok"},"models":[{"id":"m2"},{"id":"m1"}]})"},
      // Environment shape: only the link's model.
      {copilot_request("k", R"({"env":{"COPILOT_MODEL":"other","COPILOT_PROVIDER_BEARER_TOKEN":"t"}})"), {},
       R"({"provider":{"type":"openai","wireApi":"completions","baseUrl":"https://relay.example/v1","apiKey":"k"},"models":[{"id":"m2"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(build_copilot_settings(c.request, c.format)), c.expected);
}

TEST(CopilotLinkTest, Refusals) {
  struct Case {
    DeepLinkImportRequest request;
    std::string expected;
  };
  auto no_model = copilot_request("k");
  // A blank model counts as missing, and this is tested before the configuration or the credential
  // is looked at.
  no_model.model = "  ";
  // Configuration cases use the valid key "k" so that only the configuration can fail. The blank
  // key beside a usable bearer token shows that there is no fallback once the link has a key. The
  // apiKey-only configuration shows that such a key does not replace the link's.
  const std::vector<Case> cases = {
      {no_model, "copilot providers need a model; add 'model' to the link"},
      {copilot_request("   ", R"({"provider":{"bearerToken":"t"}})"), "Invalid Copilot CLI credential in link"},
      {copilot_request("${TOKEN}"), "Invalid Copilot CLI credential in link"},
      {copilot_request("{env:TOKEN}"), "Invalid Copilot CLI credential in link"},
      {copilot_request({}, R"({"provider":{"bearerToken":"{file:~/.token}"}})"), "Invalid Copilot CLI credential in link"},
      {copilot_request({}), "Copilot CLI needs an API key or bearer token"},
      {copilot_request({}, R"({"provider":{"apiKey":"k"}})"), "Copilot CLI needs an API key or bearer token"},
      {copilot_request("k", R"({"provider":[1]})"), "Copilot CLI provider config must be an object"},
      {copilot_request("k", R"([1])"), "Copilot CLI provider config must be an object"},
      {copilot_request("k", R"({"env":"x"})"), "Copilot CLI provider config must be an object"},
      {copilot_request("k", R"({"provider":{},"models":{}})"), "Copilot CLI models must be an array"},
      {copilot_request("k", R"({"provider":{},"models":[{"id":"${M}"}]})"), "Each Copilot CLI model needs a literal model ID"},
      {copilot_request("k", R"({"provider":{},"models":[{"name":"m"}]})"), "Each Copilot CLI model needs a literal model ID"},
      {copilot_request("k", R"({"provider":{},"models":[{"id":"  "}]})"), "Each Copilot CLI model needs a literal model ID"},
      {copilot_request("k", R"({"provider":{},"models":["m"]})"), "Each Copilot CLI model needs a literal model ID"},
  };
  // The invalid-input label is added here, so the table holds only the English detail.
  for (const auto& c : cases) EXPECT_EQ(shown(build_copilot_settings(c.request, {})), "无效输入: " + c.expected);
}

TEST(CopilotLinkTest, ParseReadsEitherShape) {
  // The parsed JSON is a temporary that ends with this statement; the checks below can still read
  // the result because its fields are strings of their own. " a " and "a" merge after trimming,
  // while the blank apiKey and the numeric bearerToken both come out absent.
  auto provider = CopilotLinkConfig::parse(*formats::json::parse(
      R"({"provider":{"baseUrl":" https://x ","apiKey":" ","bearerToken":7},"models":[{"id":" a "},{"id":"a"},{"id":"b"}]})"));
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider->models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(provider->base_url, "https://x");
  EXPECT_FALSE(provider->api_key.has_value());
  EXPECT_FALSE(provider->bearer_token.has_value());

  // With neither `provider` nor `env` present, the top object itself is read as the environment
  // section.
  auto env = CopilotLinkConfig::parse(*formats::json::parse(
      R"({"COPILOT_MODEL":" ${M} ","COPILOT_PROVIDER_BASE_URL":"https://y","COPILOT_PROVIDER_API_KEY":"k"})"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->models, (std::vector<std::string>{"${M}"}));  // not checked here
  EXPECT_EQ(env->base_url, "https://y");
  EXPECT_EQ(env->api_key, "k");
}

}  // namespace
}  // namespace vevodaz::deeplink
