/*
 * Checks the whole-answer conversion by feeding it JSON text and comparing the resulting object,
 * its ids or its error. Most tests go through one helper, which parses the text, converts it with
 * a small fixed tool list and expects success; the error test calls the converter directly. A
 * table covers content, stop reasons and usage, while separate tests cover signed thinking,
 * generated ids and error envelopes.
 */
#include "engine/proxy/codex_anthropic/response.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_anthropic/input.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace response_cases {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// One function tool and one custom tool, so that both kinds of call item appear. "Read" is left
// undeclared and still comes back as a function_call in the table.
codex::CodexToolContext tools() {
  return codex::build_codex_tool_context_from_request(parse(
      R"({"tools":[{"type":"function","name":"shell","parameters":{}},{"type":"custom","name":"apply_patch"}]})"));
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
// conversion the caller gets a null value, which then fails its own comparison too.
json::value convert(std::string_view message) {
  auto out = anthropic_response_to_responses_with_context(parse(message), tools());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  return out ? std::move(*out) : json::value();
}

// `message` is the upstream answer and `response` the full object expected for it, both as JSON
// text; `name` labels a failure.
struct Case {
  const char* name;
  const char* message;
  const char* response;
};

// Ids in the table show the prefix rule: "msg_1" becomes "resp_msg_1" with the item "msg_msg_1_0",
// while "resp_x" is kept and gives "msg_x_0". In that second case the unsigned thinking adds no
// item but ends the run of "a", so the empty text opens "msg_x_1"; the server_tool_use block and
// the numeric text 7 are dropped.
TEST(AnthropicResponseToResponses, Cases) {
  // The counts cover the edges as well: -1 and 3.0 both read as 0 while 4 thinking tokens are
  // still reported, and the largest 64-bit input plus 5 cached stays at that largest value, as
  // does the total after adding 1 output token.
  const Case cases[] = {
      {"text runs and a tool call, usage with cache",
       R"({"id":"msg_1","model":"claude-x","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},
           {"type":"tool_use","id":"tu_1","name":"shell","input":{"b":1,"a":2}}],"stop_reason":"tool_use",
           "usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":7}})",
       R"({"id":"resp_msg_1","object":"response","created_at":0,"status":"completed","model":"claude-x","output":[
           {"id":"msg_msg_1_0","type":"message","status":"completed","role":"assistant","content":[
             {"type":"output_text","text":"a","annotations":[]},{"type":"output_text","text":"b","annotations":[]}]},
           {"id":"fc_tu_1","type":"function_call","status":"completed","call_id":"tu_1","name":"shell","arguments":"{\"a\":2,\"b\":1}"}],
           "usage":{"input_tokens":17,"output_tokens":7,"total_tokens":24,"output_tokens_details":{"reasoning_tokens":0},
             "input_tokens_details":{"cached_tokens":5,"cache_write_tokens":2},"cache_creation_input_tokens":2}})"},
      {"resp_ id kept, max_tokens, unsigned thinking closes the text run, no usage",
       R"({"id":"resp_x","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"text","text":""},
           {"type":"server_tool_use","id":"s"},{"type":"text","text":7}],"stop_reason":"max_tokens"})",
       R"({"id":"resp_x","object":"response","created_at":0,"status":"incomplete","model":"","output":[
           {"id":"msg_x_0","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]}]},
           {"id":"msg_x_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"","annotations":[]}]}],
           "usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}},
           "incomplete_details":{"reason":"max_output_tokens"}})"},
      {"custom tool, Read without empty pages, tool_use without input, thinking tokens, pause_turn",
       R"({"id":"m","content":[{"type":"tool_use","id":"c1","name":"apply_patch","input":{"input":"*** Begin"}},
           {"type":"tool_use","id":"r1","name":"Read","input":{"pages":"","file_path":"/a"}},{"type":"tool_use","id":"n1","name":"shell"}],
           "stop_reason":"pause_turn","usage":{"input_tokens":-1,"output_tokens":3.0,"output_tokens_details":{"thinking_tokens":4}}})",
       R"({"id":"resp_m","object":"response","created_at":0,"status":"completed","model":"","output":[
           {"id":"ctc_c1","type":"custom_tool_call","status":"completed","call_id":"c1","name":"apply_patch","input":"*** Begin"},
           {"id":"fc_r1","type":"function_call","status":"completed","call_id":"r1","name":"Read","arguments":"{\"file_path\":\"/a\"}"},
           {"id":"fc_n1","type":"function_call","status":"completed","call_id":"n1","name":"shell","arguments":"{}"}],
           "usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":4}}})"},
      {"refusal, saturating counts",
       R"({"id":"m","content":[],"stop_reason":"refusal","usage":{"input_tokens":18446744073709551615,
           "cache_read_input_tokens":5,"output_tokens":1}})",
       R"({"id":"resp_m","object":"response","created_at":0,"status":"incomplete","model":"","output":[],
           "usage":{"input_tokens":18446744073709551615,"output_tokens":1,"total_tokens":18446744073709551615,
             "output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":5,"cache_write_tokens":0}},
           "incomplete_details":{"reason":"content_filter"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value out = convert(c.message);
    // Both sides go through the same writer, so the line breaks and indents inside the raw strings
    // do not count.
    EXPECT_EQ(formats::json::write_compact(out).value(), formats::json::write_compact(parse(c.response)).value());
  }
}

// The message holds signed thinking, redacted thinking and text, in that order, so the three items
// should take the indices 0, 1 and 2.
TEST(AnthropicResponseToResponses, SignedThinkingBecomesAReasoningItemCarryingTheBlock) {
  const json::value thinking = parse(R"({"type":"thinking","thinking":"plan","signature":"sig=="})");
  const json::value redacted = parse(R"({"type":"redacted_thinking","data":"opaque"})");
  json::object message{{"id", "msg_1"}, {"content", json::array{thinking, redacted, json::object{{"type", "text"}, {"text", "hi"}}}}};
  const json::value out = convert(formats::json::write_compact(message).value());
  const json::array& output = out.at("output").as_array();
  // An ASSERT, since the lines below index the array up to 2.
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].at("id"), "rs_resp_msg_1_0");
  EXPECT_EQ(output[0].at("summary"), parse(R"([{"type":"summary_text","text":"plan"}])"));
  // Message and call items have a "status", but a reasoning item is built without one.
  EXPECT_EQ(formats::json::write_compact(output[0].as_object()).value().find("status"), std::string::npos);
  EXPECT_EQ(output[1].at("id"), "rs_resp_msg_1_1");
  // Redacted thinking has no readable text, so there is nothing to summarise.
  EXPECT_EQ(output[1].at("summary"), json::array());
  // The suffix is 2 although this is the first message item: it counts every item in the output,
  // not messages alone.
  EXPECT_EQ(output[2].at("id"), "msg_msg_1_2");
  // Back in Codex's history, each carrier gives the upstream the very block it sent.
  for (std::size_t i = 0; i < 2; ++i) {
    auto block = decode_anthropic_thinking_block(output[i].at("encrypted_content").as_string());
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(formats::json::write_compact(*block).value(),
              formats::json::write_compact(i == 0 ? thinking : redacted).value());
  }
}

// A missing id, an empty one and one that is a number must all be treated as no id.
TEST(AnthropicResponseToResponses, AnswersWithoutAnIdGetAFreshIdEach) {
  static const std::regex fresh("resp_[0-9a-f]{32}");
  for (const char* message : {R"({"content":[{"type":"text","text":"a"}]})", R"({"id":"","content":[]})", R"({"id":7})"}) {
    SCOPED_TRACE(message);
    const std::string first(convert(message).at("id").as_string());
    // The same text is converted a second time, so differing ids show that they are not derived
    // from the content.
    const std::string second(convert(message).at("id").as_string());
    EXPECT_TRUE(std::regex_match(first, fresh)) << first;
    EXPECT_NE(first, second);
  }
  const json::value out = convert(R"({"content":[{"type":"text","text":"a"}]})");
  const std::string id(out.at("id").as_string());
  // substr(5) drops "resp_", leaving the 32 hex digits that the message id shares with the
  // response id.
  EXPECT_EQ(out.at("output").at(0).at("id"), json::value("msg_" + id.substr(5) + "_0"));
}

// The third case shows that the mere presence of "error" decides: null counts as an envelope even
// beside usable content, and both stock texts are then used. The last has no "error" member, so
// type and text come from the top level.
TEST(AnthropicResponseToResponses, ErrorEnvelopesFailWithTheirTypeAndText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Anthropic upstream overloaded_error: Overloaded"},
      {R"({"error":"plain"})", "Anthropic upstream error: plain"},
      {R"({"error":null,"content":[{"type":"text","text":"a"}]})",
       "Anthropic upstream error: Anthropic upstream returned an error envelope"},
      {R"({"type":"error","message":"top"})", "Anthropic upstream error: top"},
  };
  for (const auto& [message, text] : cases) {
    SCOPED_TRACE(message);
    // Called directly because the helper would report the expected failure as an error.
    auto out = anthropic_response_to_responses_with_context(parse(message), tools());
    // Reading error() from a successful result is undefined, so the test has to stop here if there
    // is none.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ProxyError::Kind::TransformError);
    EXPECT_EQ(out.error().text(), text);
  }
}

}  // namespace
}  // namespace response_cases
}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
