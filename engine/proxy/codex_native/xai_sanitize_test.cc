#include "engine/proxy/codex_native/xai_sanitize.h"

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_native/namespace_tools.h"
#include "testing/log_capture.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize {
namespace {

namespace json = boost::json;
using testing::FrameForm;
using testing::StreamEnd;
using testing::StreamFixture;

codex::NamespaceRestoreMap restore_map() {
  return transform_codex_responses_namespace::namespace_restore_map(formats::json::parse(
      R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})").value());
}

class XaiNativeStreamFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(XaiNativeStreamFixtures, SameFramesHoweverTheBytesArrive) {
  const auto filter = testing::push_filter_convert([] { return XaiNativeStreamRewrite(restore_map(), 256); });
  testing::expect_stream_fixture(filter, "codex_native/testdata/xai_native_stream", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XaiNativeStreamFixtures,
                         ::testing::Values(StreamFixture{"restored_names", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"integers", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"read_error", StreamEnd::WithReadError, FrameForm::Blocks},
                                           StreamFixture{"over_cap_event", StreamEnd::Normally, FrameForm::Blocks}),
                         testing::stream_fixture_name);

TEST(XaiNativeStream, WithoutARestoreMapEveryBlockLeavesAsReceived) {
  const std::string block =
      R"(data: {"type":"response.output_item.done","item":{"type":"function_call","name":"mcp__search"}})";
  EXPECT_EQ(rewrite_xai_native_sse_block(block, {}), block + "\n\n");
}

// Without a restore map the numbers are still fixed; blocks that mention no function call are not
// parsed, and a rewritten block keeps only its event name and one data line.
TEST(XaiNativeStream, BlocksKeepTheirBytesUnlessANumberOrNameChanges) {
  const codex::NamespaceRestoreMap none;
  const struct {
    std::string_view block;
    std::string_view expected;  // empty: the block as received
  } cases[] = {
      {"event: response.function_call_arguments.done\nid: 7\ndata: {\"type\":\"response.function_call_arguments.done\",\n"
       "data: \"arguments\":\"{\\\"n\\\":3.0}\"}",
       "event: response.function_call_arguments.done\n"
       "data: {\"type\":\"response.function_call_arguments.done\",\"arguments\":\"{\\\"n\\\":3}\"}\n\n"},
      {"data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{\\\"n\\\":3.0}\"}", ""},
      {"data: {\"type\":\"response.function_call_arguments.done\",\"arguments\":\"{\\\"n\\\": 3}\"}", ""},
      {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"3.0\"}", ""},
      {"data: [DONE]", ""},
      {"data: function_call 3.0", ""},
      {": comment", ""},
  };
  for (const auto& c : cases) {
    const std::string expected = c.expected.empty() ? std::string(c.block) + "\n\n" : std::string(c.expected);
    EXPECT_EQ(rewrite_xai_native_sse_block(c.block, none), expected) << c.block;
  }
}

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& value) { return formats::json::write_compact(value).value(); }

TEST(ToolDedupKey, TypeNameServerLabelOrJson) {
  using namespace std::string_literals;
  EXPECT_EQ(tool_dedup_key(parse(R"({"type":" function ","name":" a "})")), "type:function\0name:a"s);
  EXPECT_EQ(tool_dedup_key(parse(R"({"type":"mcp","server_label":" srv "})")), "type:mcp\0server_label:srv"s);
  EXPECT_EQ(tool_dedup_key(parse(R"({"type":"mcp","name":" ","server_label":"srv"})")), "type:mcp\0server_label:srv"s);
  EXPECT_EQ(tool_dedup_key(parse(R"({"type":"web_search"})")), R"(json:{"type":"web_search"})");
  EXPECT_EQ(tool_dedup_key(parse(R"({"name":"a"})")), R"(json:{"name":"a"})");
  EXPECT_EQ(tool_dedup_key(parse(R"({"type":" ","name":"a"})")), R"(json:{"type":" ","name":"a"})");
  EXPECT_EQ(tool_dedup_key(parse(R"({"type":"mcp","name":""})")), R"(json:{"type":"mcp","name":""})");
}

// One request body before and after the request rewrites (`rewrite` picks which).
struct RewriteCase {
  const char* name;
  std::string_view before;
  std::string_view after;  // empty: unchanged, and the rewrite reports no change
};

void expect_rewrites(const RewriteCase* begin, const RewriteCase* end,
                     const std::function<std::size_t(json::value&)>& rewrite) {
  for (const RewriteCase* c = begin; c != end; ++c) {
    json::value body = parse(c->before);
    const std::size_t changed = rewrite(body);
    if (c->after.empty()) {
      EXPECT_EQ(changed, 0u) << c->name;
      EXPECT_EQ(compact(body), compact(parse(c->before))) << c->name;
    } else {
      EXPECT_GT(changed, 0u) << c->name;
      EXPECT_EQ(compact(body), compact(parse(c->after))) << c->name;
    }
  }
}

TEST(XaiRequestRewrites, AgentMessagesBecomeUserMessages) {
  const RewriteCase cases[] = {
      {"texts of the parts, id last",
       R"({"input":[{"id":"am_1","type":" agent_message ","content":[{"type":"output_text","text":"hi"},{"type":"output_text","text":""}],"x":1}]})",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}],"id":"am_1"}]})"},
      {"a text content; an encrypted part gives its own member (a text) or, without one, its text",
       R"({"a":{"b":[{"type":"agent_message","content":"t"},{"type":"agent_message","content":[{"type":"encrypted_content","encrypted_content":"e","text":"no"},{"type":"encrypted_content","encrypted_content":7,"text":"no"},{"type":"encrypted_content","text":"t2"},{"text":"y"},"s"]}]}})",
       R"({"a":{"b":[{"type":"message","role":"user","content":[{"type":"input_text","text":"t"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"e"},{"type":"input_text","text":"t2"},{"type":"input_text","text":"y"}]}]}})"},
      {"no content: no parts", R"({"type":"agent_message","content":7})",
       R"({"type":"message","role":"user","content":[]})"},
      {"other items stay", R"({"input":[{"type":"message","role":"assistant","content":"a"}]})", ""},
  };
  expect_rewrites(std::begin(cases), std::end(cases),
                  [](json::value& body) { return rewrite_agent_message_value(body) ? 1u : 0u; });
}

TEST(XaiRequestRewrites, OutputsWithoutCallIdBecomeUserText) {
  const RewriteCase cases[] = {
      {"text output after the marker",
       R"({"input":[{"type":"function_call_output","call_id":"  ","output":"ok"}]})",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool_result without a matching tool_call]\nok"}]}]})"},
      {"array output after a marker part",
       R"({"input":[{"type":"function_call_output","output":[{"type":"input_image","image_url":"u"}]}]})",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool_result without a matching tool_call]"},{"type":"input_image","image_url":"u"}]}]})"},
      {"no, null or empty output: the marker alone; other values as JSON",
       R"({"input":[{"type":"function_call_output","call_id":5},{"type":"function_call_output","output":null},{"type":"function_call_output","output":""},{"type":"function_call_output","output":{"n":1}}]})",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool_result without a matching tool_call]"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool_result without a matching tool_call]"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool_result without a matching tool_call]"}]},{"type":"message","role":"user","content":[{"type":"input_text","text":"[tool_result without a matching tool_call]\n{\"n\":1}"}]}]})"},
      {"an output with a call id, and nested ones, stay",
       R"({"input":[{"type":"function_call_output","call_id":"c","output":"ok"},{"x":[{"type":"function_call_output","output":"ok"}]}]})",
       ""},
  };
  expect_rewrites(std::begin(cases), std::end(cases),
                  [](json::value& body) { return rewrite_xai_call_id_less_tool_outputs(body); });
}

TEST(XaiRequestRewrites, ExternalWebAccessGoesAtAnyDepth) {
  const RewriteCase cases[] = {
      {"top level and nested; the last member moves into the gap",
       R"({"external_web_access":true,"a":1,"tools":[{"type":"web_search","external_web_access":false,"b":2}],"z":3})",
       R"({"z":3,"a":1,"tools":[{"type":"web_search","b":2}]})"},
      {"nothing to remove", R"({"tools":[{"type":"web_search"}]})", ""},
  };
  expect_rewrites(std::begin(cases), std::end(cases), [](json::value& body) { return remove_field_recursive(body) ? 1u : 0u; });
}

TEST(XaiRequestRewrites, FunctionToolSchemas) {
  const RewriteCase cases[] = {
      {"oneOf of two objects and a string: union of properties, names both require",
       R"({"tools":[{"type":"function","name":"f","parameters":{"description":"d","oneOf":[{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["a","b"]},{"type":"object","properties":{"a":{"type":"number"},"c":{}},"required":["b","a"]},{"type":"string"}]}}]})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"},"c":{}},"required":["a","b"]}}]})"},
      {"anyOf with one object variant: that variant; a variant without required drops required",
       R"({"tools":[{"type":"function","name":"f","parameters":{"anyOf":[{"type":"object","required":["x"]},{"type":"null"}]}},{"type":"function","name":"g","parameters":{"anyOf":[{"type":"object","properties":{"x":{}},"required":["x"]},{"type":"object"},true]}}]})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object","required":["x"],"properties":{}}},{"type":"function","name":"g","parameters":{"type":"object","properties":{"x":{}}}}]})"},
      {"only properties: type appended after them; a text or empty object: the open schema",
       R"({"tools":[{"type":"function","name":"f","parameters":{"properties":{"a":{}}}},{"type":"function","name":"g","parameters":"x"},{"type":"function","name":"h","parameters":{}}]})",
       R"({"tools":[{"type":"function","name":"f","parameters":{"properties":{"a":{}},"type":"object"}},{"type":"function","name":"g","parameters":{"type":"object","properties":{},"additionalProperties":true}},{"type":"function","name":"h","parameters":{"type":"object","properties":{},"additionalProperties":true}}]})"},
      {"parameters in function: a changed schema goes on the tool; absent ones into function",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":null}}},{"type":"function","function":{"name":"g"}}]})",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":null}},"parameters":{"type":"object","properties":{}}},{"type":"function","function":{"name":"g","parameters":{"type":"object","properties":{},"additionalProperties":true}}}]})"},
      {"automation tool: the open schema, strict off",
       R"({"tools":[{"type":"function","name":"mcp__codex_app__automation_update","strict":true,"parameters":{"type":"object","properties":{"a":{}}}},{"type":"function","function":{"name":" x__automation_update ","strict":true}}]})",
       R"({"tools":[{"type":"function","name":"mcp__codex_app__automation_update","strict":false,"parameters":{"type":"object","properties":{},"additionalProperties":true}},{"type":"function","function":{"name":" x__automation_update ","strict":false,"parameters":{"type":"object","properties":{},"additionalProperties":true}}}]})"},
      {"automation tool already open: strict still off",
       R"({"tools":[{"type":"function","name":"a__automation_update","strict":true,"parameters":{"additionalProperties":true,"type":"object","properties":{}}}]})",
       R"({"tools":[{"type":"function","name":"a__automation_update","strict":false,"parameters":{"additionalProperties":true,"type":"object","properties":{}}}]})"},
      {"accepted schemas, other tool types and a bare tool stay",
       R"({"tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":{}}},{"type":"function","name":"g","parameters":{"type":["object","null"],"oneOf":[{"type":"object"}]}},{"type":"custom","name":"c","parameters":"x"},{"type":"function","name":"bare"},{"type":"function","name":"a__automation_update","parameters":{"type":"object","properties":{},"additionalProperties":true}}]})",
       ""},
  };
  expect_rewrites(std::begin(cases), std::end(cases),
                  [](json::value& body) { return normalize_xai_function_tool_parameter_schemas(body); });
}

TEST(XaiAnswerRewrites, WholeNumberFloatsBecomeIntegers) {
  json::array values{3.0, 2.5, -0.0, -4.0, 1e19, 18446744073709551616.0, -9223372036854775808.0, -1e19, 7,
                     std::numeric_limits<double>::infinity()};
  json::value value = values;
  EXPECT_TRUE(rewrite_whole_number_floats(value));
  const json::array& out = value.as_array();
  EXPECT_TRUE(out[0].is_uint64() && out[0].get_uint64() == 3u);
  EXPECT_TRUE(out[1].is_double());
  EXPECT_TRUE(out[2].is_uint64() && out[2].get_uint64() == 0u);
  EXPECT_TRUE(out[3].is_int64() && out[3].get_int64() == -4);
  EXPECT_TRUE(out[4].is_uint64() && out[4].get_uint64() == 10000000000000000000u);
  EXPECT_TRUE(out[5].is_double());  // 2^64
  EXPECT_TRUE(out[6].is_int64() && out[6].get_int64() == std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(out[7].is_double());  // below -2^63
  EXPECT_TRUE(out[8].is_int64());
  EXPECT_TRUE(out[9].is_double());
  json::value integers = parse(R"({"a":[1,-2,{"b":3}]})");
  EXPECT_FALSE(rewrite_whole_number_floats(integers));
}

TEST(XaiAnswerRewrites, FunctionCallArgumentsGetIntegers) {
  const RewriteCase cases[] = {
      {"a whole answer: calls in output, texts and objects",
       R"({"object":"response","output":[{"type":"function_call","arguments":"{\"n\": 3.0, \"f\": 2.5}"},{"type":"function_call","arguments":{"n":[4.0]}},{"type":"message","content":[{"type":"output_text","text":"3.0","n":5.0}]}]})",
       R"({"object":"response","output":[{"type":"function_call","arguments":"{\"n\":3,\"f\":2.5}"},{"type":"function_call","arguments":{"n":[4]}},{"type":"message","content":[{"type":"output_text","text":"3.0","n":5.0}]}]})"},
      {"an item inside an event", R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"[1.0]"}})",
       R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":"[1]"}})"},
      {"integers already: the text stays byte for byte",
       R"({"type":"response.function_call_arguments.done","arguments":"{ \"n\" : 3 }"})", ""},
      {"a delta is never looked into", R"({"type":"response.function_call_arguments.delta","delta":"{\"n\":3.0}","item":{"type":"function_call","arguments":"[1.0]"}})", ""},
  };
  expect_rewrites(std::begin(cases), std::end(cases),
                  [](json::value& body) { return normalize_xai_function_call_integer_arguments_value(body) ? 1u : 0u; });

  testing::LogCapture logs;
  json::value partial = parse(R"({"type":"function_call","arguments":"{\"n\":3.0"})");
  EXPECT_FALSE(normalize_xai_function_call_integer_arguments_value(partial));
  EXPECT_EQ(partial.at("arguments").as_string(), R"({"n":3.0)");
  EXPECT_EQ(logs.count("proxy::providers::transform_codex_responses_xai_sanitize", spdlog::level::debug,
                       "[Codex] xAI function_call arguments were not rewritten; passing through unchanged: EOF while "
                       "parsing an object at line 1 column 8"),
            1);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize
