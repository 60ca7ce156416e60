/*
 * Checks the request translation and its helper edits, mainly through tables that pair an input
 * with the exact expected output. Whole-body translations form a parameterized suite in which each
 * row is a test of its own; the helpers loop over local tables and print the input when a row
 * differs. JSON results are compared as compact text rather than as values, because object
 * equality in Boost.JSON ignores key order and the text does not. Inputs are parsed afresh for
 * each row, so an edit made in place cannot leak into the next one.
 */
#include "engine/proxy/claude_chat/request.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform {
namespace {

// Bad JSON in a row records a failure with its text and goes on with a null value. A fatal ASSERT
// is not possible here, since it needs a function that returns void.
boost::json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Keeps the object's own key order and adds no whitespace, so an expected literal pins down both
// content and order.
std::string compact(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// One row of the translation suite. The members point at string literals, so the framework can
// copy rows without anything being owned.
struct Case {
  // Turned into the test's name by the generator at the end of the suite, so it must be unique
  // there and use only letters, digits and underscores.
  const char* name;
  const char* request;
  const char* expected;
  // Last and defaulted, so a row that does not turn on reasoning content can leave it out.
  bool with_reasoning_content = false;
};

class AnthropicToChat : public ::testing::TestWithParam<Case> {};

// The literal covers the whole body, so a row also fails when a key appears that it does not list.
TEST_P(AnthropicToChat, TranslatesExactly) {
  const Case& c = GetParam();
  // The parsed request is a temporary, gone by the time the result is compared, so the result has
  // to own its text instead of pointing into the input.
  auto out = anthropic_to_openai_with_reasoning_content(parse(c.request), c.with_reasoning_content);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(compact(*out), c.expected);
}

// In SystemArrayJoinsNonEmptyTexts the header-only block, the empty text, the block without text
// and the bare string add nothing, leaving A and B. ToolResultImageMovedToUserMessage gives three
// messages: the tool reply with a marker in the image's place, a user message that names call t1
// and carries the image, then "look". In Tools the uri format under "anyOf" stays, since cleaning
// enters only "properties" and "items", and "type" comes last because it is added to a schema that
// already had keys.
INSTANTIATE_TEST_SUITE_P(
    Requests, AnthropicToChat,
    ::testing::Values(
        Case{"NotAnObject", R"([1])", R"({"messages":[]})"},
        Case{"FieldsInOrderAndExtrasDropped",
             R"({"stream":true,"tool_choice":"auto","stop_sequences":["END"],"top_p":0.9,"temperature":0.2,"max_tokens":null,"metadata":{"user_id":"u"},"thinking":{"type":"disabled"},"service_tier":"auto","messages":[{"role":"user","content":"hi"}],"model":"gpt-4o"})",
             R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"max_tokens":null,"temperature":0.2,"top_p":0.9,"stop":["END"],"stream":true,"tool_choice":"auto"})"},
        Case{"OSeriesTokenLimit", R"({"model":"o3-mini","max_tokens":100})",
             R"({"model":"o3-mini","messages":[],"max_completion_tokens":100})"},
        Case{"UpperCaseOKeepsMaxTokens", R"({"model":"O3","max_tokens":100})",
             R"({"model":"O3","messages":[],"max_tokens":100})"},
        Case{"NonStringModelDropped", R"({"model":5,"max_tokens":"7"})", R"({"messages":[],"max_tokens":"7"})"},
        Case{"SystemStringWithBillingHeader",
             "{\"system\":\"x-anthropic-billing-header: cc=1\\n\\nBe brief.\",\"messages\":[]}",
             R"({"messages":[{"role":"system","content":"Be brief."}]})"},
        Case{"SystemBillingHeaderAlone", R"({"system":"x-anthropic-billing-header: cc=1","messages":[]})",
             R"({"messages":[]})"},
        Case{"SystemBillingHeaderOtherCaseKept", R"({"system":"X-Anthropic-Billing-Header: a","messages":[]})",
             R"({"messages":[{"role":"system","content":"X-Anthropic-Billing-Header: a"}]})"},
        Case{"SystemArrayJoinsNonEmptyTexts",
             R"({"system":[{"type":"text","text":"x-anthropic-billing-header: cc"},{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"text","text":""},{"text":"B"},{"type":"text"},"C"]})",
             "{\"messages\":[{\"role\":\"system\",\"content\":\"A\\nB\"}]}"},
        Case{"SystemOtherValueIgnored", R"({"system":{"text":"A"}})", R"({"messages":[]})"},
        Case{"MissingRoleIsUserAndOddContentKept",
             R"({"messages":[{"content":"x"},{"role":"narrator"},{"role":"user","content":{"k":1}},{"role":"user","content":null}]})",
             R"({"messages":[{"role":"user","content":"x"},{"role":"narrator","content":null},{"role":"user","content":{"k":1}},{"role":"user","content":null}]})"},
        Case{"ToolResultsThenText",
             R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"ra"},{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"rb"}]},{"type":"text","text":"next"}]}]})",
             R"({"messages":[{"role":"tool","tool_call_id":"a","content":"ra"},{"role":"tool","tool_call_id":"b","content":"[{\"text\":\"rb\",\"type\":\"text\"}]"},{"role":"user","content":"next"}]})"},
        Case{"ToolResultWithoutContentOrId",
             R"({"messages":[{"role":"user","content":[{"type":"tool_result"},{"type":"tool_result","tool_use_id":"n","content":null}]}]})",
             R"({"messages":[{"role":"tool","tool_call_id":"","content":""},{"role":"tool","tool_call_id":"n","content":"null"}]})"},
        Case{"ToolResultImageMovedToUserMessage",
             R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}}]},{"type":"text","text":"look"}]}]})",
             R"({"messages":[{"role":"tool","tool_call_id":"t1","content":"[{\"text\":\"shot\",\"type\":\"text\"},{\"text\":\"[vevodaz: tool result media moved to the following user message]\",\"type\":\"text\"}]"},{"role":"user","content":[{"type":"text","text":"[vevodaz: media output of tool call t1]"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}]},{"role":"user","content":"look"}]})"},
        Case{"TwoTextsGiveArray",
             R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{}},{"type":"text","text":""}]}]})",
             R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""}]}]})"},
        Case{"ImageAloneGivesArray",
             R"({"messages":[{"role":"user","content":[{"type":"image","detail":"low","source":{"type":"url","url":"https://e.test/a.png"}},{"type":"document","source":{}},{"type":7}]}]})",
             R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://e.test/a.png","detail":"low"}}]}]})"},
        Case{"ImageWithoutMediaTypeIsPng",
             R"({"messages":[{"role":"user","content":[{"type":"image","source":{"data":"QUJD"}},{"type":"image","source":{"media_type":"application/pdf","data":"QUJD"}},{"type":"text","text":"?"}]}]})",
             R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":"?"}]}]})"},
        Case{"OnlyThinkingOrEmptyGivesNoMessage",
             R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm"}]},{"role":"user","content":[]}]})",
             R"({"messages":[]})"},
        Case{"AssistantToolUseWithReasoning",
             R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"redacted_thinking","data":"x"},{"type":"text","text":"Calling"},{"type":"tool_use","id":"c1","name":"run","input":{"b":1,"a":{"d":2,"c":3}}}]}]})",
             "{\"messages\":[{\"role\":\"assistant\",\"content\":\"Calling\",\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"run\",\"arguments\":\"{\\\"a\\\":{\\\"c\\\":3,\\\"d\\\":2},\\\"b\\\":1}\"}}],\"reasoning_content\":\"plan\\n[redacted thinking]\"}]}",
             true},
        Case{"AssistantToolUseWithoutThinkingSaysToolCall",
             R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"run","input":null},{"type":"tool_use","id":"c2"}]}]})",
             R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"run","arguments":"null"}},{"id":"c2","type":"function","function":{"name":"","arguments":"{}"}}],"reasoning_content":"tool call"}]})",
             true},
        Case{"NoReasoningContentWithoutFlag",
             R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"tool_use","id":"c1","name":"run","input":{}}]}]})",
             R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]}]})"},
        Case{"NoReasoningContentWithoutToolCall",
             R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"done"}]}]})",
             R"({"messages":[{"role":"assistant","content":"done"}]})", true},
        Case{"NoReasoningContentForUserRole",
             R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"c1","name":"run","input":{}}]}]})",
             R"({"messages":[{"role":"user","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]}]})",
             true},
        Case{"Tools",
             R"({"tools":[{"type":"BatchTool","name":"batch"},{"name":"a","description":"d","cache_control":{},"input_schema":{"properties":{"u":{"type":"string","format":"uri"},"l":{"type":"array","items":{"type":"string","format":"uri"}},"e":{"type":"string","format":"email"}},"anyOf":[{"format":"uri"}]}},{"name":"b","description":null},{"type":"web_search_20250305","name":"web_search","input_schema":{"type":"object"}},{"name":"c","input_schema":null}]})",
             R"({"messages":[],"tools":[{"type":"function","function":{"name":"a","description":"d","parameters":{"properties":{"u":{"type":"string"},"l":{"type":"array","items":{"type":"string"}},"e":{"type":"string","format":"email"}},"anyOf":[{"format":"uri"}],"type":"object"}}},{"type":"function","function":{"name":"b","parameters":{"type":"object","properties":{}}}},{"type":"function","function":{"name":"web_search","parameters":{"type":"object"}}},{"type":"function","function":{"name":"c","parameters":null}}]})"},
        Case{"OnlyBatchToolGivesNoTools", R"({"tools":[{"type":"BatchTool","name":"b"}]})", R"({"messages":[]})"},
        Case{"ReasoningEffortForSupportedModel",
             R"({"model":"gpt-5","thinking":{"type":"enabled","budget_tokens":5000},"output_config":{"effort":7}})",
             R"({"model":"gpt-5","messages":[],"reasoning_effort":"medium"})"},
        Case{"NoReasoningEffortForOtherModel", R"({"model":"gpt-4o","thinking":{"type":"adaptive"}})",
             R"({"model":"gpt-4o","messages":[]})"},
        Case{"NoReasoningEffortWithoutEffort", R"({"model":"o3","thinking":{"type":"disabled"}})",
             R"({"model":"o3","messages":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through the whole translation, because the mapping function is local to the implementation
// file and cannot be called from here.
TEST(ChatToolChoice, MapsEveryForm) {
  struct ChoiceCase {
    const char* choice;
    const char* expected;
  };
  // Among strings only "any" is renamed. Objects with a known type are rewritten and lose their
  // extra keys, and a forced tool without a name gets an empty one. The rest comes back unchanged,
  // including an object already in Chat form, whose type "function" is not one of the mapped
  // types.
  const ChoiceCase cases[] = {
      {R"("any")", R"("required")"},
      {R"("auto")", R"("auto")"},
      {R"("whatever")", R"("whatever")"},
      {R"({"type":"auto"})", R"("auto")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"any","disable_parallel_tool_use":true})", R"("required")"},
      {R"({"type":"tool","name":"run","disable_parallel_tool_use":true})",
       R"({"type":"function","function":{"name":"run"}})"},
      {R"({"type":"tool"})", R"({"type":"function","function":{"name":""}})"},
      {R"({"name":"x"})", R"({"name":"x"})"},
      {R"({"type":"function","function":{"name":"f"}})", R"({"type":"function","function":{"name":"f"}})"},
      {R"({"type":3})", R"({"type":3})"},
      {"null", "null"},
      {"true", "true"},
      {"4", "4"},
      {"[1]", "[1]"},
  };
  for (const ChoiceCase& c : cases) {
    // Only the choice is set; the translation copes without a model or messages, so the row needs
    // no filler.
    boost::json::object request;
    request["tool_choice"] = parse(c.choice);
    auto out = anthropic_to_openai_with_reasoning_content(request, false);
    // Ends the whole test and not just this row, because the next line reads the result.
    ASSERT_TRUE(out.has_value());
    // The lookup throws on a missing key, so the null row also proves that a null choice is kept
    // instead of dropped.
    EXPECT_EQ(compact(out->at("tool_choice")), c.expected) << c.choice;
  }
}

// Works on plain text without JSON, so line breaks can be written directly in the rows.
TEST(BillingHeader, StripsOnlyTheLeadingLine) {
  struct HeaderCase {
    std::string_view text;
    std::string_view expected;
  };
  // The first two rows mark the limit: two line feeds both go, and of three the last stays. In the
  // CRLF row two breaks of two characters each go, and a lone "\r" also ends the header line. The
  // row with " rest " shows that blanks around the text are kept. The last three rows miss the
  // prefix through a missing colon, a leading space or other case, and come back whole.
  const HeaderCase cases[] = {
      {"x-anthropic-billing-header: a\n\nrest", "rest"},
      {"x-anthropic-billing-header: a\n\n\nrest", "\nrest"},
      {"x-anthropic-billing-header: a\r\n\r\nrest", "rest"},
      {"x-anthropic-billing-header: a\rrest", "rest"},
      {"x-anthropic-billing-header: a\n rest ", " rest "},
      {"x-anthropic-billing-header:", ""},
      {"x-anthropic-billing-header", "x-anthropic-billing-header"},
      {" x-anthropic-billing-header: a\nrest", " x-anthropic-billing-header: a\nrest"},
      {"X-ANTHROPIC-BILLING-HEADER: a\nrest", "X-ANTHROPIC-BILLING-HEADER: a\nrest"},
  };
  for (const HeaderCase& c : cases) EXPECT_EQ(strip_leading_anthropic_billing_header(c.text), c.expected) << c.text;
}

// `root` is part of each row because it changes the answer: {} becomes an object schema at the
// root and stays {} below it.
TEST(CleanSchema, RootAndNestedRules) {
  struct SchemaCase {
    const char* schema;
    bool root;
    const char* expected;
  };
  // The row with "p" and "q" checks depth: the uri format two levels down is removed, leaving {}
  // for "q". An array under "items" or "properties" is not an object, so its elements keep their
  // formats, as do schemas under "additionalProperties" and "$defs". The null and string rows show
  // that a root that is no object gets no "type".
  const SchemaCase cases[] = {
      {"{}", true, R"({"type":"object","properties":{}})"},
      {R"({"type":"object"})", true, R"({"type":"object"})"},
      {R"({"properties":{"a":{"format":"uri","type":"string"}}})", true,
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {"{}", false, "{}"},
      // The last key takes the removed key's place.
      {R"({"format":"uri","a":1,"b":2})", false, R"({"b":2,"a":1})"},
      {R"({"format":"URI"})", false, R"({"format":"URI"})"},
      {R"({"items":[{"format":"uri"}],"properties":[{"format":"uri"}]})", false,
       R"({"items":[{"format":"uri"}],"properties":[{"format":"uri"}]})"},
      {R"({"additionalProperties":{"format":"uri"},"$defs":{"x":{"format":"uri"}}})", false,
       R"({"additionalProperties":{"format":"uri"},"$defs":{"x":{"format":"uri"}}})"},
      {R"({"properties":{"p":{"properties":{"q":{"format":"uri"}}}}})", false,
       R"({"properties":{"p":{"properties":{"q":{}}}}})"},
      {"null", true, "null"},
      {R"("s")", true, R"("s")"},
  };
  for (const SchemaCase& c : cases) {
    EXPECT_EQ(compact(clean_schema_inner(parse(c.schema), c.root)), c.expected) << c.schema;
  }
}

// Covers both where later system messages land and which bodies must come back untouched.
TEST(DemoteSystemMessages, MovesLaterSystemMessagesPastToolReplies) {
  struct DemoteCase {
    const char* body;
    const char* expected;
  };
  // In the first row s2 stands between an assistant message and the tool reply r; r moves up and
  // s2 follows as a user message before u2. The second row has six later system messages: four are
  // empty and vanish, while [1] and false survive as user messages. In the third both system
  // messages are leading, so nothing moves. The last two have no message array to work on.
  const DemoteCase cases[] = {
      {R"({"messages":[{"role":"system","content":"s1"},{"role":"user","content":"u1"},{"role":"assistant","content":null,"tool_calls":[]},{"role":"system","content":"s2"},{"role":"tool","tool_call_id":"t","content":"r"},{"role":"user","content":"u2"}]})",
       R"({"messages":[{"role":"system","content":"s1"},{"role":"user","content":"u1"},{"role":"assistant","content":null,"tool_calls":[]},{"role":"tool","tool_call_id":"t","content":"r"},{"role":"user","content":"s2"},{"role":"user","content":"u2"}]})"},
      // Empty ones are dropped; held ones land at the end when nothing follows.
      {R"({"messages":[{"role":"user","content":"u"},{"role":"system","content":""},{"role":"system","content":[]},{"role":"system"},{"role":"system","content":null},{"role":"system","content":[1]},{"role":"system","content":false}]})",
       R"({"messages":[{"role":"user","content":"u"},{"role":"user","content":[1]},{"role":"user","content":false}]})"},
      {R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},{"role":"user","content":"u"}]})",
       R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},{"role":"user","content":"u"}]})"},
      {R"({"messages":{"role":"system"}})", R"({"messages":{"role":"system"}})"},
      {"[]", "[]"},
  };
  for (const DemoteCase& c : cases) {
    // Needs a named, changeable value, as the function edits the body in place and returns
    // nothing.
    auto body = parse(c.body);
    demote_mid_conversation_system_messages(body);
    EXPECT_EQ(compact(body), c.expected) << c.body;
  }
}

TEST(StreamIncludeUsage, OnlyForStreamTrue) {
  struct UsageCase {
    const char* body;
    const char* expected;
  };
  // Key positions tell how the edit was made: an overwritten key keeps its place, as in the second
  // row, while a new one goes to the end, as in the first and third. The string "no" gives way to
  // a new object. The last four rows lack a boolean true under "stream" and must not change.
  const UsageCase cases[] = {
      {R"({"stream":true})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"include_usage":false,"x":1},"stream":true})",
       R"({"stream_options":{"include_usage":true,"x":1},"stream":true})"},
      {R"({"stream_options":{"x":1},"stream":true})", R"({"stream_options":{"x":1,"include_usage":true},"stream":true})"},
      {R"({"stream_options":"no","stream":true})", R"({"stream_options":{"include_usage":true},"stream":true})"},
      {R"({"stream":"true"})", R"({"stream":"true"})"},
      {R"({"stream":false})", R"({"stream":false})"},
      {"{}", "{}"},
      {"[true]", "[true]"},
  };
  for (const UsageCase& c : cases) {
    auto body = parse(c.body);
    inject_openai_stream_include_usage(body);
    EXPECT_EQ(compact(body), c.expected) << c.body;
  }
}

TEST(AdaptiveThinkingDefault, SetOnlyWhereTheModelDefaultsToIt) {
  struct AdaptiveCase {
    const char* request;
    // Passed apart from the request because the function judges this argument and not the body's
    // own "model": the first row's body says "m" and still gets the setting.
    std::optional<std::string_view> model;
    const char* expected;
  };
  // In the second row the null "thinking" is overwritten where it stands, ahead of "x", and the
  // model is recognised despite surrounding blanks, mixed case and a bracketed suffix. The rows
  // after it each break one condition: thinking already set, a model without the default, no model
  // at all, and a body that is not an object.
  const AdaptiveCase cases[] = {
      {R"({"model":"m"})", "claude-opus-5", R"({"model":"m","thinking":{"type":"adaptive"}})"},
      {R"({"thinking":null,"x":1})", " Claude-Sonnet-5[1m] ", R"({"thinking":{"type":"adaptive"},"x":1})"},
      {R"({"thinking":{"type":"disabled"}})", "claude-opus-5", R"({"thinking":{"type":"disabled"}})"},
      {R"({})", "claude-opus-4-1", "{}"},
      {R"({})", std::nullopt, "{}"},
      {"[]", "claude-opus-5", "[]"},
  };
  for (const AdaptiveCase& c : cases) {
    auto request = parse(c.request);
    make_default_adaptive_thinking_explicit(request, c.model);
    EXPECT_EQ(compact(request), c.expected) << c.request;
  }
}

// Checks first which tools earn a hint and how repeated names are settled, then the exact content
// of a single hint.
TEST(ToolSchemaHints, DeclaredPropertiesAndRequiredNames) {
  const auto tools = parse(R"([
    {"name":"a","input_schema":{"properties":{"z":{},"y":{}},"required":["y",3,"q"]}},
    {"name":"b","input_schema":{"properties":{}}},
    {"name":"c","input_schema":{"properties":{"p":{}},"required":"p"}},
    {"input_schema":{"properties":{"p":{}}}},
    {"name":"d","input_schema":[]},
    {"name":"a","input_schema":{"properties":{"w":{}}}}
  ])");
  const auto& list = tools.get_array();
  // The span relies on the array keeping its elements side by side, and on `tools` staying alive
  // and unchanged while it is read.
  auto hints = build_tool_schema_hints(std::span<const boost::json::value>(list.data(), list.size()));
  // Six tools leave two hints. "b" declares no properties, the fourth tool has no name, "d" has an
  // array for a schema, and the two tools named "a" share one entry.
  ASSERT_EQ(hints.size(), 2u);
  // The later "a" replaces the whole hint: z, y and the required names of the first one are gone,
  // not merged.
  EXPECT_EQ(hints.at("a"), (AnthropicToolSchemaHint{{"w"}, {}}));
  // A "required" that is a string instead of an array adds no names, but does not cost the tool
  // its hint.
  EXPECT_EQ(hints.at("c"), (AnthropicToolSchemaHint{{"p"}, {}}));

  // The first "a" once more, now alone, so that its own hint can be seen without the replacement.
  const auto first = parse(R"([{"name":"a","input_schema":{"properties":{"z":{},"y":{}},"required":["y",3,"q"]}}])");
  // The length is written out and has to match the one-element array above.
  auto one = build_tool_schema_hints(std::span<const boost::json::value>(first.get_array().data(), 1));
  // z before y shows declaration order where sorting would give y first. The number 3 is skipped,
  // and "q" is kept although no property has that name.
  EXPECT_EQ(one.at("a"), (AnthropicToolSchemaHint{{"z", "y"}, {"y", "q"}}));
  EXPECT_TRUE(build_tool_schema_hints({}).empty());
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform
