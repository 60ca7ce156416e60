/*
 * Checks how a list of Codex items becomes Anthropic messages by comparing compact JSON text, so
 * block order and member order count as well as values. Texts are parsed by input_json, then
 * converted_messages builds a tool context, converts and writes the result as one string. Tables
 * pair input with expected text, and reasoning_carrying makes the encoded thinking items spliced
 * into them. Later tests pin tool names, calls with unusable arguments, a dropped call with its
 * log line, and the round trip of thinking carriers.
 */
#include "engine/proxy/codex_anthropic/input.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace bj = boost::json;

// A parse failure is recorded with its text but does not stop the test: the caller gets a JSON
// null. For an items list as_array() then throws on that null, so look at the first failure
// reported.
bj::value input_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : bj::value();
}

// The messages of `items` (a JSON array text) under the tools of `tools_request`, as compact JSON.
std::string converted_messages(std::string_view items, std::string_view tools_request = "{}") {
  const codex::CodexToolContext tools = codex::build_codex_tool_context_from_request(input_json(tools_request));
  return formats::json::write_compact(bj::value(convert_input_to_messages(input_json(items).as_array(), tools))).value();
}

// A reasoning item carrying `block` (compact JSON text) in standard form.
std::string reasoning_carrying(std::string_view block) {
  // Doubled braces are fmt's escape for literal ones; the two single pairs take the prefix and the
  // encoded block. Unpadded URL-safe Base64 is the form the carrier test below accepts, and it
  // needs no escaping inside a JSON string.
  return fmt::format(R"({{"type":"reasoning","summary":[],"encrypted_content":"{}{}"}})", kThinkingCarrierPrefix,
                     formats::text::base64_encode(block, formats::text::Base64Alphabet::kUrlSafe, false));
}

// Both blocks are used twice: encoded into a carrier and pasted unchanged into expected output.
// They must stay compact, with members in this order, or a correct replay would compare unequal.
constexpr std::string_view kThinkingA = R"({"type":"thinking","thinking":"plan a","signature":"sig-a"})";
constexpr std::string_view kThinkingB = R"({"type":"thinking","thinking":"plan b","signature":"sig-b"})";

// Neighbouring items of one role gather into one message, and a role change starts the next.
// Within a message, blocks can move: assistant text x followed by reasoning a and b comes out as
// a, b, x, and user text "note" followed by the output "r" comes out as r, note.
TEST(CodexAnthropicInput, ItemKindsAndPlacements) {
  const std::string a = reasoning_carrying(kThinkingA);
  const std::string b = reasoning_carrying(kThinkingB);
  struct Case {
    std::string name;
    // What a part becomes depends on where it stands. An input_file with a file_url gives a
    // document block inside a tool output but nothing as a top-level item, and empty text is kept
    // inside a tool output while blank text in a message is dropped.
    std::string items;
    std::string expected;
  };
  // Several rows hold fallbacks that are easy to break. A call without call_id takes its id, as c2
  // does in the two-call row, and arguments of "" or "  " become {}. A custom call's text is
  // wrapped under input, with "" when there is none. A tool search keeps arguments given as an
  // object but gets {} for a string. An output object is sent as text with sorted keys, so
  // {"b":1,"a":[2]} becomes {"a":[2],"b":1}.
  const Case cases[] = {
      {"an empty list", "[]", "[]"},
      {"a tool turn: thinking first in assistant turns, results first in user turns",
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]},)" + a +
           R"(,{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},)"
           R"({"type":"function_call_output","call_id":"c1","output":"ok"},)" + b +
           R"(,{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"go"}]},)"
       R"({"role":"assistant","content":[)" + std::string(kThinkingA) +
           R"(,{"type":"tool_use","id":"c1","name":"shell","input":{"cmd":"ls"}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]},)"
           R"({"role":"assistant","content":[)" + std::string(kThinkingB) + R"(,{"type":"text","text":"done"}]}])"},
      {"reasoning after its turn's text goes before it, behind earlier thinking",
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]},)" + a + "," + b + "]",
       R"([{"role":"assistant","content":[)" + std::string(kThinkingA) + "," + std::string(kThinkingB) +
           R"(,{"type":"text","text":"x"}]}])"},
      {"two calls, then their outputs in the outputs' order",
       R"([{"type":"function_call","call_id":"c1","name":"f","arguments":""},)"
       R"({"type":"function_call","id":"c2","name":"f","arguments":"  "},)"
       R"({"type":"function_call_output","call_id":"c2","output":"two"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"one"}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{}},)"
       R"({"type":"tool_use","id":"c2","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"two"},)"
       R"({"type":"tool_result","tool_use_id":"c1","content":"one"}]}])"},
      {"an output after user text goes before that text",
       R"([{"role":"user","content":"note"},{"type":"function_call_output","call_id":"c1","output":"r"}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r"},{"type":"text","text":"note"}]}])"},
      {"custom and tool-search calls",
       R"([{"type":"custom_tool_call","call_id":"c1","name":"apply_patch"},)"
       R"({"type":"custom_tool_call","call_id":"c2","name":"apply_patch","input":"*** Begin Patch"},)"
       R"({"type":"tool_search_call","call_id":"c3","arguments":"{\"query\":\"x\"}"},)"
       R"({"type":"tool_search_call","call_id":"c4","arguments":{"query":"y"}}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"apply_patch","input":{"input":""}},)"
       R"({"type":"tool_use","id":"c2","name":"apply_patch","input":{"input":"*** Begin Patch"}},)"
       R"({"type":"tool_use","id":"c3","name":"tool_search","input":{}},)"
       R"({"type":"tool_use","id":"c4","name":"tool_search","input":{"query":"y"}}]}])"},
      {"outputs: error marker, JSON object, no output, parts",
       R"([{"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"[vevodaz:tool-result-error]"}]},)"
       R"({"type":"function_call_output","call_id":"c2","output":{"b":1,"a":[2]}},)"
       R"({"type":"custom_tool_call_output","call_id":"c3"},)"
       R"({"type":"function_call_output","call_id":"c4","output":[{"type":"output_text","text":""},)"
       R"({"type":"input_image","file_id":"f"},{"type":"input_file","file_url":"https://e.com/a.pdf"},{"type":"x","b":1,"a":2}]}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[],"is_error":true},)"
       R"({"type":"tool_result","tool_use_id":"c2","content":"{\"a\":[2],\"b\":1}"},)"
       R"({"type":"tool_result","tool_use_id":"c3","content":"{\"call_id\":\"c3\",\"type\":\"custom_tool_call_output\"}"},)"
       R"({"type":"tool_result","tool_use_id":"c4","content":[{"type":"text","text":""},)"
       R"({"type":"text","text":"{\"file_id\":\"f\",\"type\":\"input_image\"}"},)"
       R"({"type":"document","source":{"type":"url","url":"https://e.com/a.pdf"}},)"
       R"({"type":"text","text":"{\"a\":2,\"b\":1,\"type\":\"x\"}"}]}]}])"},
      {"messages: roles, blank texts, refusals, media; system and developer give nothing",
       R"([{"type":"message","role":"developer","content":"rules"},{"role":"system","content":"more"},)"
       R"({"role":"tool","content":"  kept  "},{"role":"user","content":"   "},)"
       R"({"role":"user","content":[{"type":"input_text","text":" "},{"type":"input_image","image_url":"https://e.com/i.png"},)"
       R"({"type":"input_file","file_id":"f"},{"type":"input_audio"},{"text":"untyped"}]},)"
       R"({"role":"assistant","content":[{"type":"refusal","refusal":"no"}]},{"role":"assistant"},{"role":"user","content":5},"loose"])",
       R"([{"role":"user","content":[{"type":"text","text":"  kept  "},{"type":"image","source":{"type":"url","url":"https://e.com/i.png"}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"no"}]}])"},
      {"top-level parts: an image is a user block, a file has no content",
       R"([{"type":"input_text","text":" hi "},{"type":"input_image","image_url":"https://e.com/i.png"},)"
       R"({"type":"input_file","file_url":"https://e.com/a.pdf"},{"type":"input_text","text":" "}])",
       R"([{"role":"user","content":[{"type":"text","text":" hi "},{"type":"image","source":{"type":"url","url":"https://e.com/i.png"}}]}])"},
      {"compaction items and the trigger are user text",
       R"([{"type":"compaction","encrypted_content":"opaque"},{"type":"compaction_summary"},{"type":"compaction_trigger","x":1}])",
       R"([{"role":"user","content":[{"type":"text","text":"[earlier conversation was compacted; the summary is stored in a format this model cannot read]"},)"
       R"({"type":"text","text":"You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will resume the task.\n\n)"
       R"(Include:\n- Current progress and key decisions made\n- Important context, constraints, or user preferences\n)"
       R"(- What remains to be done (clear next steps)\n- Any critical data, examples, or references needed to continue\n\n)"
       R"(Be concise, structured, and focused on helping the next LLM seamlessly continue the work.\n"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converted_messages(c.items), c.expected);
  }
}

// A namespaced function is sent as namespace, two underscores, name: fs and Read give fs__Read.
// The argument cleanup goes by the Codex name Read, not the joined one; its visible effect is that
// the empty pages member is gone while file_path stays.
TEST(CodexAnthropicInput, NamesComeFromTheToolContextAndTheSanitizerSeesTheCodexName) {
  const std::string request =
      R"({"tools":[{"type":"namespace","name":"fs","tools":[{"type":"function","name":"Read","parameters":{}}]}]})";
  EXPECT_EQ(converted_messages(
                R"([{"type":"function_call","call_id":"c1","namespace":"fs","name":"Read","arguments":"{\"pages\":\"\",\"file_path\":\"/a\"}"}])",
                request),
            R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"fs__Read","input":{"file_path":"/a"}}]}])");
}

// Arguments must be a JSON object to become the input of a tool_use block. Otherwise the call is
// kept as assistant text with its raw arguments, and its output follows as text that names the
// call, not as a tool_result. A missing name is written as <unknown>.
TEST(CodexAnthropicInput, CallsWithBrokenArgumentsStayAsContextTextWithTheirOutputs) {
  struct Case {
    std::string name;
    std::string call;
    // Already escaped for JSON, since it is pasted inside a quoted string of the expected output.
    // In the source \\n puts a backslash and an n into that text, which JSON reads as a line
    // break.
    std::string call_text;
  };
  const Case cases[] = {
      {"arguments that do not parse", R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":"})",
       "[Historical tool call with invalid arguments; context only, not a new tool invocation]\\nname: shell\\n"
       "call_id: c1\\narguments: {\\\"cmd\\\":"},
      {"arguments that are a list", R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"[1]"})",
       "[Historical tool call with invalid arguments; context only, not a new tool invocation]\\nname: shell\\n"
       "call_id: c1\\narguments: [1]"},
      {"arguments that are a number", R"({"type":"function_call","call_id":"c1","arguments":"7"})",
       "[Historical tool call with invalid arguments; context only, not a new tool invocation]\\nname: <unknown>\\n"
       "call_id: c1\\narguments: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The broken call c1 sits beside a good call c2 and both have outputs, which shows that one
    // bad call does not turn its neighbour into text.
    const std::string items = R"([{"role":"user","content":"run it"},)" + c.call +
                              R"(,{"type":"function_call","call_id":"c2","name":"shell","arguments":"{}"},)"
                              R"({"type":"function_call_output","call_id":"c1","output":"boom"},)"
                              R"({"type":"function_call_output","call_id":"c2","output":"fine"}])";
    // The text for c1's output joins the assistant message, after the tool_use for c2, although it
    // came from an output item. The user message that follows holds c2's result alone.
    EXPECT_EQ(converted_messages(items),
              R"([{"role":"user","content":[{"type":"text","text":"run it"}]},)"
              R"({"role":"assistant","content":[{"type":"text","text":")" + c.call_text +
                  R"("},{"type":"tool_use","id":"c2","name":"shell","input":{}},)"
                  R"({"type":"text","text":"[Historical tool result for invalid call c1; context only]\nboom"}]},)"
                  R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"fine"}]}])");
  }
}

// The incomplete status wins over the arguments: a lone { does not parse either, yet no context
// text appears for the call. Its output is still converted, to a tool_result for c9.
TEST(CodexAnthropicInput, AnIncompleteCallIsDroppedWithOneWarning) {
  // The capture has to exist before the conversion runs, or the warning would be logged with
  // nothing recording it.
  testing::LogCapture logs;
  EXPECT_EQ(converted_messages(
                R"([{"type":"function_call","status":"incomplete","call_id":"c9","name":"f","arguments":"{"},)"
                R"({"type":"function_call_output","call_id":"c9","output":"late"}])"),
            R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c9","content":"late"}]}])");
  // An exact 1 also shows that the output item for c9 does not repeat the warning.
  EXPECT_EQ(logs.count("proxy::providers::transform_codex_anthropic", spdlog::level::warn,
                       "[Codex/Anthropic] Dropping incomplete historical tool call: type=function_call, call_id=c9"),
            1);
}

// A carrier is replayed when it has the known prefix, unpadded URL-safe Base64, and JSON for a
// thinking block with a non-empty signature or a redacted one with data. Each refused row breaks
// one of these conditions and keeps the others, so a failure points at its cause.
TEST(CodexAnthropicInput, CarriersReplayOnlySignedThinkingByteForByte) {
  using formats::text::Base64Alphabet;
  using formats::text::base64_encode;
  const std::string prefix(kThinkingCarrierPrefix);
  // Members in an unusual order, and text that standard Base64 would write with "+" and "/".
  const std::string signed_block = R"({"signature":"s?>>","type":"thinking","thinking":"ü~~?"})";
  const std::string redacted = R"({"type":"redacted_thinking","data":"opaque"})";
  struct Case {
    std::string name;
    std::string carrier;
    bool replayed;
  };
  const Case cases[] = {
      {"signed thinking", prefix + base64_encode(signed_block, Base64Alphabet::kUrlSafe, false), true},
      {"redacted thinking", prefix + base64_encode(redacted, Base64Alphabet::kUrlSafe, false), true},
      {"standard alphabet", prefix + base64_encode(signed_block, Base64Alphabet::kStandard, false), false},
      {"padding", prefix + base64_encode(redacted + "  ", Base64Alphabet::kUrlSafe, true), false},
      {"empty signature",
       prefix + base64_encode(R"({"type":"thinking","thinking":"t","signature":""})", Base64Alphabet::kUrlSafe, false), false},
      {"no data", prefix + base64_encode(R"({"type":"redacted_thinking"})", Base64Alphabet::kUrlSafe, false), false},
      {"a text block", prefix + base64_encode(R"({"type":"text","text":"t","signature":"s"})", Base64Alphabet::kUrlSafe, false),
       false},
      {"not JSON", prefix + base64_encode("{nope", Base64Alphabet::kUrlSafe, false), false},
      {"another prefix", "gAAAAB" + base64_encode(signed_block, Base64Alphabet::kUrlSafe, false), false},
  };
  // The refused forms really differ from the accepted one.
  ASSERT_NE(cases[2].carrier, cases[0].carrier);
  // Two spaces, which JSON allows after a value, lengthen the redacted text from 44 to 46 bytes.
  // That is 15 groups of three and one byte over, so the padded form ends in two = signs. Both
  // checks pick rows by index, 2 and 3, so a row inserted above them must shift these numbers.
  ASSERT_TRUE(cases[3].carrier.ends_with("="));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string items = R"([{"type":"reasoning","encrypted_content":")" + c.carrier + R"("}])";
    const std::string messages = converted_messages(items);
    if (!c.replayed) {
      // A refused carrier must not leave an empty assistant message behind.
      EXPECT_EQ(messages, "[]");
      continue;
    }
    auto block = decode_anthropic_thinking_block(c.carrier);
    ASSERT_TRUE(block.has_value());
    const std::string block_text = formats::json::write_compact(*block).value();
    EXPECT_EQ(messages, R"([{"role":"assistant","content":[)" + block_text + "]}]");
    // Encoding the decoded block must give back the very same string, which holds only if member
    // order and characters survive, such as signature standing before type in the first row.
    EXPECT_EQ(encode_anthropic_thinking_block(*block), std::optional<std::string>(c.carrier));
  }
  const std::string expected_signed = formats::json::write_compact(input_json(signed_block)).value();
  // The loop takes its expected block from the decoder itself, so here the decoded value is held
  // against the same text parsed without a carrier.
  EXPECT_EQ(formats::json::write_compact(
                *decode_anthropic_thinking_block(prefix + base64_encode(signed_block, Base64Alphabet::kUrlSafe, false)))
                .value(),
            expected_signed);
  // The encoder has its own guard: thinking without a signature, or with a number as signature,
  // gives no carrier at all.
  EXPECT_EQ(encode_anthropic_thinking_block(input_json(R"({"type":"thinking","thinking":"t"})")), std::nullopt);
  EXPECT_EQ(encode_anthropic_thinking_block(input_json(R"({"type":"thinking","signature":7})")), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
