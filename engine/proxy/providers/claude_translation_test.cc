#include "engine/proxy/providers/claude_translation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_gemini/shadow.h"

namespace vevodaz::proxy::providers::claude {
namespace {

namespace json = boost::json;

json::value parse_json(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact_json(const json::value& value) { return formats::json::write_compact(value).value(); }

Provider make_translating_provider(std::string_view meta, std::string_view settings) {
  Provider provider;
  provider.id = "p1";
  provider.name = "Relay";
  provider.settings_config = parse_json(settings);
  if (!meta.empty()) provider.meta = ProviderMeta::from_json_text(meta).value();
  return provider;
}

// Records what the seam hands the translators.
class RecordingTranslationSet final : public ClaudeTranslations {
 public:
  mutable std::vector<std::string> calls;

  std::expected<json::value, ProxyError> anthropic_to_responses(json::value,
                                                                const std::optional<std::string>& prompt_cache_key,
                                                                bool, bool) const override {
    calls.push_back("responses key=" + prompt_cache_key.value_or("none"));
    return json::value(json::object{});
  }
  std::expected<json::value, ProxyError> anthropic_to_gemini_with_shadow(
      json::value, GeminiShadowStore* shadow_store, std::string_view provider_id,
      const std::optional<std::string>& session_id) const override {
    calls.push_back(fmt::format("gemini store={} provider={} session={}", shadow_store ? "yes" : "none", provider_id,
                                session_id.value_or("none")));
    return json::value(json::object{});
  }
};

TEST(ClaudeRequestTranslation, AnswersWithThisFolderNotTheInterimRules) {
  const ClaudeRequestTranslation seam;
  // The interim seam counted 1.0 as on and read a settings "apiFormat"; the real choice does neither.
  EXPECT_EQ(seam.get_claude_api_format(make_translating_provider("", R"({"openrouter_compat_mode":1.0})")), "anthropic");
  EXPECT_EQ(seam.get_claude_api_format(make_translating_provider("", R"({"apiFormat":"openai_chat"})")), "anthropic");
  EXPECT_EQ(seam.get_claude_api_format(make_translating_provider(R"({"providerType":"xai_oauth"})", "{}")), "openai_responses");
  EXPECT_TRUE(seam.api_format_needs_transform("gemini_native"));
  EXPECT_FALSE(seam.api_format_needs_transform("OPENAI_CHAT"));
  EXPECT_FALSE(seam.api_format_needs_transform("anthropic"));
}

TEST(ClaudeRequestTranslation, DispatchesWithTheForwardersSessionAndShadowStore) {
  auto fake = std::make_shared<RecordingTranslationSet>();
  const ClaudeRequestTranslation seam(fake);
  const Provider provider = make_translating_provider("", "{}");
  GeminiShadowStore store;
  ASSERT_TRUE(
      seam.transform_for_api_format(parse_json("{}"), provider, "openai_responses", " s-1 ", &store).has_value());
  ASSERT_TRUE(seam.transform_for_api_format(parse_json("{}"), provider, "gemini_native", " s-1 ", &store).has_value());
  ASSERT_TRUE(seam.transform_for_api_format(parse_json("{}"), provider, "gemini_native", std::nullopt, nullptr));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"responses key=s-1", "gemini store=yes provider=p1 session= s-1 ",
                                                   "gemini store=none provider=p1 session=none"}));
}

TEST(ClaudeRequestTranslation, DefaultTranslatorsTranslateChatResponsesAndGemini) {
  const ClaudeRequestTranslation seam;
  const Provider provider = make_translating_provider("", R"({"base_url":"https://relay.example"})");
  auto chat = seam.transform_for_api_format(parse_json(R"({"model":"o3","messages":[{"role":"user","content":"hi"}]})"),
                                            provider, "openai_chat", std::nullopt, nullptr);
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(compact_json(*chat), R"({"model":"o3","messages":[{"role":"user","content":"hi"}]})");
  auto responses = seam.transform_for_api_format(parse_json(R"({"model":"o3","messages":[]})"), provider,
                                                 "openai_responses", std::nullopt, nullptr);
  ASSERT_TRUE(responses.has_value());
  EXPECT_EQ(compact_json(*responses), R"({"model":"o3","input":[]})");
  auto gemini = seam.transform_for_api_format(
      parse_json(R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"hi"}]})"), provider,
      "gemini_native", std::nullopt, nullptr);
  ASSERT_TRUE(gemini.has_value());
  EXPECT_EQ(compact_json(*gemini), R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
  auto same = seam.transform_for_api_format(parse_json(R"({"a":1})"), provider, "anthropic", std::nullopt, nullptr);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(compact_json(*same), R"({"a":1})");
}

TEST(ClaudeRequestTranslation, RepairsReachTheBuiltFunctions) {
  const ClaudeRequestTranslation seam;
  json::value history = parse_json(
      R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]}]})");
  seam.normalize_anthropic_messages_for_provider(history, make_translating_provider("", "{}"), "anthropic");
  EXPECT_EQ(compact_json(history),
            R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"tool call"},)"
            R"({"type":"tool_use","id":"t","name":"n","input":{}}]}]})");

  json::value request = parse_json(R"({"model":"claude-opus-5"})");
  seam.make_default_adaptive_thinking_explicit(request, "claude-opus-5");
  EXPECT_EQ(compact_json(request), R"({"model":"claude-opus-5","thinking":{"type":"adaptive"}})");
  json::value other = parse_json(R"({"model":"claude-sonnet-4"})");
  seam.make_default_adaptive_thinking_explicit(other, "claude-sonnet-4");
  EXPECT_EQ(compact_json(other), R"({"model":"claude-sonnet-4"})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::claude
