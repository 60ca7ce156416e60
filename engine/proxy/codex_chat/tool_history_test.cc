/*
 * Checks the rewriting of invalid tool calls by comparing whole message lists as compact JSON
 * text. The first test runs a table of conversations through the rewrite and compares both the
 * count and the full output. The next two look at the count alone, to pin down which arguments
 * pass and that very deep nesting is handled. The last one covers context_text by itself.
 */
#include "engine/proxy/codex_chat/tool_history.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex_chat_tool_history {
namespace {

// A text that does not parse marks the test as failed and yields a null value, so the mistake
// shows up with the text that caused it.
boost::json::value history_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

// Members are written in the order they are stored, so the comparisons below also notice a member
// that changed its place.
std::string history_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// The four lines of an invalid call's context text, JSON-escaped for the expectations below.
std::string call_text(std::string_view name, std::string_view id, std::string_view arguments) {
  // In these raw strings \n is a backslash and a letter, which is how the writer escapes a line
  // feed inside a JSON string. The arguments must therefore be passed already escaped, as in
  // {\"path\":\"x. The header is spelled out again here, so a change to its wording has to be made
  // in both places.
  return std::string(R"([Historical tool call with invalid arguments; context only, not a new tool invocation]\nname: )") +
         std::string(name) + R"(\ncall_id: )" + std::string(id) + R"(\narguments: )" + std::string(arguments);
}

TEST(PreserveInvalidToolCallsAsText, FoldsInvalidCallsAndTheirResults) {
  struct Case {
    const char* name;
    std::string messages;
    // Counts calls and not folded results: in the first row call B and its result both become
    // text, yet the count is 1.
    std::size_t converted;
    std::string after;
  };
  // Used in both the input and the expected output, which shows that a valid call comes through
  // unchanged beside an invalid one.
  const std::string valid_a = R"({"id":"A","type":"function","function":{"name":"read","arguments":"{}"}})";
  // Two rows are worth tracing. In the row without ids, three calls are converted but only "k"
  // enters the id map, so the tool message with the empty id is kept. In the row with "d" twice,
  // the broken call records index 0, the later valid call removes that entry, and the result stays
  // a tool message of its own.
  const Case cases[] = {
      {"a valid call stays, an unclosed object and its result fold into the message",
       R"([{"role":"user","content":"go"},{"role":"assistant","content":"Working","tool_calls":[)" + valid_a +
           R"(,{"id":"B","type":"function","function":{"name":"edit","arguments":"{\"path\":\"x"}}]},)"
           R"({"role":"tool","tool_call_id":"A","content":"ok"},{"role":"tool","tool_call_id":"B","content":"bad"},)"
           R"({"role":"user","content":"next"}])",
       1,
       R"([{"role":"user","content":"go"},{"role":"assistant","content":"Working\n\n)" +
           call_text("edit", "B", R"({\"path\":\"x)") +
           R"(\n\n[Historical tool result for invalid call B; context only]\nbad","tool_calls":[)" + valid_a +
           R"(]},{"role":"tool","tool_call_id":"A","content":"ok"},{"role":"user","content":"next"}])"},
      {"the only call invalid: the key goes (the last member fills its place) and null content becomes the text",
       R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"[]"}}],)"
       R"("content":null,"x":1}])",
       1, R"([{"role":"assistant","x":1,"content":")" + call_text("f", "c", "[]") + R"("}])"},
      {"a part list gets one text part per call and per folded result",
       R"([{"role":"assistant","content":[{"type":"text","text":"t"}],"tool_calls":[)"
       R"({"id":"c","type":"function","function":{"name":"f","arguments":7}}]},)"
       R"({"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"r"}]}])",
       1,
       R"([{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"text","text":")" + call_text("f", "c", "7") +
           R"("},{"type":"text","text":"[Historical tool result for invalid call c; context only]\n)"
           R"([{\"type\":\"text\",\"text\":\"r\"}]"}]}])"},
      {"no id, an empty id, no name, missing arguments; two texts follow the content in call order",
       R"([{"role":"assistant","content":"c","tool_calls":[{"type":"function","function":{"name":"f","arguments":""}},)"
       R"({"id":"","type":"function","function":{"arguments":null}},{"id":"k","type":"function"}]},)"
       R"({"role":"tool","tool_call_id":"","content":"kept"}])",
       3,
       R"([{"role":"assistant","content":"c\n\n)" + call_text("f", "<missing>", "") + R"(\n\n)" +
           call_text("<unknown>", "", "null") + R"(\n\n)" + call_text("<unknown>", "k", "<missing>") +
           R"("},{"role":"tool","tool_call_id":"","content":"kept"}])"},
      {"results with missing and null content; empty string content is replaced",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"p","type":"function","function":{"name":"f","arguments":"x"}},)"
       R"({"id":"q","type":"function","function":{"name":"g","arguments":"\"s\""}}]},)"
       R"({"role":"tool","tool_call_id":"p"},{"role":"tool","tool_call_id":"q","content":null}])",
       2,
       R"([{"role":"assistant","content":")" + call_text("f", "p", "x") + R"(\n\n)" + call_text("g", "q", R"(\"s\")") +
           R"(\n\n[Historical tool result for invalid call p; context only]\n<missing>)"
           R"(\n\n[Historical tool result for invalid call q; context only]\nnull"}])"},
      {"object arguments and other call types are valid; a later valid call with the same id takes the result",
       R"([{"role":"assistant","content":"a","tool_calls":[{"id":"d","type":"function","function":{"name":"f","arguments":"{"}}]},)"
       R"({"role":"assistant","content":"b","tool_calls":[{"id":"d","type":"function","function":{"arguments":{"k":1}}},)"
       R"({"id":"e","type":"custom","function":{"arguments":"{"}},"not an object"]},)"
       R"({"role":"tool","tool_call_id":"d","content":"r"}])",
       1,
       R"([{"role":"assistant","content":"a\n\n)" + call_text("f", "d", "{") +
           R"("},{"role":"assistant","content":"b","tool_calls":[{"id":"d","type":"function","function":{"arguments":{"k":1}}},)"
           R"({"id":"e","type":"custom","function":{"arguments":"{"}},"not an object"]},)"
           R"({"role":"tool","tool_call_id":"d","content":"r"}])"},
      {"an object content is replaced in place by the text",
       R"([{"role":"assistant","content":{"a":1},"tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}],"z":0}])",
       1, R"([{"role":"assistant","content":")" + call_text("f", "c", "<missing>") + R"(","z":0}])"},
      {"no assistant tool calls: unchanged",
       R"([{"role":"system","content":"s"},{"role":"assistant","content":"x"},{"role":"tool","tool_call_id":"c","content":"r"},7])",
       0,
       R"([{"role":"system","content":"s"},{"role":"assistant","content":"x"},{"role":"tool","tool_call_id":"c","content":"r"},7])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::value messages = history_json(c.messages);
    // The list is rewritten in place, so the next line compares the same value after the call.
    EXPECT_EQ(preserve_invalid_tool_calls_as_text(messages.as_array()), c.converted);
    EXPECT_EQ(history_text(messages), c.after);
  }
}

// Each row places one "arguments" value in a single call and reads the verdict from the count.
TEST(PreserveInvalidToolCallsAsText, ArgumentValidity) {
  struct Case {
    const char* arguments;  // JSON text of the "arguments" member
    bool valid;
  };
  // Strings are unwrapped once: "{}" inside a string passes, but a string that holds another
  // quoted string does not. White space around the object is accepted, trailing text is not, and a
  // repeated key does not make the object invalid.
  const Case cases[] = {
      {R"({"a":1})", true},    {R"("{}")", true},  {R"(" {\"a\":[1]} ")", true}, {R"("")", false},
      {R"("[]")", false},      {R"("1")", false},  {R"("\"{}\"")", false},        {R"("{\"a\":1,\"a\":2}")", true},
      {"[]", false},           {"3", false},       {"true", false},               {"null", false},
      {R"("{} x")", false},
      // Checked for syntax, not built: a number past a double's range is still JSON.
      {R"("{\"a\":1e400}")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The row's text is pasted in raw, so it must be complete JSON by itself. The closing brackets
    // end the function, the call, the call list, the message and the message list.
    boost::json::value messages = history_json(std::string(R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
                                                           R"("function":{"name":"f","arguments":)") +
                                               c.arguments + "}}]}]");
    // The message holds one call, so the count is 0 when it was left alone and 1 when it became
    // text.
    EXPECT_EQ(preserve_invalid_tool_calls_as_text(messages.as_array()), c.valid ? 0u : 1u);
  }
}

TEST(PreserveInvalidToolCallsAsText, DeeplyNestedArgumentsNeedNoStack) {
  // 100,000 lists inside one object, with the quotes escaped because the text is placed inside a
  // JSON string. The reader of the history therefore sees a flat string, and the depth is met only
  // when the arguments are checked.
  std::string arguments = R"({\"a\":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  boost::json::value messages = history_json(R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
                                             R"("function":{"name":"f","arguments":")" +
                                             arguments + R"("}}]}])");
  EXPECT_EQ(preserve_invalid_tool_calls_as_text(messages.as_array()), 0u);
  arguments.pop_back();  // unclosed
  // The same depth without the final brace makes the check fail at the very end of the text, after
  // all the brackets have been passed.
  messages = history_json(R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
                          R"("function":{"name":"f","arguments":")" +
                          arguments + R"("}}]}])");
  EXPECT_EQ(preserve_invalid_tool_calls_as_text(messages.as_array()), 1u);
}

TEST(ContextText, ValuesAsText) {
  EXPECT_EQ(context_text(nullptr), "<missing>");
  // Each pair is a JSON text and the expected result. A string loses its quotes, 1.0 keeps its
  // fraction, and members keep their order. A JSON null gives "null", unlike the null pointer
  // above, which means there is no value.
  const std::pair<const char*, const char*> cases[] = {
      {R"("as is")", "as is"}, {"null", "null"}, {"1.0", "1.0"}, {R"({"b":1,"a":[true]})", R"({"b":1,"a":[true]})"}};
  for (const auto& [value, text] : cases) {
    const boost::json::value v = history_json(value);
    EXPECT_EQ(context_text(&v), text) << value;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_chat_tool_history
