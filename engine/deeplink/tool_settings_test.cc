/*
 * Pins the exact JSON text each settings builder yields, so that a changed key name, key order or
 * trimming choice fails a test. A request with deliberately padded values runs through all seven
 * builders, while other tests start from an almost empty request, leave the model out, or walk the
 * API formats. Builders that return a Result pass through a helper that renders value and error
 * alike as text, so one string comparison covers both outcomes.
 */
#include "engine/deeplink/tool_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/deeplink/link_test_support.h"

namespace vevodaz::deeplink {
namespace {

using testing::json_text;
using testing::outcome;

// The spaces inside the values matter: they show which builder trims the key or the model and
// which passes it on untouched. The endpoint lists two addresses, and only the first, without its
// surrounding blanks, may appear in a result.
DeepLinkImportRequest full() {
  DeepLinkImportRequest r;
  r.name = "Relay";
  r.endpoint = " https://relay.example/v1 , https://b.example";
  r.api_key = " sk-1 ";
  r.model = "  m1 ";
  return r;
}

// A refusal yields the error's text in place of JSON, so an unexpected failure shows as a readable
// mismatch instead of a dereference of a Result without a value.
std::string text(const Result<boost::json::value>& v) { return v ? json_text(*v) : v.error().to_string(); }

TEST(GeminiSettingsTest, EnvironmentEntries) {
  EXPECT_EQ(json_text(build_gemini_settings(full())),
            R"({"env":{"GEMINI_API_KEY":" sk-1 ","GOOGLE_GEMINI_BASE_URL":"https://relay.example/v1","GEMINI_MODEL":"  m1 "}})");
  // Key and endpoint are missing here, yet both entries stay: the key as null, the base URL as an
  // empty string.
  DeepLinkImportRequest only_model;
  only_model.model = "gemini-3";
  EXPECT_EQ(json_text(build_gemini_settings(only_model)),
            R"({"env":{"GEMINI_API_KEY":null,"GOOGLE_GEMINI_BASE_URL":"","GEMINI_MODEL":"gemini-3"}})");
  DeepLinkImportRequest no_model = full();
  no_model.model.reset();
  // A missing model drops its entry altogether instead of writing null, which leaves two of the
  // three members.
  EXPECT_EQ(build_gemini_settings(no_model).at("env").as_object().size(), 2u);
}

TEST(CatalogSettingsTest, EachToolsEntryInItsOwnShape) {
  struct Case {
    std::string tool;
    // Holds what the builder returned; the loop compares it with the row of the same index in the
    // separate list below.
    std::string expected;
  };
  const auto r = full();
  const std::vector<Case> cases = {
      {"pi", text(build_pi_settings(r, {}))},
      {"omp", text(build_omp_settings(r, ApiFormat::kAnthropic))},
      {"kimi", text(build_kimi_settings(r, ApiFormat::kOpenaiResponses))},
      {"hermes", json_text(build_hermes_settings(r, ApiFormat::kGeminiNative))},
      {"opencode", json_text(build_opencode_settings(r, {}))},
      {"workbuddy", text(build_workbuddy_settings(r))},
  };
  // Rows pair with `cases` by position, so adding or moving one means doing the same in the other
  // list. The padded model "  m1 " becomes "m1" for pi, omp, kimi and workbuddy but keeps its
  // blanks for hermes and opencode; only workbuddy trims " sk-1 ".
  const std::vector<std::string> expected = {
      R"({"name":"Relay","baseUrl":"https://relay.example/v1","apiKey":" sk-1 ","api":"openai-completions","models":[{"id":"m1","name":"m1"}]})",
      R"({"baseUrl":"https://relay.example/v1","apiKey":" sk-1 ","api":"anthropic-messages","models":[{"id":"m1","name":"m1"}]})",
      R"({"provider":{"type":"openai_responses","base_url":"https://relay.example/v1","api_key":" sk-1 "},"models":{"m1":{"model":"m1","max_context_size":131072,"capabilities":["tool_use"]}}})",
      R"({"name":"Relay","base_url":"https://relay.example/v1","api_key":" sk-1 ","api_mode":"chat_completions","models":[{"id":"  m1 ","name":"  m1 "}]})",
      R"({"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"https://relay.example/v1","apiKey":" sk-1 "},"models":{"  m1 ":{"name":"  m1 "}}})",
      R"({"vendor":"Relay","url":"https://relay.example/v1","apiKey":"sk-1","models":[{"id":"m1","supportsToolCall":true}]})",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].expected, expected[i]) << cases[i].tool;
}

TEST(CatalogSettingsTest, WithoutOptionalValues) {
  DeepLinkImportRequest r;
  r.model = "m";
  r.name = "";
  // Pi leaves out an empty name as well as an absent endpoint and key, whereas the next builders
  // write empty strings for what is missing.
  EXPECT_EQ(text(build_pi_settings(r, {})), R"({"api":"openai-completions","models":[{"id":"m","name":"m"}]})");
  EXPECT_EQ(text(build_omp_settings(r, {})),
            R"({"baseUrl":"","apiKey":"","api":"openai-completions","models":[{"id":"m","name":"m"}]})");
  EXPECT_EQ(text(build_kimi_settings(r, {})),
            R"({"provider":{"type":"openai","base_url":"","api_key":""},"models":{"m":{"model":"m","max_context_size":131072,"capabilities":["tool_use"]}}})");
  EXPECT_EQ(text(build_workbuddy_settings(r)),
            R"({"vendor":"","url":"","apiKey":"","models":[{"id":"m","supportsToolCall":true}]})");
  r.model.reset();
  // Without a model these two still succeed: Hermes omits the list, OpenCode keeps empty `options`
  // and `models` objects.
  EXPECT_EQ(json_text(build_hermes_settings(r, {})), R"({"api_mode":"chat_completions"})");
  EXPECT_EQ(json_text(build_opencode_settings(r, {})), R"({"npm":"@ai-sdk/openai-compatible","options":{},"models":{}})");
}

TEST(CatalogSettingsTest, ModelRequiredByFourTools) {
  DeepLinkImportRequest r;
  // A model of blank and tab trims to nothing and is refused just like an absent one, which the
  // second half of the test uses.
  r.model = " \t";
  EXPECT_EQ(outcome(build_pi_settings(r, {})), "无效输入: pi providers need a model; add 'model' to the link");
  EXPECT_EQ(outcome(build_omp_settings(r, {})), "无效输入: omp providers need a model; add 'model' to the link");
  r.model.reset();
  EXPECT_EQ(outcome(build_kimi_settings(r, {})), "无效输入: kimi providers need a model; add 'model' to the link");
  EXPECT_EQ(outcome(build_workbuddy_settings(r)), "无效输入: workbuddy providers need a model; add 'model' to the link");
}

TEST(CatalogSettingsTest, FormatVocabularies) {
  struct Case {
    std::optional<ApiFormat> format;
    std::string pi, kimi, hermes, opencode;
  };
  // The row without a format must equal the Chat Completions row. Hermes has no word of its own
  // for the Gemini format and falls back to "chat_completions".
  const std::vector<Case> cases = {
      {ApiFormat::kAnthropic, "anthropic-messages", "anthropic", "anthropic_messages", "@ai-sdk/anthropic"},
      {ApiFormat::kOpenaiChat, "openai-completions", "openai", "chat_completions", "@ai-sdk/openai-compatible"},
      {{}, "openai-completions", "openai", "chat_completions", "@ai-sdk/openai-compatible"},
      {ApiFormat::kOpenaiResponses, "openai-responses", "openai_responses", "codex_responses", "@ai-sdk/openai"},
      {ApiFormat::kGeminiNative, "google-generative-ai", "google-genai", "chat_completions", "@ai-sdk/google"},
  };
  const auto r = full();
  for (const auto& c : cases) {
    // Dereferencing the Result presumes success, which holds because full() carries a model. Oh My
    // Pi shares Pi's words, so it has no column of its own.
    EXPECT_EQ(build_pi_settings(r, c.format)->at("api").as_string(), c.pi);
    EXPECT_EQ(build_omp_settings(r, c.format)->at("api").as_string(), c.pi);
    EXPECT_EQ(build_kimi_settings(r, c.format)->at("provider").at("type").as_string(), c.kimi);
    EXPECT_EQ(build_hermes_settings(r, c.format).at("api_mode").as_string(), c.hermes);
    EXPECT_EQ(build_opencode_settings(r, c.format).at("npm").as_string(), c.opencode);
  }
}

}  // namespace
}  // namespace vevodaz::deeplink
