/*
 * Table tests for the conversion of Responses contents, roles and history calls into Chat form.
 * Each row holds JSON text, which is parsed, converted and written back compactly, so the order of
 * members is checked along with their values. The call tests share one tool context whose names
 * collide on purpose, which makes the chosen Chat name differ from a simple join. Many rows are
 * malformed input, since the converters answer it with fallbacks and not with errors.
 */
#include "engine/proxy/codex_chat/content.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/tool_context.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

// Uses a non-fatal check because GoogleTest's ASSERT macros cannot be used in a function that
// returns a value. Text that does not parse marks the test as failed and continues with a null
// value.
boost::json::value content_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string content_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// Tools whose Chat names differ from their Responses names: a top-level "a__b" keeps that name,
// so the namespace child "b" of "a" (flattened to the same name) is disambiguated; "apply_patch"
// is a custom tool.
const codex::CodexToolContext& content_tools() {
  // Built on first use and then shared, so both call tests see the same names.
  static const codex::CodexToolContext tools = codex::build_codex_tool_context_from_request(content_json(
      R"({"tools":[{"type":"namespace","name":"a","tools":[{"type":"function","name":"b"}]},)"
      R"({"type":"function","name":"a__b"},{"type":"function","name":"shell"},)"
      R"({"type":"custom","name":"apply_patch"}]})"));
  return tools;
}

// Covers both result shapes, a joined string and a part list, as well as values that are not lists
// and come back unchanged.
TEST(ResponsesContentToChatContent, PartsTable) {
  struct Case {
    const char* content;
    const char* chat;
  };
  // A "detail" beside a string "image_url" is lost, while one inside an "image_url" object is
  // kept. An image part without "image_url" is dropped and does not count as media, so that row
  // falls back to the plain string "a". Type names are matched exactly, which makes "Input_Text"
  // unknown; a list with nothing usable gives "", the same as an empty list.
  const Case cases[] = {
      {R"([{"type":"input_text","text":"a"},{"type":"output_text","text":""},{"type":"text","text":"b"}])", R"("a\nb")"},
      {R"([{"type":"input_text","text":"look","annotations":[]},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"high"}])",
       R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])"},
      {R"([{"type":"input_image","image_url":{"url":"https://x/i.png","detail":"low"}}])",
       R"([{"type":"image_url","image_url":{"url":"https://x/i.png","detail":"low"}}])"},
      {R"([{"type":"input_image","image_url":null}])", R"([{"type":"image_url","image_url":{"url":""}}])"},
      {R"([{"type":"input_text","text":"a"},{"type":"input_image","detail":"high"}])", R"("a")"},
      {R"([{"type":"refusal","refusal":"no"},{"type":"refusal","refusal":""}])", R"("no")"},
      {R"([{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}])",
       R"([{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}])"},
      {R"([{"type":"input_file","file_id":"file-1","extra":1},{"type":"input_file","filename":"x"}])",
       R"([{"type":"file","file":{"file_id":"file-1"}}])"},
      {R"([{"type":"Input_Text","text":"x"},{"type":"reasoning","text":"y"},{"text":"z"},"bare",5])", R"("")"},
      {"[]", R"("")"},
      {"null", "null"},
      {R"("plain")", R"("plain")"},
      {R"({"type":"input_text","text":"x"})", R"({"type":"input_text","text":"x"})"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, including one raised inside the parsing helper.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(content_text(responses_content_to_chat_content(content_json(c.content))), c.chat);
  }
}

// "Developer" with a capital letter and the empty role both end up as "user", which shows that no
// case folding or trimming takes place.
TEST(ResponsesRoleToChatRole, ExactRoles) {
  const std::pair<const char*, const char*> cases[] = {{"system", "system"},    {"developer", "system"},
                                                       {"assistant", "assistant"}, {"tool", "tool"},
                                                       {"user", "user"},        {"Developer", "user"},
                                                       {"", "user"},            {"critic", "user"}};
  for (const auto& [role, chat] : cases) EXPECT_EQ(responses_role_to_chat_role(role), chat) << role;
}

TEST(ResponsesCallsToChatToolCalls, FunctionCalls) {
  // Checks the disambiguated name first and stops if it has changed, since the first row below
  // spells out the same name and would otherwise fail for a less obvious reason.
  ASSERT_EQ(content_tools().chat_name_for_response_function("b", "a"), "a__b__5a4c05f2245e4567");
  struct Case {
    const char* item;
    const char* call;
  };
  // Arguments come out with sorted keys whether they arrive as text or as an object: {"y":1,
  // "x":2} becomes {"x":2,"y":1}. An undeclared namespace child is still joined, giving
  // "github__search". A numeric "call_id" yields an empty id although "id" holds "fc_1", and the
  // spaces in " fc_1 " are kept. Names and namespaces of the wrong type count as absent.
  const Case cases[] = {
      {R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"b","namespace":"a",)"
       R"("arguments":"{\"y\":1, \"x\":2}","status":"completed"})",
       R"({"id":"call_1","type":"function","function":{"name":"a__b__5a4c05f2245e4567","arguments":"{\"x\":2,\"y\":1}"}})"},
      {R"({"call_id":"call_2","name":"a__b","arguments":{"z":[1],"y":null}})",
       R"({"id":"call_2","type":"function","function":{"name":"a__b","arguments":"{\"y\":null,\"z\":[1]}"}})"},
      {R"({"call_id":"c","name":"search","namespace":"github"})",
       R"({"id":"c","type":"function","function":{"name":"github__search","arguments":"{}"}})"},
      {R"({"call_id":7,"id":"fc_1","name":"shell","arguments":"not json"})",
       R"({"id":"","type":"function","function":{"name":"shell","arguments":"not json"}})"},
      {R"({"id":" fc_1 ","name":"undeclared","arguments":"  "})",
       R"({"id":" fc_1 ","type":"function","function":{"name":"undeclared","arguments":"{}"}})"},
      {R"({"call_id":"c","name":5,"namespace":3})", R"({"id":"c","type":"function","function":{"name":"","arguments":"{}"}})"},
      {R"("not an item")", R"({"id":"","type":"function","function":{"name":"","arguments":"{}"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(content_text(responses_function_call_to_chat_tool_call(content_json(c.item), content_tools())), c.call);
  }
}

// Here the input is wrapped under "input" instead of being passed as the arguments themselves, so
// the expected text shows a second level of escaping for strings.
TEST(ResponsesCallsToChatToolCalls, CustomToolCalls) {
  struct Case {
    const char* item;
    const char* call;
  };
  // A newline in the input is escaped once for the arguments text and again when the call is
  // written out, hence the doubled backslashes. A missing input becomes an empty string, whereas
  // numbers and objects keep their JSON type, with object keys sorted.
  const Case cases[] = {
      {R"({"type":"custom_tool_call","call_id":"c","name":"apply_patch","input":"*** Begin\n"})",
       R"({"id":"c","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin\\n\"}"}})"},
      // A namespace on a custom call is not used for its name.
      {R"({"call_id":"c","name":"b","namespace":"a"})",
       R"({"id":"c","type":"function","function":{"name":"b","arguments":"{\"input\":\"\"}"}})"},
      {R"({"call_id":"c","name":"t","input":12})",
       R"({"id":"c","type":"function","function":{"name":"t","arguments":"{\"input\":12}"}})"},
      {R"({"id":"ctc_1","name":"t","input":{"b":[2],"a":1}})",
       R"({"id":"ctc_1","type":"function","function":{"name":"t","arguments":"{\"input\":{\"a\":1,\"b\":[2]}}"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(content_text(responses_custom_tool_call_to_chat_tool_call(content_json(c.item), content_tools())), c.call);
  }
}

// Only strings gain a text part, the empty string included. List elements are not inspected, so
// the bare 3 passes through, and null, false or an object becomes the sole element.
TEST(MergeChatAssistantContent, IntoParts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("hi")", R"([{"type":"text","text":"hi"}])"},
      {R"([{"type":"text","text":"a"},3])", R"([{"type":"text","text":"a"},3])"},
      {R"("")", R"([{"type":"text","text":""}])"},
      {"null", "[null]"},
      {R"({"a":1})", R"([{"a":1}])"},
      {"false", "[false]"},
  };
  for (const auto& [content, parts] : cases) {
    // The parsed temporary goes straight into the by-value parameter, the way a caller gives up a
    // content it no longer needs.
    EXPECT_EQ(content_text(merge_chat_assistant_content::into_parts(content_json(content))), parts) << content;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
