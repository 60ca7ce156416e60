#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

std::string translate(std::string_view request, bool codex_oauth = false, bool fast_mode = false,
                      std::optional<std::string> cache_key = std::nullopt) {
  auto out = anthropic_to_responses(parse(request), cache_key, codex_oauth, fast_mode);
  if (!out) return "error: " + out.error().text();
  return compact(*out);
}

TEST(AnthropicToResponses, RequestFields) {
  struct Case {
    const char* request;
    const char* body;
  };
  const Case cases[] = {
      {R"({"max_tokens":8})", R"({"max_output_tokens":16})"},
      {R"({"max_tokens":16})", R"({"max_output_tokens":16})"},
      {R"({"max_tokens":0})", R"({"max_output_tokens":0})"},
      {R"({"max_tokens":4096.5})", R"({"max_output_tokens":4096.5})"},
      {R"({"max_tokens":"8"})", R"({"max_output_tokens":"8"})"},
      // System arrays: every "text" counts, empty ones and billing headers do not.
      {R"({"system":[{"type":"text","text":"A"},{"text":"B"},{"type":"text"},{"type":"text","text":""},"C"]})",
       R"({"instructions":"A\n\nB"})"},
      {R"({"system":"x-anthropic-billing-header: cc_version=2.1; cch=0;"})", "{}"},
      {R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc_version=2.1;\nS"}]})", R"({"instructions":"S"})"},
      {R"({"system":7,"messages":"hi","model":5})", "{}"},
      // Copied as they are; what has no Responses field is not carried.
      {R"({"model":"m","temperature":null,"top_p":0.5,"stream":"yes","metadata":{"user_id":"u"},"stop_sequences":["x"],)"
       R"("thinking":{"type":"enabled","budget_tokens":2000},"service_tier":"auto","include":["x"]})",
       R"({"model":"m","temperature":null,"top_p":0.5,"stream":"yes"})"},
      // The effort only for models that take one.
      {R"({"model":"gpt-5.1","thinking":{"type":"enabled","budget_tokens":2000}})",
       R"({"model":"gpt-5.1","reasoning":{"effort":"low"}})"},
      {R"({"model":"gpt-5.1"})", R"({"model":"gpt-5.1"})"},
      // Tools.
      {R"({"tools":[{"type":"BatchTool","name":"b"}]})", "{}"},
      {R"({"tools":[{"name":"f","description":null},{"name":7,"description":"d","input_schema":{"type":"object",)"
       R"("properties":{"u":{"type":"string","format":"uri"}}},"cache_control":{"type":"ephemeral"}}]})",
       R"({"tools":[{"type":"function","strict":false,"name":"f","parameters":{"type":"object","properties":{}}},)"
       R"({"type":"function","strict":false,"name":"","description":"d","parameters":{"type":"object","properties":{"u":{"type":"string"}}}}]})"},
      {R"({"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":5,"allowed_domains":["a.com"],)"
       R"("blocked_domains":[],"user_location":{"type":"approximate","city":"Oslo"},"cache_control":{}},)"
       R"({"type":"web_search","name":"other","max_uses":3,"blocked_domains":"x","user_location":"Oslo"}]})",
       R"({"tools":[{"type":"web_search","filters":{"allowed_domains":["a.com"]},"user_location":{"type":"approximate","city":"Oslo"}},)"
       R"({"type":"web_search"}],"max_tool_calls":3,"include":["web_search_call.action.sources"]})"},
      {R"({"tools":[{"type":"web_search_20260209","allowed_callers":["direct"],"max_uses":null}]})",
       R"({"tools":[{"type":"web_search"}],"include":["web_search_call.action.sources"]})"},
      // Tool choice.
      {R"({"tool_choice":"auto"})", R"({"tool_choice":"auto"})"},
      {R"({"tool_choice":{"type":"auto"}})", R"({"tool_choice":"auto"})"},
      {R"({"tool_choice":{"type":"none"}})", R"({"tool_choice":"none"})"},
      {R"({"tool_choice":{"type":"any","disable_parallel_tool_use":true}})", R"({"tool_choice":"required"})"},
      {R"({"tool_choice":{"type":"tool","name":"f"}})", R"({"tool_choice":{"type":"function","name":"f"}})"},
      {R"({"tool_choice":{"type":"tool"}})", R"({"tool_choice":{"type":"function","name":""}})"},
      {R"({"tool_choice":{"type":"mystery","x":1}})", R"({"tool_choice":{"type":"mystery","x":1}})"},
      {R"({"tool_choice":null})", R"({"tool_choice":null})"},
      {R"({"tool_choice":{"type":"tool","name":"web_search"},"tools":[{"type":"web_search_20250305","name":"web_search"},{"name":"f"}]})",
       R"({"tools":[{"type":"web_search"},{"type":"function","strict":false,"name":"f","parameters":{"type":"object","properties":{}}}],)"
       R"("tool_choice":{"type":"web_search"},"include":["web_search_call.action.sources"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(translate(c.request), c.body);
  }
  EXPECT_EQ(translate("[1]"), "{}");
  EXPECT_EQ(translate(R"({"model":"m"})", false, false, "key-1"), R"({"model":"m","prompt_cache_key":"key-1"})");
}

TEST(AnthropicToResponses, ChatGptSignIn) {
  struct Case {
    const char* request;
    bool fast_mode;
    const char* body;
  };
  const Case cases[] = {
      {"{}", false, R"({"store":false,"include":["reasoning.encrypted_content"],"instructions":"","tools":[],)"
                    R"("parallel_tool_calls":true,"stream":true})"},
      {R"({"max_tokens":100,"temperature":1,"top_p":1,"stream":false,"include":["reasoning.encrypted_content",3]})", true,
       R"({"stream":true,"store":false,"service_tier":"priority","include":["reasoning.encrypted_content",3],)"
       R"("instructions":"","tools":[],"parallel_tool_calls":true})"},
      // A named web-search tool choice forces that tool and drops every other one.
      {R"({"tool_choice":{"type":"tool","name":"web_search"},"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":2},)"
       R"({"name":"f"},{"type":"web_search","name":"other","max_uses":1}]})",
       false,
       R"({"tools":[{"type":"web_search","external_web_access":true}],"instructions":"You must perform no more than 2 web search calls in this response.",)"
       R"("tool_choice":"required","store":false,"include":["reasoning.encrypted_content","web_search_call.action.sources"],)"
       R"("parallel_tool_calls":true,"stream":true})"},
      // An unnamed web-search tool forces nothing, yet its default name maps the choice.
      {R"({"system":"S","tool_choice":{"type":"tool","name":"web_search","disable_parallel_tool_use":true},)"
       R"("tools":[{"type":"web_search","max_uses":3,"blocked_domains":[]},{"name":"f"}]})",
       false,
       R"({"instructions":"S\n\nYou must perform no more than 3 web search calls in this response.",)"
       R"("tools":[{"type":"web_search","external_web_access":true},{"type":"function","strict":false,"name":"f",)"
       R"("parameters":{"type":"object","properties":{}}}],"tool_choice":"required","parallel_tool_calls":false,"store":false,)"
       R"("include":["reasoning.encrypted_content","web_search_call.action.sources"],"stream":true})"},
      // These models take their instructions as a developer message.
      {R"({"model":"gpt-6.2-sol","system":"S","messages":[{"role":"user","content":"hi"}]})", false,
       R"({"model":"gpt-6.2-sol","input":[{"type":"message","role":"developer","content":"S"},)"
       R"({"role":"user","content":[{"type":"input_text","text":"hi"}]}],"store":false,)"
       R"("include":["reasoning.encrypted_content"],"instructions":"","tools":[],"parallel_tool_calls":true,"stream":true})"},
      {R"({"model":"gpt-6.2-astra","system":"S"})", false,
       R"({"model":"gpt-6.2-astra","store":false,"include":["reasoning.encrypted_content"],)"
       R"("input":[{"type":"message","role":"developer","content":"S"}],"instructions":"","tools":[],"parallel_tool_calls":true,"stream":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(parse(translate(c.request, true, c.fast_mode)), parse(c.body));
  }
}

TEST(AnthropicToResponses, WebSearchToolsTheBridgeCannotCarryAreRefused) {
  struct Case {
    const char* tool;
    bool codex_oauth;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type":"web_search_2025"})", false, "Anthropic WebSearch version 'web_search_2025' is not supported by the Responses bridge"},
      {R"({"type":"web_search_20250305","response_inclusion":null})", false,
       "Anthropic WebSearch response_inclusion cannot be represented by the Responses bridge"},
      {R"({"type":"web_search_20260209"})", false,
       R"(Anthropic WebSearch version 'web_search_20260209' defaults to code execution; set allowed_callers to ["direct"] for the Responses bridge)"},
      {R"({"type":"web_search_20260318","allowed_callers":["direct","direct"]})", false,
       R"(Anthropic WebSearch allowed_callers must be exactly ["direct"] for the Responses bridge)"},
      {R"({"type":"web_search","allowed_callers":null})", false,
       R"(Anthropic WebSearch allowed_callers must be exactly ["direct"] for the Responses bridge)"},
      {R"({"type":"web_search","blocked_domains":["a.com"]})", true,
       "Anthropic WebSearch blocked_domains is not supported by the Codex OAuth backend"},
      {R"({"type":"web_search","max_uses":0})", false, "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":-2})", false, "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":2.5})", false, "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":"3"})", false, "Anthropic WebSearch max_uses must be a positive integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto out = anthropic_to_responses(
        parse(std::string(R"({"model":"m","messages":[],"tools":[{"name":"f"},)") + c.tool + "]}"), std::nullopt,
        c.codex_oauth, false);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), ProxyError::invalid_request(c.message));
    EXPECT_EQ(out.error().to_string(), std::string("无效的请求: ") + c.message);
  }
  // A web-search tool that the forced one leaves out is not checked.
  EXPECT_EQ(translate(R"({"tool_choice":{"type":"tool","name":"w"},"tools":[{"type":"web_search","name":"w"},)"
                      R"({"type":"web_search_1999","name":"old"}]})",
                      true),
            R"({"tools":[{"type":"web_search","external_web_access":true}],"tool_choice":"required","store":false,)"
            R"("include":["reasoning.encrypted_content","web_search_call.action.sources"],"instructions":"",)"
            R"("parallel_tool_calls":true,"stream":true})");
}

TEST(RewriteXaiHostedWebSearchToolChoice, KeepsOnlyHostedSearchTools) {
  struct Case {
    const char* body;
    bool changed;
    const char* after;
  };
  const Case cases[] = {
      {R"({"tool_choice":{"type":"web_search"},"tools":[{"type":"function","name":"f"}]})", true, "{}"},
      {R"({"tool_choice":{"type":"web_search"},"tools":[{"type":"function","name":"f"},{"type":"web_search"},{"type":"web_search_preview"}]})",
       true, R"({"tool_choice":"required","tools":[{"type":"web_search"}]})"},
      {R"({"tool_choice":{"type":"web_search"}})", true, "{}"},
      {R"({"tool_choice":"auto","tools":[{"type":"function"}]})", false, R"({"tool_choice":"auto","tools":[{"type":"function"}]})"},
      {R"({"tool_choice":{"type":"web_search_preview"}})", false, R"({"tool_choice":{"type":"web_search_preview"}})"},
      {"[]", false, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    json::value body = parse(c.body);
    EXPECT_EQ(rewrite_xai_hosted_web_search_tool_choice(body), c.changed);
    EXPECT_EQ(body, parse(c.after));
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_responses
