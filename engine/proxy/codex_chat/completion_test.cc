// Whole Chat Completions answers as Responses answers, and the ids and call items every Codex-side
// converter shares.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/response.h"
#include "engine/proxy/providers/codex_response_items.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace json = boost::json;

// A request declaring one tool of each kind: "shell" (function), "github__search_issues"
// (namespace child), "apply_patch" (custom) and "tool_search".
const codex::CodexToolContext& tools() {
  // Built once, on the first call, and shared by the tests as a const reference. The namespace
  // child is addressed from the Chat side as "github__search_issues", the flattened name the calls
  // in the tables below use, while the converted item shows "search_issues" with a separate
  // "namespace".
  static const codex::CodexToolContext context = codex::build_codex_tool_context_from_request(
      formats::json::parse(R"({"tools":[{"type":"function","name":"shell","parameters":{}},
        {"type":"namespace","name":"github","tools":[{"type":"function","name":"search_issues"}]},
        {"type":"custom","name":"apply_patch"},{"type":"tool_search"}]})")
          .value());
  return context;
}

// Comparing text makes the order of members count, which comparing two json::value objects would
// not: Boost.JSON treats objects with the same members in another order as equal.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// The converted answer's compact text, or "error: <message>".
std::string converted(std::string_view chat) {
  // The input itself has to be valid JSON, since its parse result is unwrapped at once; only a
  // failure of the conversion turns into "error: " text that a table row can expect.
  auto result = chat_completion_to_response_with_context(formats::json::parse(chat).value(), tools());
  if (!result) return "error: " + result.error().to_string();
  return compact(*result);
}

// The member `key` of the converted answer as compact text.
std::string converted_member(std::string_view chat, std::string_view key) {
  // Converts the whole answer again for each member asked for, so a check on two members of an
  // id-less answer would see two different generated ids. Rows that use this helper for ids
  // therefore carry an id.
  auto result = chat_completion_to_response_with_context(formats::json::parse(chat).value(), tools());
  if (!result) return "error: " + result.error().to_string();
  const json::value* v = result->as_object().if_contains(key);
  // A marker that is not valid JSON keeps a missing member apart from one that is present and
  // null, which would read "null".
  return v != nullptr ? compact(*v) : "<absent>";
}

// A chat answer with id "c1" whose only choice is `choice`.
std::string answer(std::string_view choice) {
  // The choice is pasted in as raw text, so it must be one complete JSON value. The id "c1" is
  // what leads to "resp_c1", "rs_resp_c1", "msg_c1" and "call_c1_0" in the expected outputs.
  return std::string(R"({"id":"c1","choices":[)") + std::string(choice) + "]}";
}

// Pins the complete text, so moving a member fails here even when its value is right. In the first
// answer reasoning comes before the message and the missing total is 11 + 5 = 16. In the second,
// the id already starts with "resp_" and is kept, a negative "created" becomes 0, a numeric model
// becomes "", empty content gives no message item, and "incomplete_details" follows the usage.
TEST(ChatCompletionToResponse, WholeAnswerInItsMemberOrder) {
  EXPECT_EQ(converted(R"({"id":"chatcmpl-9","object":"chat.completion","created":1700000000,"model":"glm-4.6",
      "choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"think"},
      "finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":5}})"),
            R"({"id":"resp_chatcmpl-9","object":"response","created_at":1700000000,"status":"completed",)"
            R"("model":"glm-4.6","output":[{"id":"rs_resp_chatcmpl-9","type":"reasoning","summary":)"
            R"([{"type":"summary_text","text":"think"}]},{"id":"msg_chatcmpl-9","type":"message",)"
            R"("status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello",)"
            R"("annotations":[]}]}],"usage":{"input_tokens":11,"output_tokens":5,"total_tokens":16,)"
            R"("input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}}})");
  // Cut by length; no usage, created or model of use.
  EXPECT_EQ(converted(R"({"id":"resp_x","created":-1,"model":7,"choices":[{"message":{"content":""},"finish_reason":"length"}]})"),
            R"({"id":"resp_x","object":"response","created_at":0,"status":"incomplete","model":"","output":[],)"
            R"("usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,)"
            R"("total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}},)"
            R"("incomplete_details":{"reason":"max_output_tokens"}})");
}

// Covers the "output" member alone, from rejected answers through text, reasoning and refusals to
// each kind of tool call. A failed conversion appears in the same column as its error text.
TEST(ChatCompletionToResponse, OutputTable) {
  struct Case {
    const char* name;
    // An owned string, because many rows are put together at run time by answer() and a pointer
    // into that temporary would dangle.
    std::string chat;
    std::string output;  // the "output" member, or "error: ..."
  };
  // The run of members every expected message item starts with. It has no braces, so a row
  // supplies "[{" or "{" before it and the "content" member after it.
  const std::string msg = R"("id":"msg_c1","type":"message","status":"completed","role":"assistant")";
  // Positions are taken before nameless calls are dropped: with " " at 0 and "shell" at 1, the
  // surviving call is "call_c1_1" and its item "fc_call_c1_1". A turn left without a usable call
  // is an error when it finished with "tool_calls" but an empty output when cut by "length".
  // Reasoning " why " stays untrimmed in the reasoning item and is trimmed to "why" on the call.
  const Case cases[] = {
      {"no choices", R"({"id":"c1"})", "error: 格式转换错误: No choices in chat response"},
      {"choices an object", R"({"choices":{}})", "error: 格式转换错误: No choices in chat response"},
      {"empty choices", R"({"choices":[]})", "error: 格式转换错误: Empty choices in chat response"},
      {"choice without message", answer(R"({"finish_reason":"stop"})"),
       "error: 格式转换错误: No message in chat choice"},
      {"null message reads as empty", answer(R"({"message":null})"), "[]"},
      {"envelope unwrapped", R"({"data":{"id":"c1","choices":[{"message":{"content":"hi"}}]}})",
       "[{" + msg + R"(,"content":[{"type":"output_text","text":"hi","annotations":[]}]}])"},
      {"only the first choice", R"({"id":"c1","choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})",
       "[{" + msg + R"(,"content":[{"type":"output_text","text":"a","annotations":[]}]}])"},
      {"think block split off", answer(R"({"message":{"content":"<think>plan</think>\nanswer"}})"),
       R"([{"id":"rs_resp_c1","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},{)" + msg +
           R"(,"content":[{"type":"output_text","text":"answer","annotations":[]}]}])"},
      {"reasoning field wins, think block still hidden",
       answer(R"({"message":{"content":"<think>plan</think>\nanswer","reasoning_content":"field"}})"),
       R"([{"id":"rs_resp_c1","type":"reasoning","summary":[{"type":"summary_text","text":"field"}]},{)" + msg +
           R"(,"content":[{"type":"output_text","text":"answer","annotations":[]}]}])"},
      {"only a think block", answer(R"({"message":{"content":"<think>plan</think>"}})"),
       R"([{"id":"rs_resp_c1","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]}])"},
      {"refusal with null content", answer(R"({"message":{"content":null,"refusal":"no"}})"),
       "[{" + msg + R"(,"content":[{"type":"refusal","refusal":"no"}]}])"},
      {"content parts: text, image skipped, refusal; empty text none",
       answer(R"({"message":{"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},
           {"type":"refusal","refusal":"r"},{"type":"output_text","text":""}]}})"),
       "[{" + msg + R"(,"content":[{"type":"output_text","text":"a","annotations":[]},{"type":"refusal","refusal":"r"}]}])"},
      {"function call: canonical arguments, extra content, reasoning trimmed",
       answer(R"({"message":{"reasoning_content":" why ","tool_calls":[{"id":"call_a","type":"function",
           "function":{"name":"shell","arguments":"{\"b\":1,\"a\":2}"},"extra_content":{"google":{"s":"x"}}}]}})"),
       R"([{"id":"rs_resp_c1","type":"reasoning","summary":[{"type":"summary_text","text":" why "}]},)"
       R"({"id":"fc_call_a","type":"function_call","status":"completed","call_id":"call_a","name":"shell",)"
       R"("arguments":"{\"a\":2,\"b\":1}","reasoning_content":"why","extra_content":{"google":{"s":"x"}}}])"},
      {"arguments not JSON kept, missing ones {}",
       answer(R"({"message":{"tool_calls":[{"id":"a","function":{"name":"shell","arguments":"ls -l"}},
           {"id":"b","function":{"name":"shell"}}]}})"),
       R"([{"id":"fc_a","type":"function_call","status":"completed","call_id":"a","name":"shell","arguments":"ls -l"},)"
       R"({"id":"fc_b","type":"function_call","status":"completed","call_id":"b","name":"shell","arguments":"{}"}])"},
      {"namespace child, unknown name",
       answer(R"({"message":{"tool_calls":[{"id":"a","function":{"name":"github__search_issues","arguments":"{}"}},
           {"id":"b","function":{"name":"other","arguments":"{}"}}]}})"),
       R"([{"id":"fc_a","type":"function_call","status":"completed","call_id":"a","name":"search_issues",)"
       R"("arguments":"{}","namespace":"github"},{"id":"fc_b","type":"function_call","status":"completed",)"
       R"("call_id":"b","name":"other","arguments":"{}"}])"},
      {"custom tool input (blank arguments are \"{}\" first, as in a stream)",
       answer(R"({"message":{"tool_calls":[{"id":"a","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\"}"}},
           {"id":"b","function":{"name":"apply_patch","arguments":"raw text"}},
           {"id":"c","function":{"name":"apply_patch","arguments":"  "}}]}})"),
       R"([{"id":"ctc_a","type":"custom_tool_call","status":"completed","call_id":"a","name":"apply_patch","input":"*** Begin"},)"
       R"({"id":"ctc_b","type":"custom_tool_call","status":"completed","call_id":"b","name":"apply_patch","input":"raw text"},)"
       R"({"id":"ctc_c","type":"custom_tool_call","status":"completed","call_id":"c","name":"apply_patch","input":"{}"}])"},
      {"tool search arguments",
       answer(R"({"message":{"tool_calls":[{"id":"a","function":{"name":"tool_search","arguments":"{\"query\":\"x\"}"}},
           {"id":"b","function":{"name":"tool_search","arguments":"[1]"}}]}})"),
       R"([{"type":"tool_search_call","call_id":"a","status":"completed","execution":"client","arguments":{"query":"x"}},)"
       R"({"type":"tool_search_call","call_id":"b","status":"completed","execution":"client","arguments":{"query":"[1]"}}])"},
      {"id-less calls: positions count dropped ones",
       answer(R"({"message":{"tool_calls":[{"function":{"name":" "}},{"function":{"name":"shell","arguments":"{}"}}]}})"),
       R"([{"id":"fc_call_c1_1","type":"function_call","status":"completed","call_id":"call_c1_1","name":"shell","arguments":"{}"}])"},
      {"only nameless calls fail", answer(R"({"message":{"tool_calls":[{"id":"a","function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"})"),
       "error: 格式转换错误: Upstream returned 1 tool call(s) without a function name, leaving no usable tool call in this turn"},
      {"nameless calls cut by length do not fail",
       answer(R"({"message":{"tool_calls":[{"id":"a","function":{}}]},"finish_reason":"length"})"), "[]"},
      {"legacy function_call only without tool_calls",
       answer(R"({"message":{"function_call":{"name":"shell","arguments":"{}"}}})"),
       R"([{"id":"fc_call_c1_0","type":"function_call","status":"completed","call_id":"call_c1_0","name":"shell","arguments":"{}"}])"},
      {"legacy function_call ignored beside tool_calls",
       answer(R"({"message":{"tool_calls":[],"function_call":{"name":"shell"}}})"), "[]"},
      {"null tool_calls and function_call", answer(R"({"message":{"tool_calls":null,"function_call":null}})"), "[]"},
  };
  // The row name is attached to the check, so a mismatch in this long table names its case, and
  // the loop goes on to the remaining rows.
  for (const Case& c : cases) {
    EXPECT_EQ(converted_member(c.chat, "output"), c.output) << c.name;
  }
}

// Both matches are exact in case. "RESP_abc" does not count as prefixed and becomes
// "resp_RESP_abc", and "LENGTH" is not "length", so the answer is still "completed". A content
// filter stop and a finish reason that is not a string also give "completed".
TEST(ChatCompletionToResponse, StatusAndIdTable) {
  struct Case {
    std::string chat;
    // Expected values are compact JSON, so the quotes around the string belong to them.
    const char* id;
    const char* status;
  };
  const Case cases[] = {
      {R"({"id":"resp_abc","choices":[{"message":{},"finish_reason":"stop"}]})", R"("resp_abc")", R"("completed")"},
      {R"({"id":"RESP_abc","choices":[{"message":{},"finish_reason":"LENGTH"}]})", R"("resp_RESP_abc")", R"("completed")"},
      {R"({"id":"x","choices":[{"message":{},"finish_reason":"content_filter"}]})", R"("resp_x")", R"("completed")"},
      {R"({"id":"x","choices":[{"message":{},"finish_reason":7}]})", R"("resp_x")", R"("completed")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted_member(c.chat, "id"), c.id) << c.chat;
    EXPECT_EQ(converted_member(c.chat, "status"), c.status) << c.chat;
  }
}

// The mended shared ids: id-less answers each get a fresh response id and their id-less calls ids
// of their own, so the history cache can never mix two answers.
TEST(ChatCompletionToResponse, IdLessAnswersGetFreshIdsAndCallIdsOfTheirOwn) {
  // The prefix followed by exactly 32 lowercase hex digits; regex_match has to cover the whole id,
  // so a longer or shorter one fails.
  const std::regex fresh("resp_[0-9a-f]{32}");
  // Sets collapse duplicates, so their final sizes show whether any two answers shared an id.
  std::set<std::string> response_ids;
  std::set<std::string> call_ids;
  // The three ways an answer can lack an id: null, absent and empty. Each fragment brings its own
  // leading comma because it is pasted directly after the "model" member.
  for (const char* id : {R"(,"id":null)", "", R"(,"id":"")"}) {
    const std::string chat = std::string(R"({"model":"m")") + id +
                             R"(,"choices":[{"message":{"content":"<think>r</think>a","tool_calls":[)"
                             R"({"function":{"name":"shell","arguments":"{}"}}]}}]})";
    auto result = chat_completion_to_response_with_context(formats::json::parse(chat).value(), tools());
    // Fatal on purpose: the lines below dereference the result.
    ASSERT_TRUE(result.has_value());
    const std::string response_id(result->at("id").as_string());
    // Has to hold before the prefix is cut off, as the next step relies on "resp_" being there.
    ASSERT_TRUE(std::regex_match(response_id, fresh)) << response_id;
    // Drops the five characters of "resp_", leaving the hex part that the message and call ids are
    // built from.
    const std::string suffix = response_id.substr(5);
    const json::array& output = result->at("output").as_array();
    // The think block, the remaining text "a" and the tool call give one item each, in that order.
    // The fixed indexes below depend on this count.
    ASSERT_EQ(output.size(), 3u);
    // The reasoning id wraps the full response id, prefix included, whereas the message and call
    // ids use only the suffix.
    EXPECT_EQ(output[0].at("id"), json::value("rs_" + response_id));
    EXPECT_EQ(output[1].at("id"), json::value("msg_" + suffix));
    // The trailing "_0" is the position of the call in "tool_calls". Without the random suffix,
    // the first id-less call of every such answer would get the same id.
    EXPECT_EQ(output[2].at("call_id"), json::value("call_" + suffix + "_0"));
    response_ids.insert(response_id);
    call_ids.insert(std::string(output[2].at("call_id").as_string()));
  }
  // One distinct id for each of the three passes.
  EXPECT_EQ(response_ids.size(), 3u);
  EXPECT_EQ(call_ids.size(), 3u);
}

// The first call has no name and is dropped; the second is usable, so the conversion succeeds and
// the loss shows only in the log. The expected record gives the size of the arguments, not their
// text "secret".
TEST(ChatCompletionToResponse, DroppedCallsAreLoggedWithoutTheirContent) {
  // Created ahead of the conversion, because the record to be counted is written during it.
  testing::LogCapture logs;
  auto result = chat_completion_to_response_with_context(
      formats::json::parse(answer(R"({"message":{"tool_calls":[{"function":{"arguments":"secret"}},
          {"id":"b","function":{"name":"shell"}}]}})")).value(),
      tools());
  ASSERT_TRUE(result.has_value());
  // The index is the position in the original list, 6 is the length of "secret", and the total of
  // 2 includes the dropped call.
  EXPECT_EQ(logs.count("proxy::providers::transform_codex_chat", spdlog::level::warn,
                       "[Codex] dropped tool call: index=0 call_id_empty=true args_bytes=6 tools_total=2"),
            1);
}

// Checks the id rules directly, without converting an answer, including inputs a normal answer
// would hardly produce, such as a bare "resp_" or an id without the prefix.
TEST(CodexResponseItems, IdsTable) {
  EXPECT_EQ(response_id_from_chat_id("resp_1"), "resp_1");
  EXPECT_EQ(response_id_from_chat_id("chatcmpl-1"), "resp_chatcmpl-1");
  EXPECT_EQ(response_message_item_id("resp_1"), "msg_1");
  // With nothing after the prefix the result is just "msg_"; no fresh id is invented here.
  EXPECT_EQ(response_message_item_id("resp_"), "msg_");
  EXPECT_EQ(response_message_item_id("other"), "msg_other");
  // Only one leading "resp_" is removed, so the second stays part of the id: "resp_resp_1" with
  // index 3 gives "msg_resp_1_3".
  EXPECT_EQ(response_message_item_id_indexed("resp_resp_1", std::uint64_t{3}), "msg_resp_1_3");
  // The largest values of both index widths are written out in full, so neither is narrowed nor
  // turned negative on its way into the id.
  EXPECT_EQ(response_message_item_id_indexed("resp_1", std::uint32_t{4294967295}), "msg_1_4294967295");
  EXPECT_EQ(response_message_item_id_indexed("x", std::uint64_t{18446744073709551615u}), "msg_x_18446744073709551615");
  EXPECT_EQ(response_reasoning_item_id("resp_1"), "rs_resp_1");
  EXPECT_EQ(fallback_call_id("resp_1", 2), "call_1_2");
  // The item prefix follows the kind of tool found under the name. The lookup is exact in case:
  // "Apply_patch" is not the declared custom tool and gets the function prefix "fc_".
  EXPECT_EQ(response_tool_call_item_id_from_chat_name("c", "apply_patch", tools()), "ctc_c");
  EXPECT_EQ(response_tool_call_item_id_from_chat_name("c", "Apply_patch", tools()), "fc_c");
  EXPECT_NE(new_response_id(), new_response_id());
}

// Calls the item builder directly with a status, arguments and reasoning of its own choosing,
// which also covers the "in_progress" state that whole answers in these tests do not show.
TEST(CodexResponseItems, CallItemsCarryTrimmedReasoningOnlyWhenNotBlank) {
  // Empty arguments stay "" at this level; the "{}" for missing arguments in a whole answer is
  // filled in before the item is built.
  EXPECT_EQ(compact(response_tool_call_item_from_chat_name("fc_c", "in_progress", "c", "shell", "", " r ", tools())),
            R"({"id":"fc_c","type":"function_call","status":"in_progress","call_id":"c","name":"shell","arguments":"","reasoning_content":"r"})");
  // The given item id "x" does not appear, as a tool search item carries only its call id. Blank
  // arguments become an empty object, and blank reasoning adds no member.
  EXPECT_EQ(compact(response_tool_call_item_from_chat_name("x", "completed", "c", "tool_search", " ", " ", tools())),
            R"({"type":"tool_search_call","call_id":"c","status":"completed","execution":"client","arguments":{}})");
  // Only a string under "input" is unwrapped. With the number 5 the complete argument text is
  // passed on, so nothing is lost.
  EXPECT_EQ(custom_tool_input_from_chat_arguments(R"({"input":5})"), R"({"input":5})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
