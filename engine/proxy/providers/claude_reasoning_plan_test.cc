#include "engine/proxy/providers/claude_reasoning_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::claude_reasoning {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& value) { return formats::json::write_compact(value).value(); }

Provider make_provider(std::string_view meta, std::string name = "Relay") {
  Provider provider;
  provider.id = "p1";
  provider.name = std::move(name);
  provider.settings_config = json::object{};
  if (!meta.empty()) provider.meta = ProviderMeta::from_json_text(meta).value();
  return provider;
}

constexpr const char* kRelay = "https://relay.example/v1";
constexpr const char* kNoLog = "";

struct PlanCase {
  const char* name;
  const char* meta;
  const char* base_url;
  const char* request;
  EffortPlan expected;
  const char* reason;  // kNoLog: no record
};

void expect_plans(std::span<const PlanCase> cases, std::string_view provider_name = "Relay") {
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const json::value request = parse(c.request);
    EXPECT_EQ(plan(request, make_provider(c.meta, std::string(provider_name)), c.base_url), c.expected);
    const auto records = logs.records();
    if (std::string_view(c.reason).empty()) {
      for (const auto& record : records) EXPECT_NE(record.target, "proxy::providers::claude_reasoning");
      continue;
    }
    const json::value* model = request.is_object() ? request.as_object().if_contains("model") : nullptr;
    const std::string model_text = model != nullptr && model->is_string() ? std::string(model->get_string()) : "";
    EXPECT_EQ(logs.count("proxy::providers::claude_reasoning", spdlog::level::debug,
                         "[Reasoning] Claude 路由档位：provider=p1, model=" + model_text +
                             ", plan=" + c.expected.debug_form() + ", reason=" + c.reason),
              1);
  }
}

TEST(ClaudeReasoningPlan, OverridesSignInsAndModelFamilies) {
  const EffortPlan omit = EffortPlan::omit();
  const EffortPlan unchanged = EffortPlan::unchanged();
  const char* thinking_high = R"({"model":"gpt-5","thinking":{"type":"enabled","budget_tokens":20000}})";
  const PlanCase cases[] = {
      {"passthrough with blanks acts", R"({"claudeReasoningEffort":" passthrough\t"})", kRelay, thinking_high,
       EffortPlan::send("high"), "override:passthrough"},
      {"passthrough without a request omits", R"({"claudeReasoningEffort":"passthrough"})", kRelay,
       R"({"model":"gpt-5"})", omit, "override:passthrough"},
      {"passthrough with thinking disabled omits even for an effort model",
       R"({"claudeReasoningEffort":"passthrough"})", kRelay,
       R"({"model":"gpt-5","thinking":{"type":"disabled"},"output_config":{"effort":"high"}})", omit,
       "override:passthrough"},
      {"passthrough keeps max", R"({"claudeReasoningEffort":"passthrough"})", kRelay,
       R"({"model":"x","thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})", EffortPlan::send("max"),
       "override:passthrough"},
      {"off", R"({"claudeReasoningEffort":"off"})", kRelay, thinking_high, omit, "override:off"},
      {"capitalised passthrough has no effect", R"({"claudeReasoningEffort":"Passthrough"})", kRelay, thinking_high,
       unchanged, kNoLog},
      {"an effort word has no effect", R"({"claudeReasoningEffort":"high"})", kRelay,
       R"({"model":"gpt-4o","thinking":{"type":"adaptive"}})", omit, "non-reasoning-model"},
      {"an effort model keeps the translator's", "", kRelay, thinking_high, unchanged, kNoLog},
      {"o-series", "", kRelay, R"({"model":"o3-mini"})", unchanged, kNoLog},
      {"Copilot sign-in whatever the model", R"({"providerType":"github_copilot"})", kRelay,
       R"({"model":"llama-3"})", unchanged, kNoLog},
      {"ChatGPT sign-in", R"({"providerType":"codex_oauth"})", "", R"({"model":"gpt-4o"})", unchanged, kNoLog},
      {"xAI sign-in", R"({"providerType":"xai_oauth"})", "", R"({"model":"grok-3"})", unchanged, kNoLog},
      {"Copilot API base URL", "", "https://api.githubcopilot.com", R"({"model":"gpt-4o"})", unchanged, kNoLog},
      {"Copilot API subdomain", "", "https://api.individual.githubcopilot.com/", R"({"model":"gpt-4o"})", unchanged,
       kNoLog},
      // Hosts that only spell the Copilot domain are no Copilot API.
      {"host ending in the Copilot domain's letters", "", "https://evilgithubcopilot.com/v1", R"({"model":"gpt-4o"})",
       omit, "non-reasoning-model"},
      {"Copilot host under another domain", "", "https://api.githubcopilot.com.evil.example/v1",
       R"({"model":"gpt-4o"})", omit, "non-reasoning-model"},
      {"Copilot host in the query", "", "https://relay.example/v1?to=api.githubcopilot.com", R"({"model":"gpt-4o"})",
       omit, "non-reasoning-model"},
      {"provider path and lower-cased family", "", kRelay, R"({"model":"openai/GPT-4o-mini"})", omit,
       "non-reasoning-model"},
      {"gpt-0", "", kRelay, R"({"model":" gpt-0 "})", omit, "non-reasoning-model"},
      {"llama under a vendor path", "", kRelay, R"({"model":"meta/llama-3.1-70b"})", omit, "non-reasoning-model"},
      {"chatgpt-4o-latest", "", kRelay, R"({"model":"chatgpt-4o-latest"})", omit, "non-reasoning-model"},
      {"a bare gpt- is not caught by the family rule", "", kRelay,
       R"({"model":"gpt-","thinking":{"type":"enabled","budget_tokens":100}})", EffortPlan::send("low"),
       "conservative"},
      {"gpt-5 family is no non-reasoning model", "", kRelay, R"({"model":"gpt-5x"})", unchanged, kNoLog},
      {"Mistral API with a requested effort", "", "https://api.mistral.ai/v1",
       R"({"model":"mistral-large","thinking":{"type":"adaptive"}})", omit, "mistral-chunked-content"},
      {"effort word in capitals is no request", "", kRelay,
       R"({"model":"claude-sonnet-4","thinking":{"type":"enabled"},"output_config":{"effort":"HIGH"}})", omit,
       "thinking-off"},
      {"no thinking is no request", "", kRelay, R"({"model":"claude-sonnet-4","output_config":{"effort":"high"}})",
       omit, "thinking-off"},
      {"unknown vendor: max capped at high", "", kRelay,
       R"({"model":"claude-sonnet-4","thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})",
       EffortPlan::send("high"), "conservative"},
      {"unknown vendor: medium kept", "", "",
       R"({"model":"claude-sonnet-4","thinking":{"type":"enabled","budget_tokens":5000}})", EffortPlan::send("medium"),
       "conservative"},
      {"no model text", "", kRelay, R"({"model":5,"thinking":{"type":"adaptive"}})", EffortPlan::send("high"),
       "conservative"},
  };
  expect_plans(cases);
}

TEST(ClaudeReasoningPlan, VendorInferredFromNameBaseUrlAndModel) {
  const auto request = [](std::string model) {
    return R"({"model":")" + model + R"(","thinking":{"type":"adaptive"}})";
  };
  const std::string deepseek = request("deepseek-chat");
  const std::string kimi = request("kimi-k2");
  const std::string step = request("step-3.7-flash");
  const std::string claude = request("claude-sonnet-4");
  const PlanCase cases[] = {
      {"DeepSeek maps xhigh to high", "", kRelay, deepseek.c_str(), EffortPlan::send("high"), "vendor"},
      {"Kimi has no effort", "", kRelay, kimi.c_str(), EffortPlan::omit(), "vendor-without-effort"},
      {"StepFun passthrough is capped", "", "https://api.stepfun.com/v1", step.c_str(), EffortPlan::send("high"), "vendor"},
      {"OpenCode maps with no level list to nothing", "", "https://opencode.ai/zen/v1", claude.c_str(),
       EffortPlan::omit(), "vendor"},
  };
  expect_plans(cases);
  // The provider's name is part of the vendor text: OpenRouter caps at xhigh.
  const PlanCase named[] = {
      {"OpenRouter by name", "", kRelay, claude.c_str(), EffortPlan::send("xhigh"), "vendor"},
  };
  expect_plans(named, "My OpenRouter");
}

TEST(ClaudeReasoningPlan, VendorRecordsDecide) {
  CodexChatReasoningConfig effort_none;
  effort_none.supports_effort = true;
  effort_none.effort_param = "  none ";
  CodexChatReasoningConfig no_effort;
  no_effort.supports_effort = false;
  CodexChatReasoningConfig unset_effort;
  CodexChatReasoningConfig deepseek;
  deepseek.supports_effort = true;
  deepseek.effort_param = "reasoning_effort";
  deepseek.effort_value_mode = "deepseek";
  CodexChatReasoningConfig zen = deepseek;
  zen.effort_value_mode = "zen";  // no level list here: nothing to choose from
  CodexChatReasoningConfig passthrough = deepseek;
  passthrough.effort_value_mode = "passthrough";
  CodexChatReasoningConfig no_mode = deepseek;
  no_mode.effort_value_mode.reset();
  CodexChatReasoningConfig capitalised_none = deepseek;
  capitalised_none.effort_param = "None";

  struct Case {
    const char* name;
    std::optional<CodexChatReasoningConfig> vendor;
    const char* requested;
    EffortPlan expected;
    std::string_view reason;
  };
  const Case cases[] = {
      {"no record", std::nullopt, "xhigh", EffortPlan::send("high"), "conservative"},
      {"effort parameter none with blanks", effort_none, "high", EffortPlan::omit(), "vendor-without-effort"},
      {"effort parameter None is a name", capitalised_none, "max", EffortPlan::send("max"), "vendor"},
      {"no effort support", no_effort, "high", EffortPlan::omit(), "vendor-without-effort"},
      {"effort support unset", unset_effort, "high", EffortPlan::omit(), "vendor-without-effort"},
      {"value mode maps", deepseek, "xhigh", EffortPlan::send("high"), "vendor"},
      {"value mode maps max", deepseek, "max", EffortPlan::send("max"), "vendor"},
      {"value mode maps to nothing", zen, "high", EffortPlan::omit(), "vendor"},
      {"passthrough mode is capped", passthrough, "max", EffortPlan::send("high"), "vendor"},
      {"no mode is capped", no_mode, "low", EffortPlan::send("low"), "vendor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VendorDecision decided = plan_for_vendor(c.vendor, c.requested);
    EXPECT_EQ(decided.plan, c.expected);
    EXPECT_EQ(decided.reason, c.reason);
  }
}

TEST(ClaudeReasoningPlan, RequestedEffort) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {R"({})", std::nullopt},
      {R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"}})", std::nullopt},
      {R"({"thinking":{"type":5},"output_config":{"effort":"high"}})", std::nullopt},
      {R"({"thinking":"enabled","output_config":{"effort":"high"}})", std::nullopt},
      {R"({"thinking":{"type":"enabled"},"output_config":{"effort":"xhigh"}})", "xhigh"},
      {R"({"thinking":{"type":"enabled"},"output_config":{"effort":"max"}})", "max"},
      {R"({"thinking":{"type":"enabled"},"output_config":{"effort":"minimal"}})", std::nullopt},
      {R"({"thinking":{"type":"enabled","budget_tokens":2000},"output_config":{"effort":7}})", "low"},
      {R"({"thinking":{"type":"enabled","budget_tokens":8000}})", "medium"},
      {R"({"thinking":{"type":"adaptive"}})", "xhigh"},
      {R"({"thinking":{"type":"auto"}})", std::nullopt},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(requested_effort(parse(request)), expected);
  }
}

TEST(ClaudeReasoningPlan, ConservativeAndDebugForms) {
  EXPECT_EQ(conservative("low"), "low");
  EXPECT_EQ(conservative("medium"), "medium");
  EXPECT_EQ(conservative("high"), "high");
  EXPECT_EQ(conservative("xhigh"), "high");
  EXPECT_EQ(conservative("max"), "high");
  EXPECT_EQ(EffortPlan::unchanged().debug_form(), "Unchanged");
  EXPECT_EQ(EffortPlan::omit().debug_form(), "Omit");
  EXPECT_EQ(EffortPlan::send("high").debug_form(), "Send(\"high\")");
}

TEST(ClaudeReasoningPlan, ApplyWritesTheDecision) {
  struct Case {
    const char* name;
    const char* body;
    const char* format;
    EffortPlan plan;
    const char* expected;
  };
  const Case cases[] = {
      {"chat omit moves the last member into the gap", R"({"reasoning_effort":"high","model":"m","n":1})",
       "openai_chat", EffortPlan::omit(), R"({"n":1,"model":"m"})"},
      {"chat omit without effort", R"({"model":"m"})", "openai_chat", EffortPlan::omit(), R"({"model":"m"})"},
      {"chat send replaces in place", R"({"reasoning_effort":"xhigh","model":"m"})", "openai_chat",
       EffortPlan::send("high"), R"({"reasoning_effort":"high","model":"m"})"},
      {"chat send inserts", R"({"model":"m"})", "openai_chat", EffortPlan::send("low"),
       R"({"model":"m","reasoning_effort":"low"})"},
      {"chat leaves Responses fields", R"({"reasoning":{"effort":"high"}})", "openai_chat", EffortPlan::omit(),
       R"({"reasoning":{"effort":"high"}})"},
      {"responses omit keeps summary", R"({"reasoning":{"effort":"high","summary":"auto"},"model":"m"})",
       "openai_responses", EffortPlan::omit(), R"({"reasoning":{"summary":"auto"},"model":"m"})"},
      {"responses omit drops an emptied reasoning", R"({"reasoning":{"effort":"high"},"model":"m","n":1})",
       "openai_responses", EffortPlan::omit(), R"({"n":1,"model":"m"})"},
      {"responses omit leaves a non-object reasoning", R"({"reasoning":"high"})", "openai_responses",
       EffortPlan::omit(), R"({"reasoning":"high"})"},
      {"responses omit leaves chat fields", R"({"reasoning_effort":"high"})", "openai_responses", EffortPlan::omit(),
       R"({"reasoning_effort":"high"})"},
      {"responses send replaces a string", R"({"reasoning":"high","model":"m"})", "openai_responses",
       EffortPlan::send("low"), R"({"reasoning":{"effort":"low"},"model":"m"})"},
      {"responses send keeps other members", R"({"reasoning":{"summary":"auto","effort":"max"}})",
       "openai_responses", EffortPlan::send("high"), R"({"reasoning":{"summary":"auto","effort":"high"}})"},
      {"responses send inserts", R"({"model":"m"})", "openai_responses", EffortPlan::send("medium"),
       R"({"model":"m","reasoning":{"effort":"medium"}})"},
      {"unchanged", R"({"reasoning_effort":"high"})", "openai_chat", EffortPlan::unchanged(),
       R"({"reasoning_effort":"high"})"},
      {"another format", R"({"reasoning_effort":"high"})", "anthropic", EffortPlan::omit(),
       R"({"reasoning_effort":"high"})"},
      {"not an object", R"(["reasoning_effort"])", "openai_chat", EffortPlan::send("high"), R"(["reasoning_effort"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = parse(c.body);
    apply(body, c.format, c.plan);
    EXPECT_EQ(compact(body), c.expected);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::claude_reasoning
