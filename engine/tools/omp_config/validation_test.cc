/*
 * Checks the provider rules with a table of JSON entries and the choice of the request URL with a
 * few direct calls. Each table row is parsed, passed to validate_provider and compared with the
 * expected verdict, and each refusal must carry the same error text. As that text does not name
 * the rule, many rows differ from an accepted one in a single detail, which shows what decided.
 */
#include "engine/tools/omp_config/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace vevodaz::omp_config {
namespace {

namespace json = boost::json;

// json::parse throws on malformed text, so a typing error in a row ends the test instead of
// passing as a refused entry.
json::value doc(std::string_view text) { return json::parse(text); }

TEST(OmpValidation, ProviderTable) {
  struct Case {
    std::string key;
    std::string value;
    bool ok;
  };
  // This model has both an `id` and an `api`, so in the rows that use it the verdict depends on
  // the provider around it.
  const std::string model = R"({"id":"m","api":"openai-completions"})";
  // Read the rows in groups. Those with models vary the URL, key and auth; those without models
  // show what counts as a setting, such as "disableStrictTools" true but not false. The later
  // model rows mostly use a provider with URL, key and the API "typesafe", so that only the model
  // can fail. The discovery rows pair each type with and without `api` or `injectV1`: "ollama"
  // fails alone and passes once the provider names an API.
  const std::vector<Case> cases = {
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"openai-completions"})", true},
      {"p", R"({"baseUrl":"u","models":[)" + model + "]}", false},
      {"p", R"({"baseUrl":"u","auth":"oauth","models":[)" + model + "]}", true},
      {"p", R"({"baseUrl":"u","auth":"none","models":[)" + model + "]}", true},
      {"p", R"({"baseUrl":"u","auth":"apiKey","models":[)" + model + "]}", false},
      {"p", R"({"apiKey":"k","models":[)" + model + "]}", false},  // models need a base URL
      {"p", "{}", false},
      {"p", R"({"disableStrictTools":false})", false},
      {"p", R"({"disableStrictTools":true})", true},
      {"p", R"({"auth":"none"})", true},
      {"p", R"({"auth":"other","baseUrl":"u"})", false},
      {"p", R"({"modelOverrides":{}})", false},
      {"p", R"({"modelOverrides":{"m":{}}})", true},
      {"p", R"({"apiKey":""})", false},
      {"p", R"({"baseUrl":"u","headers":{"a":1}})", false},
      {"p", R"({"baseUrl":"u","authHeader":"yes"})", false},
      {"p", R"({"baseUrl":"u","models":{}})", false},
      {"p", R"({"baseUrl":"u","models":[],"unknownKey":[1]})", true},
      // Models.
      {"p", R"({"baseUrl":"u","apiKey":"k","models":[{"id":"m","api":"openai-images"}]})", true},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"openai-images"})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","models":[{"id":"m"}]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"anthropic-messages","models":[{"id":"m"}]})", true},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":""}]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":["m"]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","contextWindow":0}]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","contextWindow":0.5}]})", true},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","maxTokens":-1}]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","input":[]}]})", true},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","input":["text","audio"]}]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","cost":{"input":1,"output":1,"cacheRead":1}}]})", false},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","cost":{"input":-1,"output":0,"cacheRead":-2.5,"cacheWrite":0}}]})", true},
      {"p", R"({"baseUrl":"u","apiKey":"k","api":"typesafe","models":[{"id":"m","baseUrl":""}]})", false},
      // Compatibility objects.
      {"p", R"({"baseUrl":"u","compat":{"thinkingFormat":"anthropic"}})", false},
      {"p", R"({"baseUrl":"u","compat":{"whenThinking":{"toolStrictMode":"all_strict"}}})", true},
      {"p", R"({"baseUrl":"u","compat":{"whenThinking":{"toolStrictMode":"some"}}})", false},
      {"p", R"({"baseUrl":"u","compat":"x"})", false},
      {"p", R"({"baseUrl":"u","compat":{"supportsStore":1}})", false},
      {"p", R"({"baseUrl":"u","compat":{"reasoningEffortMap":{"high":"h","custom":1}}})", true},
      {"p", R"({"baseUrl":"u","compat":{"reasoningEffortMap":{"max":2}}})", false},
      // Discovery.
      {"p", R"({"discovery":{"type":"ollama"}})", false},
      {"p", R"({"api":"openai-completions","discovery":{"type":"ollama"}})", true},
      {"p", R"({"discovery":{"type":"proxy","injectV1":true}})", false},
      {"p", R"({"discovery":{"type":"proxy"}})", true},
      {"p", R"({"api":"openai-completions","discovery":{"type":"openai-models-list","injectV1":"yes"}})", false},
      {"p", R"({"api":"openai-completions","discovery":{"type":"openai-models-list","injectV1":true}})", true},
      {"p", R"({"api":"openai-completions","discovery":{"type":"litellm","injectV1":true}})", false},
      {"p", R"({"discovery":{"type":"proxy","timeoutMs":0}})", false},
      {"p", R"({"discovery":{"type":"proxy","timeoutMs":1500}})", true},
      {"p", R"({"discovery":{"type":"other"}})", false},
      {"p", R"({"discovery":"proxy"})", false},
      // The key.
      {" \u3000 ", R"({"auth":"none"})", false},
      {"p", "[]", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong rows, each with its
  // key and JSON.
  for (const auto& c : cases) {
    auto got = validate_provider(c.key, doc(c.value));
    EXPECT_EQ(got.has_value(), c.ok) << c.key << " " << c.value;
    // The error may be read only when the result holds no value, hence the test before it. A row
    // that is wrongly accepted has already been reported above.
    if (!got) {
      EXPECT_EQ(got.error().to_string(), "配置错误: omp.errors.invalidProvider");
    }
  }
}

TEST(OmpValidation, RequestUrl) {
  // The spaces and the slash come back unchanged: the URL is neither trimmed nor normalized. The
  // "x" would appear only if the call failed.
  EXPECT_EQ(provider_base_url(doc(R"({"baseUrl":" u/ "})")).value_or("x"), " u/ ");
  // The empty provider URL is passed over, then the first model for having none, so the second
  // model's "m2" is returned.
  EXPECT_EQ(provider_base_url(doc(R"({"baseUrl":"","models":[{"id":"a"},{"baseUrl":"m2"}]})")).value_or("x"), "m2");
  // The two failures differ: a value that is not an object gives the general provider error, while
  // an object without any URL gives the message about the missing request URL.
  EXPECT_EQ(provider_base_url(doc("1")).error().to_string(), "配置错误: omp.errors.invalidProvider");
  EXPECT_EQ(provider_base_url(doc("{}")).error().to_string(), "无效输入: Oh My Pi provider has no request URL");
}

}  // namespace
}  // namespace vevodaz::omp_config
