#include "engine/proxy/rectifiers/copilot_optimizer.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace vevodaz::proxy::copilot_optimizer {
namespace {

namespace json = boost::json;

TEST(CopilotOptimizer, ClassifiesRequests) {
  struct Case {
    const char* name;
    const char* body;
    bool beta;
    const char* initiator;
    bool warmup, compact, subagent;
  };
  const Case cases[] = {
      {"a tool result is the agent's, never a warm-up",
       R"({"tools":[],"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}]})",
       true, "agent", false, false, false},
      {"beta, plain text, empty tools: warm-up", R"({"tools":[],"messages":[{"role":"user","content":"hi"}]})", true,
       "user", true, false, false},
      {"the same without the beta header", R"({"tools":[],"messages":[{"role":"user","content":"hi"}]})", false,
       "user", false, false, false},
      {"compaction prefix in the system text",
       R"({"system":"You are a helpful AI assistant tasked with summarizing conversations so far.","messages":[{"role":"user","content":"go"}]})",
       true, "agent", false, true, false},
      {"only Pending Tasks: is no compaction", R"({"tools":[{}],"messages":[{"role":"user","content":"Pending Tasks: a"}]})",
       true, "user", false, false, false},
      {"the CRITICAL sentence in the last user text",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"CRITICAL: Respond with TEXT ONLY. Do NOT call any tools."}]}]})",
       false, "agent", false, true, false},
      {"last message from the assistant", R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
       false, "user", false, false, false},
      {"the same from a sub-agent",
       R"({"metadata":{"user_id":"u_agent_1"},"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
       false, "agent", false, false, true},
      {"sub-agent marker in a user message",
       R"({"messages":[{"role":"user","content":"__SUBAGENT_MARKER__ go"},{"role":"user","content":"x"}]})", true,
       "agent", false, false, true},
      {"no messages with the beta header", R"({"system":"You are a helpful AI assistant tasked with summarizing conversations"})",
       true, "user", true, false, false},
      {"a user message with odd content", R"({"messages":[{"role":"user","content":7}]})", false, "agent", false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = classify_request(json::parse(c.body), c.beta, true, true);
    EXPECT_EQ(got.initiator, c.initiator);
    EXPECT_EQ(got.is_warmup, c.warmup);
    EXPECT_EQ(got.is_compact, c.compact);
    EXPECT_EQ(got.is_subagent, c.subagent);
  }
  const auto off = classify_request(
      json::parse(R"({"system":"__SUBAGENT_MARKER__","messages":[{"role":"user","content":"Pending Tasks: Current Work:"}]})"),
      false, false, false);
  EXPECT_EQ(off.initiator, "user");
  EXPECT_FALSE(off.is_compact || off.is_subagent);
}

TEST(CopilotOptimizer, RewritesToolResults) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"a result for an earlier turn's call becomes text",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"k"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}]}]})",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"k"}]},{"role":"user","content":[{"type":"text","text":"[Tool result for t1]: x\ny"}]}]})"},
      {"two results, two texts; then a whitespace-only text is dropped",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"text","text":"A"},{"type":"tool_result","tool_use_id":"b","content":[]},{"type":"text","text":" "}]}]})",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1\nA"},{"type":"tool_result","tool_use_id":"b","content":[]}]}]})"},
      {"two results, one text: the text goes on the second",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_use_id":"b"},{"type":"text","text":"T"}]}]})",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_use_id":"b","content":"T"}]}]})"},
      {"results after a user turn are orphans: text turns, never merged",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}],"x":1},{"role":"user","content":[{"type":"tool_result","tool_use_id":"b"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c"}]}]})",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]},{"role":"user","content":[{"type":"text","text":"[Tool result for b]: "}]},{"role":"user","content":[{"type":"text","text":"[Tool result for c]: "}]}]})"},
      {"an image beside a result stops that message's merge",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},{"type":"image"},{"type":"text","text":"T"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},{"type":"image"},{"type":"text","text":"T"}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = json::parse(c.body);
    sanitize_orphan_tool_results(body);
    merge_tool_results(body);
    EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.expected)));
  }
  json::value only_results = json::parse(
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"b"}],"x":1},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c"}]},{"role":"assistant","content":"k"}]})");
  merge_tool_results(only_results);  // three consecutive result-only turns become one
  EXPECT_EQ(json::serialize(only_results),
            R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},{"type":"tool_result","tool_use_id":"b"},)"
            R"({"type":"tool_result","tool_use_id":"c"}]},{"role":"assistant","content":"k"}]})");
  json::value single = json::parse(R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}],"x":1}]})");
  merge_tool_results(single);
  EXPECT_EQ(json::serialize(single), R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a"}],"x":1}]})");
}

TEST(CopilotOptimizer, StripsThinkingFromAssistantTurns) {
  json::value body = json::parse(
      R"({"messages":[{"role":"user","content":[{"type":"thinking"}]},{"role":"assistant","content":[{"type":"thinking"},{"type":"text","text":"a"},{"type":"redacted_thinking"}]}]})");
  strip_thinking_blocks(body);
  EXPECT_EQ(json::serialize(body),
            R"({"messages":[{"role":"user","content":[{"type":"thinking"}]},{"role":"assistant","content":[{"type":"text","text":"a"}]}]})");
}

TEST(CopilotOptimizer, IdsAreStableOverToolResultsAndCacheMarks) {
  const json::value a = json::parse(
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"x"},{"type":"text","text":"go","cache_control":{"type":"ephemeral"}}]}]})");
  const json::value b = json::parse(
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"2","content":"y"},{"type":"text","text":"go"}]}]})");
  const std::string id = deterministic_request_id(a, "s1");
  EXPECT_EQ(id, deterministic_request_id(b, "s1"));
  EXPECT_NE(id, deterministic_request_id(a, "s2"));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // Only tool results in the last user turn: the material comes from the one before.
  const json::value c = json::parse(
      R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","content":"k"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"1"}]}]})");
  const json::value d = json::parse(R"({"messages":[{"role":"user","content":"go"}]})");
  EXPECT_EQ(deterministic_request_id(c, ""), deterministic_request_id(d, ""));
  // No material: a fresh random id each time.
  const json::value none = json::parse(R"({"messages":[{"role":"assistant","content":"k"}]})");
  EXPECT_NE(deterministic_request_id(none, "s1"), deterministic_request_id(none, "s1"));
  EXPECT_EQ(deterministic_interaction_id(""), std::nullopt);
  EXPECT_EQ(deterministic_interaction_id("s1"), deterministic_interaction_id("s1"));
  EXPECT_NE(deterministic_interaction_id("s1"), deterministic_interaction_id("s2"));
}

TEST(CopilotOptimizer, ClassifiesResponsesItems) {
  struct Case {
    const char* item;
    std::optional<std::string_view> verdict;
  };
  const Case cases[] = {
      {R"({"type":"function_call_output","call_id":"c"})", "agent"},
      {R"({"type":"message","role":"assistant"})", std::nullopt},
      {R"({"role":"developer"})", std::nullopt},
      {R"({"type":"message","role":"user"})", "user"},
      {R"({"role":"critic"})", "user"},
      {R"({"type":"reasoning"})", std::nullopt},
      {R"({"type":"function_call","role":"critic"})", std::nullopt},
      {R"({"type":"web_search_call"})", "user"},
      {R"({})", "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(classify_responses_request(json::parse(c.item)), c.verdict);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::copilot_optimizer
