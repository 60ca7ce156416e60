/*
 * Feeds Responses input, written as JSON text, through the conversion and compares the resulting
 * Chat messages with expected JSON text. The first two tests go through `messages_of`, which
 * builds a request, derives the tool context from it, converts its input and serializes the
 * messages; the last one calls the reasoning helpers directly. Since the comparison is on compact
 * text, member order and spacing count as well as values. Each conversion starts from a fresh
 * `ChatItemState`, so no known call ids or waiting items pass from one case to the next.
 */
#include "engine/proxy/codex_chat/items.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

// A parse failure is recorded together with the offending text, and null is returned so that the
// caller can go on. EXPECT is needed here because gtest's fatal ASSERT macros only work in
// functions that return void.
bj::value items_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : bj::value();
}

// Members are written in the order the object holds them, so an expected text also pins where the
// conversion inserted a member: "reasoning_content" comes after "tool_calls" when it joins a newly
// made message, but before it when the assistant message already had it.
std::string items_text(const bj::value& value) { return formats::json::write_compact(value).value(); }

// The messages of a request's "input" (with the tools of `tools_json`).
std::string messages_of(std::string_view input, std::string_view tools_json = "[]") {
  // Tools and input go into one request object because the tool context is built from the request,
  // not from the tool list alone.
  bj::value request = bj::object{{"tools", items_json(tools_json)}, {"input", items_json(input)}};
  // Must come before the conversion, which consumes the "input" inside this same request.
  const codex::CodexToolContext tools = codex::build_codex_tool_context_from_request(request);
  ChatItemState state;
  // `if_contains` on the mutable object gives a pointer into `request`, so the items are moved out
  // of this local value and `request` should not be read for its input afterwards.
  if (auto done = append_responses_input(request.as_object().if_contains("input"), state, tools); !done) {
    // No expected text starts with "error: ", so a failed conversion shows up as a mismatch that
    // carries its reason.
    return "error: " + done.error().to_string();
  }
  // Only the finished messages are compared; anything left in the state's other fields would not
  // show here.
  return items_text(state.messages);
}

// The media cases expect this data URL back unchanged under "image_url". It is a plain pointer, so
// where it follows a bare literal it has to be wrapped in `std::string` before `+` can join them.
constexpr const char* kImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Table of whole inputs and whole message lists. Most cases turn on order: what is still waiting
// when an item arrives, and which message it lands on once something flushes it.
TEST(ResponsesItemsToChatMessages, EdgeCases) {
  struct Case {
    const char* name;
    // Owned strings, because many inputs and expectations are joined from pieces at run time; a
    // pointer or view into such a temporary would dangle once the table is built.
    std::string input;
    std::string expected;
  };
  // Both calls use the same name and arguments and differ only in their id, so a result matched by
  // anything but the call id would land wrongly.
  const std::string fc_a = R"({"type":"function_call","call_id":"A","name":"f","arguments":"{}"})";
  const std::string fc_b = R"({"type":"function_call","call_id":"B","name":"f","arguments":"{}"})";
  const std::string out_a = R"({"type":"function_call_output","call_id":"A","output":"ra"})";
  const std::string out_b = R"({"type":"function_call_output","call_id":"B","output":"rb"})";
  // The Chat form of the same call: "call_id" becomes "id", while name and arguments move under
  // "function", with the arguments still a JSON string.
  const std::string call_a = R"({"id":"A","type":"function","function":{"name":"f","arguments":"{}"}})";
  const std::string call_b = R"({"id":"B","type":"function","function":{"name":"f","arguments":"{}"}})";
  // The Chat form of a matched result: "call_id" becomes "tool_call_id" and a string output is the
  // content as it stands, without added quotes.
  const std::string tool_a = R"({"role":"tool","tool_call_id":"A","content":"ra"})";
  const std::string tool_b = R"({"role":"tool","tool_call_id":"B","content":"rb"})";
  // Two orders worth tracing. Call A's output has an image, which is queued; call B then waits,
  // and the item reference disturbs neither. The user message forces the flush: the last message
  // is a tool message, so B needs a new assistant message, and the queued image goes out before
  // it. With assistant, developer, call, output, the call skips back over the system message,
  // which therefore ends up between the assistant message and its tool message. Outputs turned
  // into JSON text have sorted keys: {"b": 1, "a": 2} becomes {"a":2,"b":1}.
  const Case cases[] = {
      {"calls join the assistant message before them",
       R"([{"role":"assistant","content":"t"},)" + fc_a + "," + fc_b + "," + out_a + "," + out_b +
           R"(,{"role":"user","content":"u"}])",
       R"([{"role":"assistant","content":"t","tool_calls":[)" + call_a + "," + call_b + "]}," + tool_a + "," + tool_b +
           R"(,{"role":"user","content":"u"}])"},
      {"a call without an assistant message gets its own",
       "[" + fc_a + "," + out_a + "]",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a + "]}," + tool_a + "]"},
      {"calls look past a plain-text developer message",
       R"([{"role":"assistant","content":"t"},{"role":"developer","content":"d"},)" + fc_a + "," + out_a + "]",
       R"([{"role":"assistant","content":"t","tool_calls":[)" + call_a + R"(]},{"role":"system","content":"d"},)" +
           tool_a + "]"},
      {"reasoning then an assistant message",
       R"([{"type":"reasoning","summary":[{"text":"r"}]},{"role":"assistant","content":"t"}])",
       R"([{"role":"assistant","content":"t","reasoning_content":"r"}])"},
      {"reasoning then a call",
       R"([{"type":"reasoning","summary":"r"},)" + fc_a + "]",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a + R"(],"reasoning_content":"r"}])"},
      {"reasoning before a user message goes to the last assistant",
       R"([{"role":"assistant","content":"t"},{"type":"reasoning","summary":"r"},{"role":"user","content":"u"}])",
       R"([{"role":"assistant","content":"t","reasoning_content":"r"},{"role":"user","content":"u"}])"},
      {"reasoning before a user message without an assistant is dropped",
       R"([{"type":"reasoning","summary":"r"},{"role":"user","content":"u"}])", R"([{"role":"user","content":"u"}])"},
      {"a call's reasoning already pending is not added twice",
       R"([{"type":"reasoning","summary":"think"},{"type":"function_call","call_id":"A","name":"f","arguments":"{}",)"
       R"("reasoning_content":"think"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a + R"(],"reasoning_content":"think"}])"},
      {"only new paragraphs join an assistant's reasoning",
       R"([{"role":"assistant","content":"t","reasoning_content":"a\n\n\n\n b"},{"type":"reasoning","summary":"b\n\nc"},)" +
           fc_a + "]",
       R"([{"role":"assistant","content":"t","reasoning_content":"a\n\nb\n\nc","tool_calls":[)" + call_a + "]}]"},
      {"an output whose call was never seen",
       R"([{"type":"function_call_output","call_id":"x","output":"{\"b\": 1, \"a\": 2}"},{"role":"user","content":"u"}])",
       R"([{"role":"user","content":"[tool_result without a matching tool_call] (call_id: x)\n{\"a\":2,\"b\":1}"},)"
       R"({"role":"user","content":"u"}])"},
      {"an output without a call id",
       R"([{"type":"function_call_output","output":"o"}])",
       R"([{"role":"user","content":"[tool_result without a matching tool_call]\no"}])"},
      {"an orphan without output", R"([{"type":"function_call_output","call_id":""}])",
       R"([{"role":"user","content":"[tool_result without a matching tool_call] (call_id: )\n"}])"},
      {"an image in an output follows the tool messages",
       "[" + fc_a + "," + fc_b + R"(,{"type":"function_call_output","call_id":"A","output":[{"type":"input_text","text":"see"},)"
           R"({"type":"input_image","image_url":")" + kImage + R"("}]},)" + out_b + R"(,{"role":"user","content":"u"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a + "," + call_b +
           R"(]},{"role":"tool","tool_call_id":"A","content":"[{\"text\":\"see\",\"type\":\"input_text\"},)"
           R"({\"text\":\"[vevodaz: tool result media moved to the following user message]\",\"type\":\"text\"}]"},)" +
           tool_b + R"(,{"role":"user","content":[{"type":"text","text":"[vevodaz: media output of tool call A]"},)"
           R"({"type":"image_url","image_url":{"url":")" + kImage + R"("}}]},{"role":"user","content":"u"}])"},
      {"a custom tool's output is the whole item as JSON",
       R"([{"type":"custom_tool_call","call_id":"P","name":"apply_patch","input":"x"},)"
       R"({"type":"custom_tool_call_output","call_id":"P","output":"Done"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"P","type":"function","function":{"name":"apply_patch",)"
       R"("arguments":"{\"input\":\"x\"}"}}]},{"role":"tool","tool_call_id":"P","content":)"
       R"("{\"call_id\":\"P\",\"output\":\"Done\",\"type\":\"custom_tool_call_output\"}"}])"},
      {"an item reference adds nothing", R"([{"type":"item_reference","id":"msg_1"}])", "[]"},
      {"a bare image part", R"([{"type":"input_image","role":"user","image_url":")" + std::string(kImage) + R"("}])",
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":")" + std::string(kImage) + R"("}}]}])"},
      {"a compaction trigger", R"([{"type":"compaction_trigger"}])",
       R"([{"role":"user","content":"You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for )"
       R"(another LLM that will resume the task.\n\nInclude:\n- Current progress and key decisions made\n- Important )"
       R"(context, constraints, or user preferences\n- What remains to be done (clear next steps)\n- Any critical data, )"
       R"(examples, or references needed to continue\n\nBe concise, structured, and focused on helping the next LLM )"
       R"(seamlessly continue the work.\n"}])"},
      {"a compaction item without content is dropped", R"([{"type":"compaction","encrypted_content":""}])", "[]"},
      {"a system message with an image is an ordinary message",
       "[" + fc_a + R"(,{"role":"system","content":[{"type":"input_image","image_url":"u"}]}])",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a +
           R"(]},{"role":"system","content":[{"type":"image_url","image_url":{"url":"u"}}]}])"},
      {"declared tools between a call and its output change nothing",
       "[" + fc_a + R"(,{"type":"additional_tools","tools":[]},)" + out_a + "]",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a + "]}," + tool_a + "]"},
      {"orphans wait across developer messages and outputs",
       R"([{"type":"function_call_output","call_id":"x","output":"1"},{"role":"developer","content":"d"},)"
       R"({"type":"function_call_output","call_id":"y","output":"2"}])",
       R"([{"role":"system","content":"d"},{"role":"user","content":"[tool_result without a matching tool_call] )"
       R"((call_id: x)\n1"},{"role":"user","content":"[tool_result without a matching tool_call] (call_id: y)\n2"}])"},
      {"a message of no role or content keeps media queued and calls pending",
       "[" + fc_a + R"(,{"type":"function_call_output","call_id":"A","output":[{"type":"input_image","image_url":")" +
           kImage + R"("}]},)" + fc_b +
           R"(,{"type":"item_reference"},{"role":"user","content":"u"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[)" + call_a +
           R"(]},{"role":"tool","tool_call_id":"A","content":"[{\"text\":\"[vevodaz: tool result media moved to the )"
           R"(following user message]\",\"type\":\"text\"}]"},{"role":"user","content":[{"type":"text","text":"[vevodaz: media output of tool call A]"},)"
           R"({"type":"image_url","image_url":{"url":")" + kImage + R"("}}]},{"role":"assistant","content":null,)"
           R"("tool_calls":[)" + call_b + R"(]},{"role":"user","content":"u"}])"},
      {"a string input", R"("hello")", R"([{"role":"user","content":"hello"}])"},
      {"an object input", R"({"role":"developer","content":[{"type":"input_text","text":"d"}]})",
       R"([{"role":"system","content":"d"}])"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised in this pass of the loop, including a parse failure
    // inside `items_json`.
    SCOPED_TRACE(c.name);
    // Runs with the default empty tool list, so the custom tool case converts without a
    // declaration of its tool. Being an EXPECT, a mismatch does not stop the later cases.
    EXPECT_EQ(messages_of(c.input), c.expected);
  }
}

// Needs declared tools, unlike the table: "find" in namespace "gh" is expected as "gh__find".
// "extra_content" stays beside "function" rather than inside it, and the search call's object
// arguments become a JSON string. Neither call has an output, so both wait until the end of the
// input and share one assistant message.
TEST(ResponsesItemsToChatMessages, CallsKeepTheirChatNamesAndExtraContent) {
  EXPECT_EQ(messages_of(R"([{"type":"function_call","call_id":"A","namespace":"gh","name":"find","arguments":"{}",)"
                        R"("extra_content":{"google":{"thought_signature":"s"}}},)"
                        R"({"type":"tool_search_call","call_id":"S","arguments":{"query":"q"}}])",
                        R"([{"type":"namespace","name":"gh","tools":[{"type":"function","name":"find"}]}])"),
            R"([{"role":"assistant","content":null,"tool_calls":[{"id":"A","type":"function","function":{"name":"gh__find",)"
            R"("arguments":"{}"},"extra_content":{"google":{"thought_signature":"s"}}},{"id":"S","type":"function",)"
            R"("function":{"name":"tool_search","arguments":"{\"query\":\"q\"}"}}]}])");
}

// Follows one pending text through the helpers: first how paragraphs gather, then how they merge
// into a message that already has some.
TEST(ResponsesItemsToChatMessages, PendingReasoningParagraphs) {
  std::optional<std::string> pending;
  // Starts from an absent value, so the trimmed "a" becomes the whole text with no blank line
  // before it.
  append_pending_reasoning(pending, "  a ");
  append_pending_reasoning(pending, std::nullopt);
  // Only whitespace, so trimming leaves nothing and no empty paragraph is added.
  append_pending_reasoning(pending, " \n ");
  // Already contained in the pending "a", so it is skipped; the trimmed "b" below is not, and
  // gives "a\n\nb".
  append_unique_pending_reasoning(pending, "a");
  append_unique_pending_reasoning(pending, " b");
  // Comparing the optional itself lets an absent value fail the check instead of being
  // dereferenced.
  EXPECT_EQ(pending, "a\n\nb");

  bj::value message = items_json(R"({"role":"assistant","reasoning_content":"a\n\nb"})");
  // Both paragraphs are already in the message, so its text stays the same, yet the pending text
  // is still taken; otherwise it could be attached again to a later message.
  attach_pending_reasoning_to_assistant_unique(message, pending);
  EXPECT_FALSE(pending.has_value());
  EXPECT_EQ(items_text(message), R"({"role":"assistant","reasoning_content":"a\n\nb"})");
  // Has to be set anew because the call above emptied it. "b" is already in the message and is
  // left out, but both "c" paragraphs are added: new paragraphs are checked against what the
  // message held before, not against each other.
  pending = "b\n\nc\n\nc";
  attach_pending_reasoning_to_assistant_unique(message, pending);
  EXPECT_EQ(items_text(message), R"({"role":"assistant","reasoning_content":"a\n\nb\n\nc\n\nc"})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
