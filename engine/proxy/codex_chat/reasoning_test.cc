#include "engine/proxy/codex_chat/reasoning.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers::codex {
namespace {

boost::json::value json_of(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

Provider provider(std::string name, std::string_view settings, std::string_view meta = "") {
  Provider p;
  p.id = "p";
  p.name = std::move(name);
  p.settings_config = json_of(settings);
  if (!meta.empty()) {
    auto m = ProviderMeta::from_json_text(meta);
    EXPECT_TRUE(m.has_value()) << meta;
    if (m) p.meta = *m;
  }
  return p;
}

// A record as "thinking/thinkingParam/effort/effortParam/mode/output", "-" for an absent mode.
std::string describe(const std::optional<CodexChatReasoningConfig>& c) {
  if (!c) return "none";
  auto b = [](const std::optional<bool>& v) { return v ? (*v ? "T" : "F") : "?"; };
  auto s = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  std::string out = std::string(b(c->supports_thinking)) + "/" + s(c->thinking_param) + "/" + b(c->supports_effort) +
                    "/" + s(c->effort_param) + "/" + s(c->effort_value_mode) + "/" + s(c->output_format);
  if (c->supported_effort_levels) {
    out += "/[";
    for (const auto& level : *c->supported_effort_levels) out += level + ",";
    out += "]";
  }
  return out;
}

TEST(CodexChatReasoningTest, InferredRows) {
  struct Case {
    std::string_view name, base_url, model, expected;
  };
  const Case cases[] = {
      {"OpenRouter", "https://gateway.example/v1", "", "F/none/T/reasoning.effort/openrouter/auto"},
      {"Mixed", "https://api.deepseek.com", "", "T/thinking/T/reasoning_effort/deepseek/reasoning_content"},
      {"openrouter deepseek", "https://api.deepseek.com", "deepseek-chat", "F/none/T/reasoning.effort/openrouter/auto"},
      {"SF", "https://api.SiliconFlow.cn/v1", "deepseek-v3", "T/enable_thinking/F/none/-/reasoning_content"},
      {"ModelScope", "", "qwen3", "T/enable_thinking/F/none/-/reasoning_content"},
      {"Zen", "https://opencode.ai/zen/v1", "kimi-k2", "T/none/T/reasoning_effort/zen/reasoning_content"},
      {"Le Chat", "https://API.MISTRAL.AI/v1", "magistral", "F/none/F/none/-/auto"},
      {"Neutral", "https://gw.example", "kimi-k2", "T/thinking/F/none/-/reasoning_content"},
      {"Neutral", "https://gw.example", "step-3.5-flash-2603", "T/none/T/reasoning_effort/low_high/reasoning"},
      {"Neutral", "https://api.stepfun.com/v1", "step-3", "T/none/F/reasoning_effort/passthrough/reasoning"},
      {"Neutral", "https://api.stepfun.com/v1", "step-3.7-flash", "T/none/T/reasoning_effort/passthrough/reasoning"},
      {"Moonshot", "", "", "T/thinking/F/none/-/reasoning_content"},
      {"Neutral", "https://api.z.ai/api/paas/v4", "", "T/thinking/F/none/-/reasoning_content"},
      {"Neutral", "", "GLM-4.6", "T/thinking/F/none/-/reasoning_content"},
      {"Bailian", "", "", "T/enable_thinking/F/none/-/reasoning_content"},
      {"Neutral", "https://api.minimaxi.com/v1", "", "T/reasoning_split/F/none/-/reasoning_details"},
      {"Neutral", "", "mimo-v2-flash", "T/thinking/F/none/-/reasoning_content"},
      {"Neutral", "https://gw.example", "gpt-5", "none"},
      {"", "", "", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(infer_chat_reasoning_config(c.name, c.base_url, c.model)), c.expected)
        << c.name << " | " << c.base_url << " | " << c.model;
  }
}

TEST(CodexChatReasoningTest, ResolvedRecords) {
  constexpr std::string_view kCatalog =
      R"({"base_url": "https://gw.example", "modelCatalog": {"models": [{"model": "other", "reasoningLevels": ["max"]},
          {"model": "zen-model", "reasoningLevels": ["low", 3, "high"], "reasoning_levels": ["ignored"]},
          {"model": "snake", "reasoning_levels": ["medium"]}, {"model": "empty", "reasoningLevels": []},
          {"model": "bad", "reasoningLevels": "low"}]}})";
  constexpr std::string_view kZen = R"({"codexChatReasoning": {"effortValueMode": "zen", "supportsEffort": true}})";
  struct Case {
    std::string name;
    Provider p;
    std::string_view request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"configured: effort fills in thinking and the parameter",
       provider("N", "{}", R"({"codexChatReasoning": {"supportsEffort": true, "effortParam": "None"}})"), "{}",
       "T/-/T/reasoning_effort/-/-"},
      {"configured: blank parameter", provider("N", "{}", R"({"codexChatReasoning": {"supportsEffort": true, "effortParam": "  "}})"),
       "{}", "T/-/T/reasoning_effort/-/-"},
      {"configured: thinking false stays false",
       provider("N", "{}", R"({"codexChatReasoning": {"supportsEffort": true, "supportsThinking": false, "effortParam": "effort"}})"),
       "{}", "F/-/T/effort/-/-"},
      {"configured without effort is kept as written",
       provider("N", "{}", R"({"codexChatReasoning": {"supportsEffort": false, "effortParam": "none"}})"), "{}",
       "?/-/F/none/-/-"},
      {"configured wins over inference", provider("OpenRouter", "{}", R"({"codexChatReasoning": {"outputFormat": "reasoning"}})"),
       "{}", "?/-/?/-/-/reasoning"},
      {"zen: catalogue levels by model, any case", provider("N", kCatalog, kZen), R"({"model": " ZEN-Model "})",
       "T/-/T/reasoning_effort/zen/-/[low,high,]"},
      {"zen: reasoning_levels when reasoningLevels is absent", provider("N", kCatalog, kZen), R"({"model": "snake"})",
       "T/-/T/reasoning_effort/zen/-/[medium,]"},
      {"zen: no catalogue entry", provider("N", kCatalog, kZen), R"({"model": "unlisted"})",
       "T/-/T/reasoning_effort/zen/-"},
      {"zen: empty list", provider("N", kCatalog, kZen), R"({"model": "empty"})", "T/-/T/reasoning_effort/zen/-"},
      {"zen: levels not an array", provider("N", kCatalog, kZen), R"({"model": "bad"})", "T/-/T/reasoning_effort/zen/-"},
      {"zen: no request model", provider("N", kCatalog, kZen), R"({"model": 5})", "T/-/T/reasoning_effort/zen/-"},
      {"inferred from the request model", provider("N", R"({"base_url": "https://gw.example"})"), R"({"model": "kimi-k2"})",
       "T/thinking/F/none/-/reasoning_content"},
      {"inferred from settings model when the request has none",
       provider("N", R"({"base_url": "https://gw.example", "model": " deepseek-chat "})"), "{}",
       "T/thinking/T/reasoning_effort/deepseek/reasoning_content"},
      {"inferred from the config's model and active base URL",
       provider("N", R"({"config": "model = \"m\"\nmodel_provider = \"v\"\n[model_providers.v]\nbase_url = \"https://api.minimax.io/v1\"\n"})"),
       "{}", "T/reasoning_split/F/none/-/reasoning_details"},
      {"baseURL when base_url is absent", provider("N", R"({"baseURL": "https://openrouter.ai/api/v1"})"), "{}",
       "F/none/T/reasoning.effort/openrouter/auto"},
      {"inferred zen gets catalogue levels",
       provider("N", R"({"base_url": "https://opencode.ai/zen/v1", "modelCatalog": {"models": [{"model": "m", "reasoningLevels": ["high"]}]}})"),
       R"({"model": "m"})", "T/none/T/reasoning_effort/zen/reasoning_content/[high,]"},
      {"no record and no rule", provider("N", R"({"base_url": "https://gw.example"})"), R"({"model": "gpt-5"})", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(resolve_codex_chat_reasoning_config(c.p, json_of(c.request))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex
