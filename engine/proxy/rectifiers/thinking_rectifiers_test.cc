#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/rectifiers/thinking_budget_rectifier.h"
#include "engine/proxy/rectifiers/thinking_rectifier.h"

namespace vevodaz::proxy {
namespace {

namespace json = boost::json;

TEST(ThinkingSignatureRectifier, RecognisesRefusedThinkingHistories) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"error":{"message":"Invalid `signature` in `thinking` block"}})", true},                     // 1
      {"Thought signature is not valid", true},                                                       // 2
      {"messages.1: Must start with a thinking block", true},                                         // 3
      {"Expected `thinking` or `redacted_thinking`, but found `tool_use`", true},                     // 4
      {"content.0.signature: Field required", true},                                                  // 5
      {"signature: Extra inputs are not permitted", true},                                            // 6
      {"thinking blocks cannot be modified", true},                                                   // 7
      {"非法请求", true},                                                                              // 8
      {R"({"error":{"type":"invalid_request_error","message":"max_tokens too large"}})", false},
      {"Invalid Request: bad", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(thinking_rectifier::should_rectify_thinking_signature(text, {}), expected) << text;
  }
  database::RectifierConfig off;
  off.request_thinking_signature = false;
  EXPECT_FALSE(thinking_rectifier::should_rectify_thinking_signature("thinking cannot be modified", off));
  off = {};
  off.enabled = false;
  EXPECT_FALSE(thinking_rectifier::should_rectify_thinking_signature("thinking cannot be modified", off));
  EXPECT_FALSE(thinking_rectifier::should_rectify_thinking_signature(std::nullopt, {}));
}

TEST(ThinkingSignatureRectifier, RemovesThinkingBlocksSignaturesAndToolTurnThinking) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
    std::size_t thinking, redacted, signatures;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"any role, order kept",
       R"({"messages":[{"role":"user","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"redacted_thinking","data":"d"},{"type":"tool_use","id":"1","signature":"s","name":"n","input":{}}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":{}}]}]})",
       1, 1, 1, true},
      {"enabled thinking with a tool turn goes",
       R"({"thinking":{"type":"enabled","budget_tokens":2000},"model":"m","messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"1","name":"n","input":{}}]},{"role":"user","content":"ok"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":{}}]},{"role":"user","content":"ok"}]})",
       1, 0, 0, true},
      {"text-only last assistant keeps thinking",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[{"type":"text","text":"x"}]}]})",
       R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[{"type":"text","text":"x"}]}]})",
       0, 0, 0, false},
      {"adaptive stays",
       R"({"thinking":{"type":"adaptive"},"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":{}}]}]})",
       R"({"thinking":{"type":"adaptive"},"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"n","input":{}}]}]})",
       0, 0, 0, false},
      {"content becomes empty, strings untouched",
       R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]},{"role":"user","content":"s"}]})",
       R"({"messages":[{"role":"assistant","content":[]},{"role":"user","content":"s"}]})", 1, 0, 0, true},
      {"odd shapes", R"({"messages":{"a":1}})", R"({"messages":{"a":1}})", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = json::parse(c.body);
    const auto r = thinking_rectifier::rectify_anthropic_request(body);
    EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.expected)));  // member order too
    EXPECT_EQ(r.thinking_blocks, c.thinking);
    EXPECT_EQ(r.redacted_thinking_blocks, c.redacted);
    EXPECT_EQ(r.signature_fields, c.signatures);
    EXPECT_EQ(r.applied, c.applied);
  }
}

TEST(ThinkingBudgetRectifier, RecognisesBudgetAndDisabledRefusals) {
  using thinking_budget_rectifier::should_rectify_thinking_budget;
  using thinking_budget_rectifier::should_rectify_thinking_disabled;
  EXPECT_TRUE(should_rectify_thinking_budget("thinking.budget_tokens: Input should be greater than or equal to 1024", {}));
  EXPECT_TRUE(should_rectify_thinking_budget("Thinking budget tokens must be >= 1024", {}));
  EXPECT_FALSE(should_rectify_thinking_budget("budget_tokens must be greater than or equal to 1024", {}));
  EXPECT_TRUE(should_rectify_thinking_disabled("thinking type disabled is not allowed for this model", {}));
  EXPECT_TRUE(should_rectify_thinking_disabled("Thinking disabled: model requires adaptive thinking", {}));
  database::RectifierConfig off;
  off.request_thinking_budget = false;
  EXPECT_FALSE(should_rectify_thinking_budget("thinking budget_tokens >= 1024", off));
  EXPECT_FALSE(should_rectify_thinking_disabled("thinking disabled not allowed", off));
}

TEST(ThinkingBudgetRectifier, RepairsAndReportsBothSnapshots) {
  struct Case {
    const char* name;
    bool budget;
    const char* body;
    const char* expected;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"small budget", true, R"({"max_tokens":1024,"thinking":{"type":"enabled","budget_tokens":512}})",
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})", true},
      {"large max_tokens stays", true, R"({"max_tokens":32001})",
       R"({"max_tokens":32001,"thinking":{"type":"enabled","budget_tokens":32000}})", true},
      {"32000 is raised", true, R"({"max_tokens":32000,"thinking":"x"})",
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})", true},
      {"adaptive untouched", true, R"({"thinking":{"type":"adaptive"}})", R"({"thinking":{"type":"adaptive"}})", false},
      {"already repaired", true, R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})",
       R"({"max_tokens":64000,"thinking":{"type":"enabled","budget_tokens":32000}})", false},
      {"disabled goes", false, R"({"model":"m","thinking":{"type":"disabled"},"max_tokens":5})",
       R"({"model":"m","max_tokens":5})", true},
      {"enabled stays", false, R"({"thinking":{"type":"enabled"}})", R"({"thinking":{"type":"enabled"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = json::parse(c.body);
    const auto r = c.budget ? thinking_budget_rectifier::rectify_thinking_budget(body)
                            : thinking_budget_rectifier::rectify_thinking_disabled(body);
    EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.expected)));
    EXPECT_EQ(r.changed, c.changed);
  }
  json::value body = json::parse(R"({"max_tokens":1024,"thinking":{"type":"enabled","budget_tokens":512}})");
  const auto r = thinking_budget_rectifier::rectify_thinking_budget(body);
  EXPECT_EQ(r.before,
            R"(BudgetRectifySnapshot { max_tokens: Some(1024), thinking_type: Some("enabled"), thinking_budget_tokens: Some(512) })");
  EXPECT_EQ(r.after,
            R"(BudgetRectifySnapshot { max_tokens: Some(64000), thinking_type: Some("enabled"), thinking_budget_tokens: Some(32000) })");
  json::value empty = json::parse(R"({"thinking":{"budget_tokens":1.5}})");
  EXPECT_EQ(thinking_budget_rectifier::snapshot_budget(empty).debug_text(),
            "BudgetRectifySnapshot { max_tokens: None, thinking_type: None, thinking_budget_tokens: None }");
}

}  // namespace
}  // namespace vevodaz::proxy
