/*
 * Compares built tools and calls as exact text, so member order, escaping and spacing all count.
 * Inputs are parsed from literals, converted and written back compactly before the comparison. The
 * search call cases share one table and one loop, which names the failing item.
 */
#include "engine/proxy/codex_chat/custom_tools.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

// EXPECT_TRUE does not stop the test, so a failed parse is reported and null is returned instead
// of reading an empty result.
boost::json::value custom_tools_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string custom_tools_text(const boost::json::object& v) { return formats::json::write_compact(v).value(); }

TEST(CustomChatTool, DescriptionAndDefinitionByteForByte) {
  const boost::json::value declaration = custom_tools_json(
      R"({"type": "custom", "name": "apply_patch", "format": {"type": "grammar", "syntax": "lark", "definition": "start: \"*** Begin\"\n"}})");
  // The declaration lists type, name, format, while the expected text starts with format and,
  // inside it, definition: keys are sorted at both depths.
  EXPECT_EQ(responses_custom_tool_description(declaration),
            "Original tool definition:\n```json\n"
            R"({"format":{"definition":"start: \"*** Begin\"\n","syntax":"lark","type":"grammar"},"name":"apply_patch","type":"custom"})"
            "\n```");
  // The chat name differs from the declared one, which shows that "apply_patch__x" is used for the
  // function while the description keeps "apply_patch". The description is JSON inside a JSON
  // string, so its quotes are escaped once more.
  EXPECT_EQ(custom_tools_text(build_custom_chat_tool(declaration, "apply_patch__x")),
            R"({"type":"function","function":{"name":"apply_patch__x","description":"Original tool definition:\n```json\n)"
            R"({\"format\":{\"definition\":\"start: \\\"*** Begin\\\"\\n\",\"syntax\":\"lark\",\"type\":\"grammar\"},)"
            R"(\"name\":\"apply_patch\",\"type\":\"custom\"}\n```","parameters":{"type":"object","properties":{"input":)"
            R"({"type":"string","description":"Raw string input for the original custom tool. Preserve formatting exactly )"
            R"(and follow the original tool definition embedded in the description."}},"required":["input"]}}})");
  // A bare string tool reaches here as the object the tool context makes of it.
  EXPECT_EQ(responses_custom_tool_description(custom_tools_json(R"({"type":"custom","name":"apply_patch"})")),
            "Original tool definition:\n```json\n{\"name\":\"apply_patch\",\"type\":\"custom\"}\n```");
}

TEST(ToolSearchCallToChatToolCall, IdAndCanonicalArguments) {
  struct Case {
    const char* item;
    const char* expected;
  };
  // A null "call_id" still wins over a usable "id" and gives an empty id. String arguments gain
  // quotes, null ones become the text "null", and the bare string item takes both defaults.
  const Case cases[] = {
      {R"({"type":"tool_search_call","id":"ts_1","call_id":"call_9","arguments":{"query":"git","limit":3}})",
       R"({"id":"call_9","type":"function","function":{"name":"tool_search","arguments":"{\"limit\":3,\"query\":\"git\"}"}})"},
      {R"({"type":"tool_search_call","call_id":null,"id":"ts_1","arguments":"find git"})",
       R"({"id":"","type":"function","function":{"name":"tool_search","arguments":"\"find git\""}})"},
      {R"({"type":"tool_search_call","id":"ts_2"})",
       R"({"id":"ts_2","type":"function","function":{"name":"tool_search","arguments":"{}"}})"},
      {R"({"id":5,"arguments":null})", R"({"id":"","type":"function","function":{"name":"tool_search","arguments":"null"}})"},
      {R"("tool_search_call")", R"({"id":"","type":"function","function":{"name":"tool_search","arguments":"{}"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(custom_tools_text(responses_tool_search_call_to_chat_tool_call(custom_tools_json(c.item))), c.expected);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
