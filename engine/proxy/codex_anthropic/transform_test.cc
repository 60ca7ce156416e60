#include "engine/proxy/codex_anthropic/transform.h"

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/proxy/codex_anthropic/input.h"
#include "testing/golden.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace bj = boost::json;

constexpr const char* kAnthropicDir = "codex_anthropic/testdata/codex_anthropic_request/";

std::string anthropic_body(std::string_view request, std::uint64_t default_max_tokens = 32000) {
  auto parsed = formats::json::parse(request);
  EXPECT_TRUE(parsed.has_value()) << request;
  auto body = responses_request_to_anthropic(parsed ? std::move(*parsed) : bj::value(), default_max_tokens);
  if (!body) return "error: " + body.error().text();
  return formats::json::write_compact(*body).value();
}

std::string signed_reasoning_item() {
  return fmt::format(R"({{"type":"reasoning","summary":[],"encrypted_content":"{}{}"}})", kThinkingCarrierPrefix,
                     formats::text::base64_encode(R"({"type":"thinking","thinking":"t","signature":"s"})",
                                                  formats::text::Base64Alphabet::kUrlSafe, false));
}

// Inputs whose final turn allows thinking, and ones whose final turn does not.
const std::string kUserTurn = R"([{"role":"user","content":"hi"}])";
const std::string kMessagesUserTurn = R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])";
const std::string kEndsWithAssistant = R"([{"role":"user","content":"hi"},{"role":"assistant","content":"ok"}])";
const std::string kMessagesEndsWithAssistant =
    R"([{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[{"type":"text","text":"ok"}]}])";

std::string tool_turn(bool with_thinking) {
  return R"([{"role":"user","content":"hi"},)" + (with_thinking ? signed_reasoning_item() + "," : std::string()) +
         R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"c1","output":"r"}])";
}
std::string messages_tool_turn(bool with_thinking) {
  return R"([{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[)" +
         std::string(with_thinking ? R"({"type":"thinking","thinking":"t","signature":"s"},)" : "") +
         R"({"type":"tool_use","id":"c1","name":"f","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r"}]}])";
}

// Every row of the thinking decision, reached through the model families:
// claude-sonnet-4-5 is not adaptive, claude-opus-4-6 adaptive only when asked, claude-opus-5
// adaptive by default, claude-mythos-5 adaptive by default with thinking that cannot be turned off.
TEST(ResponsesRequestToAnthropic, ThinkingDecision) {
  struct Case {
    std::string name;
    std::string model;
    std::string extra;  // members after "input"
    std::string input;
    std::string messages;
    std::string tail;   // what follows "messages" in the body
  };
  const std::string temp = R"(,"temperature":0.3)";
  const Case cases[] = {
      {"by default, history ok: adaptive", "claude-opus-5", "", kUserTurn, kMessagesUserTurn,
       R"("thinking":{"type":"adaptive"},"max_tokens":32000)"},
      {"by default with an effort level", "claude-opus-5", R"(,"reasoning":{"effort":" XHigh "})", kUserTurn,
       kMessagesUserTurn, R"("thinking":{"type":"adaptive"},"output_config":{"effort":"max"},"max_tokens":32000)"},
      {"by default, off request", "claude-opus-5", R"(,"reasoning":{"effort":"off"})" + temp, kUserTurn,
       kMessagesUserTurn, R"("thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.3)"},
      {"mandatory, off request: adaptive at low effort", "claude-mythos-5", R"(,"reasoning":{"effort":"none"})" + temp,
       kUserTurn, kMessagesUserTurn,
       R"("thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"max_tokens":32000)"},
      {"mandatory, history without signed thinking", "claude-mythos-5", "", tool_turn(false), "",
       "error: Anthropic model requires thinking, but the tool history has no signed thinking block to replay"},
      {"mandatory, history ending with the assistant", "claude-fable-5", "", kEndsWithAssistant, "",
       "error: Anthropic model requires thinking, but the tool history has no signed thinking block to replay"},
      {"mandatory, history with signed thinking", "claude-mythos-5", "", tool_turn(true), messages_tool_turn(true),
       R"("thinking":{"type":"adaptive"},"max_tokens":32000)"},
      {"by default, history without signed thinking", "claude-opus-5", temp, tool_turn(false),
       messages_tool_turn(false), R"("thinking":{"type":"disabled"},"max_tokens":32000,"temperature":0.3)"},
      {"by default, history ending with the assistant", "claude-opus-5", "", kEndsWithAssistant,
       kMessagesEndsWithAssistant, R"("thinking":{"type":"disabled"},"max_tokens":32000)"},
      {"adaptive when asked, with an effort level", "claude-opus-4-6", R"(,"reasoning":{"effort":"high"})" + temp,
       kUserTurn, kMessagesUserTurn,
       R"("thinking":{"type":"adaptive"},"output_config":{"effort":"high"},"max_tokens":32000)"},
      {"adaptive when asked, level but history not", "claude-opus-4-6", R"(,"reasoning":{"effort":"low"})",
       kEndsWithAssistant, kMessagesEndsWithAssistant, R"("thinking":{"type":"disabled"},"max_tokens":32000)"},
      {"adaptive when asked, no level and history not", "claude-opus-4-6", R"(,"reasoning":{"effort":"bogus"})",
       kEndsWithAssistant, kMessagesEndsWithAssistant, R"("max_tokens":32000)"},
      {"adaptive when asked, off request", "claude-opus-4-6", R"(,"reasoning":{"effort":"disabled"})", kUserTurn,
       kMessagesUserTurn, R"("thinking":{"type":"disabled"},"max_tokens":32000)"},
      {"adaptive when asked, no effort", "claude-opus-4-6", temp, kUserTurn, kMessagesUserTurn,
       R"("max_tokens":32000,"temperature":0.3)"},
      {"not adaptive, history not", "claude-sonnet-4-5", R"(,"reasoning":{"effort":"high"})", kEndsWithAssistant,
       kMessagesEndsWithAssistant, R"("max_tokens":32000)"},
      {"not adaptive, off request", "claude-sonnet-4-5", R"(,"reasoning":{"effort":"none"})", kUserTurn,
       kMessagesUserTurn, R"("thinking":{"type":"disabled"},"max_tokens":32000)"},
      {"not adaptive, an effort outside the table", "claude-sonnet-4-5", R"(,"reasoning":{"effort":"extreme"})",
       kUserTurn, kMessagesUserTurn, R"("max_tokens":32000)"},
      {"not adaptive, budget within half the maximum", "claude-sonnet-4-5",
       R"(,"reasoning":{"effort":"High"},"max_output_tokens":20000)" + temp, kUserTurn, kMessagesUserTurn,
       R"("max_tokens":20000,"thinking":{"type":"enabled","budget_tokens":10000})"},
      {"not adaptive, budget under 1024", "claude-sonnet-4-5",
       R"(,"reasoning":{"effort":"high"},"max_output_tokens":2000)" + temp, kUserTurn, kMessagesUserTurn,
       R"("max_tokens":2000,"temperature":0.3)"},
      {"not adaptive, full budget", "claude-sonnet-4-5", R"(,"reasoning":{"effort":"minimal"})", kUserTurn,
       kMessagesUserTurn, R"("max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":2048})"},
      {"a model that is no string", "", R"(,"model":7,"reasoning":{"effort":"medium"})", kUserTurn, kMessagesUserTurn,
       R"("max_tokens":32000,"thinking":{"type":"enabled","budget_tokens":8192})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = c.model.empty() ? "" : R"("model":")" + c.model + R"(",)";
    const std::string request = "{" + model + R"("input":)" + c.input + c.extra + "}";
    const std::string expected =
        c.tail.starts_with("error: ")
            ? c.tail
            : "{" + model + R"("messages":)" + c.messages + "," + c.tail + "}";
    EXPECT_EQ(anthropic_body(request), expected);
  }
}

TEST(ResponsesRequestToAnthropic, MaxTokensAndCarriedFields) {
  struct Case {
    const char* limit;
    const char* max_tokens;
  };
  const Case cases[] = {{"0", "32000"}, {"-5", "32000"}, {"1000.5", "32000"}, {"\"8000\"", "32000"},
                        {"8000", "8000"}, {"1", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(anthropic_body(fmt::format(R"({{"input":"hi","max_output_tokens":{}}})", c.limit)),
              fmt::format(R"({{"messages":{},"max_tokens":{}}})", kMessagesUserTurn, c.max_tokens));
  }
  // The forwarder's default is used as given; fields Anthropic does not know are not carried.
  EXPECT_EQ(anthropic_body(R"({"model":"m","stream":true,"top_p":null,"metadata":{"a":1},"store":false,)"
                           R"("include":["x"],"text":{},"previous_response_id":"r","prompt_cache_key":"k",)"
                           R"("truncation":"auto","user":"u","service_tier":"flex","input":" hi "})",
                           64),
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":" hi "}]}],)"
            R"("max_tokens":64,"top_p":null,"stream":true})");
}

TEST(ResponsesRequestToAnthropic, SystemText) {
  EXPECT_EQ(anthropic_body(R"({"instructions":"  be brief \n","input":[)"
                           R"({"type":"message","role":"developer","content":[{"type":"input_text","text":" one "},)"
                           R"({"type":"input_text","text":"  "},{"type":"input_image","image_url":"https://e.com/i.png"},)"
                           R"({"type":"text","text":"two"}]},{"role":"system","content":" three "},)"
                           R"({"role":"system","content":{"text":"no"}},{"role":"user","content":"hi"}]})"),
            R"({"system":"be brief\n\none\n\ntwo\n\nthree","messages":)" + kMessagesUserTurn + R"(,"max_tokens":32000})");
}

// The repairs that make a Codex history acceptable to Anthropic.
TEST(ResponsesRequestToAnthropic, HistoryRepairs) {
  const std::string call_a = R"({"type":"function_call","call_id":"a","name":"f","arguments":"{}"})";
  const std::string call_b = R"({"type":"function_call","call_id":"b","name":"f","arguments":"{}"})";
  const std::string out_a = R"({"type":"function_call_output","call_id":"a","output":"ra"})";
  const std::string out_b = R"({"type":"function_call_output","call_id":"b","output":"rb"})";
  const std::string user = R"({"role":"user","content":"hi"})";
  const std::string use_a = R"({"type":"tool_use","id":"a","name":"f","input":{}})";
  const std::string use_b = R"({"type":"tool_use","id":"b","name":"f","input":{}})";
  const std::string result_a = R"({"type":"tool_result","tool_use_id":"a","content":"ra"})";
  const std::string result_b = R"({"type":"tool_result","tool_use_id":"b","content":"rb"})";
  const std::string hi = R"({"role":"user","content":[{"type":"text","text":"hi"}]})";
  const std::string continuing = R"x({"role":"user","content":[{"type":"text","text":"(continuing the conversation)"}]})x";
  struct Case {
    std::string name;
    std::string input;
    std::string messages;  // or "error: ..."
  };
  const Case cases[] = {
      {"results in another order pair exactly", "[" + user + "," + call_a + "," + call_b + "," + out_b + "," + out_a + "]",
       "[" + hi + R"(,{"role":"assistant","content":[)" + use_a + "," + use_b + R"(]},{"role":"user","content":[)" +
           result_b + "," + result_a + "]}]"},
      {"a missing result drops the calls and the results",
       "[" + user + "," + call_a + "," + call_b + "," + out_a + R"(,{"role":"user","content":"more"}])",
       "[" + hi + R"(,{"role":"user","content":[{"type":"text","text":"more"}]}])"},
      {"a user turn of results only goes with its calls", "[" + user + "," + call_a + "," + call_b + "," + out_a + "]",
       "[" + hi + "]"},
      {"one id twice", "[" + user + "," + call_a + "," + call_a + "," + out_a + "]", "[" + hi + "]"},
      {"calls that end the history", "[" + user + "," + call_a + "]", "[" + hi + "]"},
      {"an empty call id", "[" + user + R"(,{"type":"function_call","name":"f"},{"type":"function_call_output","output":"r"}])",
       "[" + hi + "]"},
      {"a result without its call loses only the result",
       "[" + out_a + R"(,{"role":"user","content":"hi"}])", "[" + hi + "]"},
      {"a history opening with the assistant",
       R"([{"role":"assistant","content":"earlier"},{"role":"user","content":"hi"}])",
       "[" + continuing + R"(,{"role":"assistant","content":[{"type":"text","text":"earlier"}]},)" + hi + "]"},
      {"trailing white space of the last assistant text",
       "[" + user + R"(,{"role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"done \u3000 "}]}])",
       "[" + hi + R"(,{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"done"}]}])"},
      {"trailing line feeds of a whole assistant string", "[" + user + R"(,{"role":"assistant","content":" ok \n\n"}])",
       "[" + hi + R"(,{"role":"assistant","content":[{"type":"text","text":" ok"}]}])"},
      {"an input of spaces", R"("   ")", "error: cannot convert Codex request: empty messages"},
      {"no message at all", R"([{"role":"developer","content":"x"}])",
       "error: cannot convert Codex request: empty messages"},
      {"nothing left after the repairs", "[" + call_a + "]",
       "error: cannot convert Codex request: empty messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = anthropic_body(R"({"input":)" + c.input + "}");
    if (c.messages.starts_with("error: ")) {
      EXPECT_EQ(body, c.messages);
    } else {
      EXPECT_EQ(body, R"({"messages":)" + c.messages + R"(,"max_tokens":32000})");
    }
  }
  EXPECT_EQ(anthropic_body(R"({"model":"m"})"), "error: cannot convert Codex request: empty messages");
}

TEST(ResponsesRequestToAnthropic, ToolsAndToolChoice) {
  const std::string tools =
      R"("tools":[{"type":"function","name":"shell","description":"Runs.","parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}},)"
      R"({"type":"function","name":"empty","parameters":{}},)"
      R"({"type":"function","name":"untyped","description":7,"parameters":{"properties":{"a":{}},"required":["a"]}},)"
      R"({"type":"function","name":"listy","description":"","parameters":{"type":"array","items":{}}},)"
      R"({"type":"namespace","name":"fs","tools":[{"type":"function","name":"Read","parameters":{}}]},)"
      R"({"type":"function","name":"  ","parameters":{}},{"type":"web_search"}])";
  const std::string converted =
      R"("tools":[{"name":"shell","input_schema":{"type":"object","properties":{"cmd":{"type":"string"}}},"description":"Runs."},)"
      R"({"name":"empty","input_schema":{"type":"object"}},)"
      R"({"name":"untyped","input_schema":{"properties":{"a":{}},"required":["a"],"type":"object"}},)"
      R"({"name":"listy","input_schema":{"type":"object","items":{}},"description":""},)"
      R"({"name":"fs__Read","input_schema":{"type":"object"}}])";
  struct Case {
    std::string choice;  // request members after "tools"
    std::string result;  // body members after "tools"
  };
  const Case cases[] = {
      {"", ""},
      {R"(,"tool_choice":"auto")", R"(,"tool_choice":{"type":"auto"})"},
      {R"(,"tool_choice":"none")", R"(,"tool_choice":{"type":"none"})"},
      {R"(,"tool_choice":"required")", R"(,"tool_choice":{"type":"any"})"},
      {R"(,"tool_choice":"whatever")", R"(,"tool_choice":{"type":"auto"})"},
      {R"(,"tool_choice":{"type":"function","name":"shell"})", R"(,"tool_choice":{"type":"tool","name":"shell"})"},
      {R"(,"tool_choice":{"type":"function","name":"Read","namespace":"fs"})",
       R"(,"tool_choice":{"type":"tool","name":"fs__Read"})"},
      {R"(,"tool_choice":{"type":"custom","name":"shell","namespace":"fs"})",
       R"(,"tool_choice":{"type":"tool","name":"shell"})"},
      {R"(,"tool_choice":{"type":"tool_search"})", R"(,"tool_choice":{"type":"tool","name":"tool_search"})"},
      {R"(,"tool_choice":{"type":"web_search"})", R"(,"tool_choice":{"type":"auto"})"},
      {R"(,"tool_choice":null)", R"(,"tool_choice":{"type":"auto"})"},
      {R"(,"tool_choice":[1])", R"(,"tool_choice":{"type":"auto"})"},
      {R"(,"parallel_tool_calls":false)", R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true})"},
      {R"(,"tool_choice":"none","parallel_tool_calls":false)",
       R"(,"tool_choice":{"type":"none","disable_parallel_tool_use":true})"},
      {R"(,"tool_choice":"none","parallel_tool_calls":true)", R"(,"tool_choice":{"type":"none"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    EXPECT_EQ(anthropic_body(R"({"input":"hi",)" + tools + c.choice + "}"),
              R"({"messages":)" + kMessagesUserTurn + R"(,"max_tokens":32000,)" + converted + c.result + "}");
  }
  // No tool the upstream can take, or a compaction turn: neither tools nor a choice.
  EXPECT_EQ(anthropic_body(R"({"input":"hi","tools":[{"type":"web_search"}],"tool_choice":"required","parallel_tool_calls":false})"),
            R"({"messages":)" + kMessagesUserTurn + R"(,"max_tokens":32000})");
  EXPECT_EQ(anthropic_body(R"({"input":[{"role":"user","content":"hi"},{"type":"compaction_trigger"}],)" + tools +
                           R"(,"tool_choice":"required"})")
                .find("\"tool"),
            std::string::npos);
}

TEST(ResponsesRequestToAnthropic, AForcedToolChoiceTurnsThinkingOffUnlessItCannotBe) {
  const std::string request =
      R"({"model":"MODEL","input":"hi","reasoning":{"effort":"high"},"temperature":0.2,"top_p":0.9,)"
      R"("tools":[{"type":"function","name":"f","parameters":{}}],"tool_choice":"required"})";
  auto with_model = [&](std::string_view model) {
    std::string text = request;
    text.replace(text.find("MODEL"), 5, model);
    return anthropic_body(text);
  };
  // "output_config" is removed after "tools" was written, so "tools" takes its place.
  EXPECT_EQ(with_model("claude-opus-5"),
            R"({"model":"claude-opus-5","messages":)" + kMessagesUserTurn +
                R"(,"thinking":{"type":"disabled"},"tools":[{"name":"f","input_schema":{"type":"object"}}],)"
                R"("max_tokens":32000,"temperature":0.2,"top_p":0.9,"tool_choice":{"type":"any"}})");
  EXPECT_EQ(with_model("claude-sonnet-4-5"),
            R"({"model":"claude-sonnet-4-5","messages":)" + kMessagesUserTurn +
                R"(,"max_tokens":32000,"thinking":{"type":"disabled"},)"
                R"("tools":[{"name":"f","input_schema":{"type":"object"}}],"temperature":0.2,"top_p":0.9,)"
                R"("tool_choice":{"type":"any"}})");
  EXPECT_EQ(with_model("claude-mythos-5"),
            "error: Anthropic model requires adaptive thinking and cannot honor a forced tool_choice");
}

TEST(ResponsesRequestToAnthropic, EffortLevels) {
  struct Case {
    const char* effort;
    std::optional<std::string_view> level;
  };
  const Case cases[] = {{"minimal", "low"}, {"LOW", "low"},   {" medium ", "medium"}, {"high", "high"},
                        {"xhigh", "max"},   {"max", "max"},   {"Ultra", "max"},       {"none", std::nullopt},
                        {"", std::nullopt}, {"  ", std::nullopt}, {"x-high", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort);
    EXPECT_EQ(codex_effort_to_anthropic(c.effort), c.level);
  }
}

std::string read_anthropic_fixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whole Codex requests, each with its Anthropic body kept as compact JSON text beside it.
TEST(ResponsesRequestToAnthropic, GoldenBodies) {
  for (const char* name : {"codex_exec_history"}) {
    SCOPED_TRACE(name);
    const std::string request = read_anthropic_fixture(std::string(kAnthropicDir) + name + ".request.json");
    EXPECT_GOLDEN_TEXT(anthropic_body(request) + "\n", std::string(kAnthropicDir) + name + ".anthropic.json");
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
