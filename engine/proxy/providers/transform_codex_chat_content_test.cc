/*
 * Checks the conversion of single Responses values to Chat form: message content, roles, function
 * and custom tool calls, and the splitting of content into parts. Each table row is parsed from
 * JSON text, converted, and compared as compact text, so member order is part of the expectation.
 * The tool call tests pass in a recorder instead of a real tool context and check both the name
 * asked for and the name sent.
 */
#include "engine/proxy/providers/transform_codex_chat_content.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

// Reports a malformed literal together with its text and carries on with null; a fatal ASSERT is
// not possible in a function that returns a value.
boost::json::value content_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

// The writer keeps members in their stored order, unlike the canonical form used inside tool
// arguments, which sorts them.
std::string content_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// Stands in for the request's tool context: records each lookup and answers with a marked name,
// so a test sees both what was asked and that the answer is what is sent.
struct RecordingToolNames {
  // Mutable because the conversions take the tool context by const reference and the lookup is a
  // const method.
  mutable std::vector<std::string> lookups;
  std::string chat_name_for_response_function(std::string_view name, std::optional<std::string_view> ns) const {
    // A missing namespace is recorded as "-": a lookup of "search" in "github" gives
    // "github/search", one of "f" without a namespace gives "-/f".
    lookups.push_back(std::string(ns ? *ns : "-") + "/" + std::string(name));
    return "chat:" + std::string(name);
  }
};

// The result has two shapes: one string while there is text only, and a part list as soon as one
// media part is kept. A value that is not a list comes back unchanged, even an object that looks
// like a text part.
TEST(ResponsesContentToChatContent, PartsTable) {
  struct Case {
    const char* content;
    const char* chat;
  };
  // The empty "output_text" is dropped before joining, so the first row gives "a\nb" without a
  // blank line. A "detail" beside a string URL is lost, while one inside the URL object survives.
  // An "image_url" of null still makes an image part with an empty URL; a missing one makes none.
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
    SCOPED_TRACE(c.content);
    EXPECT_EQ(content_text(responses_content_to_chat_content(content_json(c.content))), c.chat);
  }
}

// Comparison is case-sensitive, so "Developer" falls back to "user" like an unknown role.
TEST(ResponsesRoleToChatRole, ExactRoles) {
  const std::pair<const char*, const char*> cases[] = {{"system", "system"},    {"developer", "system"},
                                                       {"assistant", "assistant"}, {"tool", "tool"},
                                                       {"user", "user"},        {"Developer", "user"},
                                                       {"", "user"},            {"critic", "user"}};
  for (const auto& [role, chat] : cases) EXPECT_EQ(responses_role_to_chat_role(role), chat) << role;
}

TEST(ResponsesCallsToChatToolCalls, FunctionCalls) {
  struct Case {
    const char* item;
    const char* call;
    const char* lookup;
  };
  // A "call_id" that is present but not a string gives an empty id; the "id" beside it is not
  // consulted. Arguments given as JSON text or as an object both end up as compact text with
  // sorted keys, while text that does not parse is passed on as it is.
  const Case cases[] = {
      {R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"search","namespace":"github",)"
       R"("arguments":"{\"b\":1, \"a\":2}","status":"completed"})",
       R"({"id":"call_1","type":"function","function":{"name":"chat:search","arguments":"{\"a\":2,\"b\":1}"}})",
       "github/search"},
      {R"({"call_id":7,"id":"fc_1","name":"f","arguments":{"z":[1],"y":null}})",
       R"({"id":"","type":"function","function":{"name":"chat:f","arguments":"{\"y\":null,\"z\":[1]}"}})", "-/f"},
      {R"({"id":" fc_1 ","name":"f"})", R"({"id":" fc_1 ","type":"function","function":{"name":"chat:f","arguments":"{}"}})",
       "-/f"},
      {R"({"call_id":"c","name":5,"namespace":3,"arguments":"not json"})",
       R"({"id":"c","type":"function","function":{"name":"chat:","arguments":"not json"}})", "-/"},
      {R"({"call_id":"c","name":"f","arguments":"  "})",
       R"({"id":"c","type":"function","function":{"name":"chat:f","arguments":"{}"}})", "-/f"},
      {R"("not an item")", R"({"id":"","type":"function","function":{"name":"chat:","arguments":"{}"}})", "-/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // A fresh recorder for each row, so the list compared below holds the lookups of this
    // conversion alone.
    const RecordingToolNames tools;
    EXPECT_EQ(content_text(responses_function_call_to_chat_tool_call(content_json(c.item), tools)), c.call);
    EXPECT_EQ(tools.lookups, std::vector<std::string>{c.lookup});
  }
}

// The input is wrapped in an object under "input" whatever its type: 12 stays a number and a
// missing input becomes the empty string. A newline in the input is escaped once in the arguments
// text and again when the call itself is written, hence the doubled backslashes.
TEST(ResponsesCallsToChatToolCalls, CustomToolCalls) {
  struct Case {
    const char* item;
    const char* call;
  };
  const Case cases[] = {
      {R"({"type":"custom_tool_call","call_id":"c","name":"apply_patch","namespace":"ns","input":"*** Begin\n"})",
       R"({"id":"c","type":"function","function":{"name":"chat:apply_patch","arguments":"{\"input\":\"*** Begin\\n\"}"}})"},
      {R"({"call_id":"c","name":"t"})",
       R"({"id":"c","type":"function","function":{"name":"chat:t","arguments":"{\"input\":\"\"}"}})"},
      {R"({"call_id":"c","name":"t","input":12})",
       R"({"id":"c","type":"function","function":{"name":"chat:t","arguments":"{\"input\":12}"}})"},
      {R"({"id":"ctc_1","name":"t","input":{"b":[2],"a":1}})",
       R"({"id":"ctc_1","type":"function","function":{"name":"chat:t","arguments":"{\"input\":{\"a\":1,\"b\":[2]}}"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const RecordingToolNames tools;
    EXPECT_EQ(content_text(responses_custom_tool_call_to_chat_tool_call(content_json(c.item), tools)), c.call);
    // Fatal on purpose, because the next check reads the first entry.
    ASSERT_EQ(tools.lookups.size(), 1u);
    EXPECT_EQ(tools.lookups[0].substr(0, 2), "-/");  // never under a namespace
  }
}

// Lists are passed on without looking at their elements, so the 3 stays. The empty string still
// gives one text part, and null gives a list holding null, not an empty list.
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
    EXPECT_EQ(content_text(merge_chat_assistant_content::into_parts(content_json(content))), parts) << content;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
