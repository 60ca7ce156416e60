/*
 * Exercises the translation object as the forwarder would, through its methods, and compares the
 * resulting JSON as compact text. Small providers and request bodies are parsed from literals,
 * passed through one or more rewrites and written out again. Several tests run a rewrite a second
 * time on its own output, since a repeated pass must report no change. Because the comparison is
 * textual, the order of members is part of what is expected.
 */
#include "engine/proxy/providers/codex_translation.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex {
namespace {

// Broken test JSON is reported as a failure and replaced by null, so no empty result is
// dereferenced.
boost::json::value translation_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string translation_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// The default id "p" is not the seeded official one, so a test has to ask for "codex-official" by
// name.
Provider translation_provider(std::string_view settings, std::string id = "p") {
  Provider p;
  p.id = std::move(id);
  p.name = "Vendor";
  p.settings_config = translation_json(settings);
  return p;
}

// The TOML puts the model at the top level and the URL and wire_api in the table that
// model_provider = "k" selects, so reading the chat format depends on following that name.
constexpr std::string_view kChatConfig =
    R"({"config": "model = \"up-model\"\nmodel_provider = \"k\"\n[model_providers.k]\nbase_url = \"https://api.kimi.com/coding/v1\"\nwire_api = \"chat\"\n"})";

TEST(CodexRequestTranslationTest, RoutingPredicates) {
  const CodexRequestTranslation seam;
  const Provider chat = translation_provider(kChatConfig);
  const Provider anthropic = translation_provider(R"({"api_format": "anthropic"})");
  EXPECT_TRUE(seam.codex_provider_uses_chat_completions(chat));
  EXPECT_FALSE(seam.codex_provider_uses_chat_completions(anthropic));
  EXPECT_TRUE(seam.should_convert_codex_responses_to_anthropic(anthropic, "/v1/responses?x=1"));
  EXPECT_FALSE(seam.should_convert_codex_responses_to_anthropic(anthropic, "/v1/chat/completions"));
  EXPECT_TRUE(seam.is_codex_responses_endpoint("/responses/compact"));
  EXPECT_FALSE(seam.is_codex_responses_endpoint("/v1/responses/"));
  EXPECT_TRUE(seam.is_codex_official_provider(translation_provider(R"({"auth": {}})", "codex-official")));
  EXPECT_FALSE(seam.is_codex_official_provider(chat));
}

TEST(CodexRequestTranslationTest, AttemptStagesEditTheBody) {
  const CodexRequestTranslation seam;
  const Provider chat = translation_provider(kChatConfig);

  boost::json::value body = translation_json(R"({"model":"gpt-5"})");
  // The config's model "up-model" replaces the client's "gpt-5" because the provider is a chat
  // one.
  seam.apply_codex_chat_upstream_model(chat, body);
  EXPECT_EQ(translation_text(body), R"({"model":"up-model"})");
  body = translation_json(R"({"model":"gpt-5"})");
  // This provider has a model of its own but nothing that marks it as chat, so the chat variant
  // leaves "gpt-5" in place. The general variant below then does replace it with "m".
  seam.apply_codex_chat_upstream_model(translation_provider(R"({"model": "m", "base_url": "https://x/v1"})"), body);
  EXPECT_EQ(translation_text(body), R"({"model":"gpt-5"})");
  seam.apply_codex_upstream_model(translation_provider(R"({"model": "m"})"), body);
  EXPECT_EQ(translation_text(body), R"({"model":"m"})");

  // The client's own cache key wins over its session id; the session id stands in for a blank one.
  body = translation_json(R"({"model":"m"})");
  seam.inject_codex_chat_prompt_cache_key(chat, body, std::string("client-key"), std::string("session"));
  EXPECT_EQ(translation_text(body), R"({"model":"m","prompt_cache_key":"client-key"})");
  // The body still carries "client-key" from the call before, so this also shows that an existing
  // key is overwritten.
  seam.inject_codex_chat_prompt_cache_key(chat, body, std::string(" "), std::string("session"));
  EXPECT_EQ(translation_text(body), R"({"model":"m","prompt_cache_key":"session"})");

  body = translation_json(R"({"tools":[{"type":"web_search"}],"include":["output.encrypted_content"],"a":1})");
  // The hosted search is the only tool and the encrypted content the only include entry; after
  // both strips the two arrays are gone altogether, not left empty.
  EXPECT_TRUE(seam.strip_codex_hosted_web_search(body));
  EXPECT_TRUE(seam.strip_codex_openai_only_request_fields(body));
  EXPECT_EQ(translation_text(body), R"({"a":1})");
  // False on the second run: the result tells whether something was removed.
  EXPECT_FALSE(seam.strip_codex_openai_only_request_fields(body));
}

TEST(CodexRequestTranslationTest, WrapsMoonshotStyleRefSiblings) {
  const CodexRequestTranslation seam;
  boost::json::value body = translation_json(R"({"model":"kimi-k2","tools":[{"type":"function","function":{"name":"edit",
      "parameters":{"type":"object","properties":{"path":{"$ref":"#/$defs/Path","description":"File to edit"}},
      "$defs":{"Path":{"type":"string"}}}}}]})");
  // The count is of tools changed. In the result the description stays beside the new "allOf", the
  // "$ref" becomes its single element, and "$defs" is kept so the reference still resolves.
  EXPECT_EQ(seam.wrap_ref_siblings_in_chat_tools(body), 1u);
  EXPECT_EQ(translation_text(body),
            R"({"model":"kimi-k2","tools":[{"type":"function","function":{"name":"edit","parameters":{"type":"object",)"
            R"("properties":{"path":{"description":"File to edit","allOf":[{"$ref":"#/$defs/Path"}]}},)"
            R"("$defs":{"Path":{"type":"string"}}}}}]})");
  // A "$ref" alone inside "allOf" has no siblings left, so a second pass changes nothing.
  EXPECT_EQ(seam.wrap_ref_siblings_in_chat_tools(body), 0u);
}

TEST(CodexRequestTranslationTest, TranslatesResponsesRequestsForChatUpstreams) {
  const CodexRequestTranslation seam;
  std::optional<CodexChatReasoningConfig> settings{std::in_place};
  settings->supports_thinking = true;
  settings->thinking_param = "enable_thinking";
  // The reasoning item stands just before the call, which lets the test see whether its text is
  // attached to the assistant message made from that call.
  const char* request = R"({"model":"m","instructions":"be brief","reasoning":{"effort":"high"},"store":false,)"
                        R"("input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"r"}]},)"
                        R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}]})";
  // With settings and keep_reasoning_content, effort "high" turns into "enable_thinking":true and
  // the summary "r" into reasoning_content. The instructions become a system message, and "store"
  // is not carried over.
  auto kept = seam.responses_to_chat_completions(translation_json(request), settings, true);
  // ASSERT ends the test on an error, before the result is dereferenced.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(translation_text(*kept),
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"assistant","content":null,)"
            R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],)"
            R"("reasoning_content":"r"}],"enable_thinking":true})");
  // Without settings and with the flag off, both reasoning fields vanish while the messages and
  // the call c1 stay the same.
  auto dropped = seam.responses_to_chat_completions(translation_json(request), std::nullopt, false);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(translation_text(*dropped),
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"assistant","content":null,)"
            R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
}

TEST(CodexRequestTranslationTest, FillsGeminiThoughtSignaturesOfTheCurrentTurn) {
  const CodexRequestTranslation seam;
  boost::json::value body = translation_json(
      R"({"model":"gemini-3-pro-preview","messages":[{"role":"user","content":"a"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"old","type":"function"}]},)"
      R"({"role":"tool","tool_call_id":"old","content":"r"},{"role":"user","content":"b"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function"},)"
      R"({"id":"c2","type":"function"}]}]})");
  // Only c1 is filled. The call "old" lies before the last user message "b" and so belongs to an
  // earlier turn, and c2 is the second call of its message, where only the first one is signed.
  EXPECT_EQ(seam.fill_gemini_thought_signature_fallback(body), 1u);
  EXPECT_EQ(translation_text(body),
            R"({"model":"gemini-3-pro-preview","messages":[{"role":"user","content":"a"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"old","type":"function"}]},)"
            R"({"role":"tool","tool_call_id":"old","content":"r"},{"role":"user","content":"b"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
            R"("extra_content":{"google":{"thought_signature":"skip_thought_signature_validator"}}},)"
            R"({"id":"c2","type":"function"}]}]})");
  // Filled once: a second pass finds every first call signed.
  EXPECT_EQ(seam.fill_gemini_thought_signature_fallback(body), 0u);
  // Older Gemini models are left alone.
  body = translation_json(R"({"model":"gemini-2.5-pro","messages":[{"role":"assistant","tool_calls":[{"id":"c"}]}]})");
  // The call is unsigned and no user message follows it, so it is the model name that keeps the
  // count at 0.
  EXPECT_EQ(seam.fill_gemini_thought_signature_fallback(body), 0u);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex
