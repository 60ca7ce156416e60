/*
 * Checks how Anthropic messages become Responses input items by comparing compact JSON text, so
 * the order of items, parts and members counts as much as their values. The helpers parse a
 * literal, run the converter and write its result back as text; two more build a bridged reasoning
 * signature and the item it must turn back into. Tables of cases then cover conversation order,
 * tool result outputs, media and server web searches. The image and document builders are also
 * called directly, where a null expectation stands for no part.
 */
#include "engine/proxy/claude_responses/input.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

namespace json = boost::json;

// A malformed literal is recorded as a failure together with its text and then read as JSON null,
// so the empty result is not dereferenced.
json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// Members come out in the order they were inserted, which is why the expected texts put "type" or
// "role" first.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// The text must hold a JSON array, because get_array takes the value as one without converting it.
// The parsed temporary is handed straight to the converter, which takes its argument over.
std::string input_of(const std::string& messages) {
  return compact(json::value(convert_messages_to_input(parse(messages).get_array())));
}

// Packs a minimal reasoning item into the opaque text that thinking blocks carry. The result is
// dereferenced unchecked, so the item has to stay one that the encoder accepts.
std::string signature(std::string_view id) {
  return *reasoning_bridge::encode_openai_reasoning_item(
      json::value(json::object{{"type", "reasoning"}, {"id", id}, {"encrypted_content", "E"}}));
}

// The expected text of the item packed by signature(id). Member order and the "E" content must
// match what is built there, so change both together.
std::string reasoning(std::string_view id) {
  return std::string(R"({"type":"reasoning","id":")") + std::string(id) + R"(","encrypted_content":"E"})";
}

// The whole input array is compared each time, so an extra, missing or misplaced item fails the
// case just as a wrong value does.
TEST(ConvertMessagesToInput, Conversations) {
  // One signature serves all the reasoning cases: thinking blocks hold it in "signature",
  // redacted_thinking blocks in "data".
  const std::string sig = signature("r1");
  struct Case {
    // Owning strings rather than literals, since several cases are put together at run time around
    // the signature.
    std::string messages;
    std::string input;
  };
  // In the first case the tool result splits the user turn: text "a" is closed into a message, the
  // call output follows, and "b" opens a second message, giving three items from one. Near the
  // end, a missing or non-string role reads as "user" and string content becomes a single text
  // part. Content that is absent or an object leaves a bare {"role":"user"}, while an empty
  // content array gives no item at all.
  const Case cases[] = {
      {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":"ok"},)"
       R"({"type":"text","text":"b"}]}])",
       R"([{"role":"user","content":[{"type":"input_text","text":"a"}]},)"
       R"({"type":"function_call_output","call_id":"t1","output":"ok"},{"role":"user","content":[{"type":"input_text","text":"b"}]}])"},
      // Tool calls carry canonical arguments; missing ids, names and inputs are defaulted.
      {R"([{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"c1","name":"f","input":{"b":1,"a":[2, 3]}},)"
       R"({"type":"tool_use","id":5}]}])",
       R"([{"role":"assistant","content":[{"type":"output_text","text":"x"}]},)"
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":[2,3],\"b\":1}"},)"
       R"({"type":"function_call","call_id":"","name":"","arguments":"{}"}])"},
      // Reasoning stays where an assistant message or a call follows it, and only there.
      {R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":")" + sig +
           R"("},{"type":"text","text":"x"}]}])",
       "[" + reasoning("r1") + R"(,{"role":"assistant","content":[{"type":"output_text","text":"x"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"thinking","thinking":"t","signature":")" + sig +
           R"("}]}])",
       R"([{"role":"assistant","content":[{"type":"output_text","text":"x"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":")" + sig +
           R"("},{"type":"tool_use","id":"c","name":"f","input":{}},{"type":"thinking","signature":")" + sig + R"("}]}])",
       "[" + reasoning("r1") + R"(,{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}])"},
      // A user turn keeps its reasoning; a genuine Anthropic signature is dropped silently.
      {R"([{"role":"user","content":[{"type":"thinking","signature":")" + sig +
           R"("},{"type":"thinking","thinking":"t","signature":"EqQBCkYIBxgC"}]}])",
       "[" + reasoning("r1") + "]"},
      // Roles and contents that are not what they should be.
      {R"([{"role":"user"},{"content":"hi"},{"role":"assistant","content":"done"},{"role":7,"content":{"a":1}}])",
       R"([{"role":"user"},{"role":"user","content":[{"type":"input_text","text":"hi"}]},)"
       R"({"role":"assistant","content":[{"type":"output_text","text":"done"}]},{"role":"user"}])"},
      {R"([{"role":"system","content":[{"type":"text","text":7},{"text":"no type"},{"type":"unknown"},{"type":"text","text":"s"}]}])",
       R"([{"role":"system","content":[{"type":"input_text","text":"s"}]}])"},
      {R"([{"role":"user","content":[]}])", "[]"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the input text identifies the one that failed.
    SCOPED_TRACE(c.messages);
    EXPECT_EQ(input_of(c.messages), c.input);
  }
}

// String content stays a plain string in "output" unless the result is an error: the marker needs
// a part of its own, which turns the output into a list. Only a boolean true counts as an error,
// so "yes" leaves "boom" as it was.
TEST(ConvertMessagesToInput, ToolResultOutputs) {
  struct Case {
    const char* content;  // the tool_result members after "tool_use_id"
    const char* output;
  };
  // Absent content gives an empty list, but an explicit null gives the text "null". In the long
  // case, entries that are not usable text or media are kept as JSON text with sorted keys, so the
  // string plain arrives with its quotes and the image with a "file" source survives as text. The
  // text part holding the number 5 is the one entry that disappears.
  const Case cases[] = {
      {R"("is_error":true,"content":"boom")",
       R"([{"type":"input_text","text":"[vevodaz:tool-result-error]"},{"type":"input_text","text":"boom"}])"},
      {R"("is_error":false,"content":"boom")", R"("boom")"},
      {R"("is_error":"yes","content":"boom")", R"("boom")"},
      {R"("content":null)", R"([{"type":"input_text","text":"null"}])"},
      {R"("is_error":true)", R"([{"type":"input_text","text":"[vevodaz:tool-result-error]"}])"},
      {"", "[]"},
      {R"("content":{"b":1,"a":true})", R"([{"type":"input_text","text":"{\"a\":true,\"b\":1}"}])"},
      {R"("content":[{"type":"text","text":"t"},{"type":"text","text":5},{"type":"other","z":1},"plain",3,)"
       R"({"type":"image","source":{"type":"base64","data":"QUJD","media_type":"image/gif"}},)"
       R"({"type":"image","source":{"type":"file","file_id":"f"}},)"
       R"({"type":"document","title":"r.pdf","source":{"type":"url","url":"https://d/r.pdf"}},)"
       R"({"type":"document","source":{"type":"text","data":"x"}}])",
       R"([{"type":"input_text","text":"t"},{"type":"input_text","text":"{\"type\":\"other\",\"z\":1}"},)"
       R"({"type":"input_text","text":"\"plain\""},{"type":"input_text","text":"3"},)"
       R"({"type":"input_image","image_url":"data:image/gif;base64,QUJD"},)"
       R"({"type":"input_text","text":"{\"source\":{\"file_id\":\"f\",\"type\":\"file\"},\"type\":\"image\"}"},)"
       R"({"type":"input_file","file_url":"https://d/r.pdf","filename":"r.pdf"},)"
       R"({"type":"input_text","text":"{\"source\":{\"data\":\"x\",\"type\":\"text\"},\"type\":\"document\"}"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The comma is added only when members follow; the empty case would otherwise end in a
    // trailing comma and not parse.
    std::string block = std::string(R"({"type":"tool_result","tool_use_id":"t")") + (*c.content ? "," : "") + c.content + "}";
    EXPECT_EQ(input_of(R"([{"role":"user","content":[)" + block + "]}]"),
              std::string(R"([{"type":"function_call_output","call_id":"t","output":)") + c.output + "}]");
  }
}

// Images a tool returned inside its result go out as Responses "input_image" parts after the
// result's text, which keeps a marker where each image stood. A Responses upstream refuses the
// Chat Completions form ({"type":"image_url",...}).
TEST(ConvertMessagesToInput, ToolResultImagesGoOutAsInputImages) {
  // Long enough to show that a big payload reaches "image_url" whole even though the text beside
  // it holds only the marker. The length is a multiple of four, as unpadded base64 needs.
  const std::string png(9000, 'A');
  const std::string nested_json =
      R"({"files":["a.txt"],"content":[{"type":"image_url","image_url":{"url":"https://img/1.png","detail":"low"}}]})";
  // Wrapping the text in a value makes compact() quote and escape it, so the tool result holds a
  // string containing JSON. Pasted in directly it would be an object and test another path.
  json::value content(nested_json);
  const std::string messages = R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)" +
                               compact(content) + R"(},{"type":"tool_result","tool_use_id":"u","content":[)"
                               R"({"type":"text","text":"shot"},"data:image/png;base64,)" + png + R"("]}]}])";
  // For "t" the image entry inside the nested JSON becomes a text entry with the marker, the JSON
  // is written again with sorted keys ("content" now before "files"), and "detail" moves to the
  // image part. For "u" the data URL is a bare string in a list, so the marker takes its place as
  // a text part after "shot" and the image comes last.
  EXPECT_EQ(input_of(messages),
            R"([{"type":"function_call_output","call_id":"t","output":[)"
            R"({"type":"input_text","text":"{\"content\":[{\"text\":\"[vevodaz: tool result media attached as native media]\",)"
            R"(\"type\":\"input_text\"}],\"files\":[\"a.txt\"]}"},)"
            R"({"type":"input_image","image_url":"https://img/1.png","detail":"low"}]},)"
            R"({"type":"function_call_output","call_id":"u","output":[{"type":"input_text","text":"shot"},)"
            R"({"type":"input_text","text":"[vevodaz: tool result media attached as native media]"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,)" + png + R"("}]}])");
  // A value without images gives none.
  EXPECT_FALSE(alternate_image_tool_result_to_responses(parse(R"({"content":[{"type":"text","text":"x"}]})")).has_value());
}

TEST(ConvertMessagesToInput, ImagesAndDocuments) {
  struct Case {
    const char* block;
    // The expected part as compact JSON text.
    const char* part;  // null: dropped
  };
  const Case images[] = {
      {R"({"source":{"type":"base64","data":"QUJD"}})", R"({"type":"input_image","image_url":"data:image/png;base64,QUJD"})"},
      {R"({"source":{"data":"QUJD","media_type":"image/jpeg"}})", R"({"type":"input_image","image_url":"data:image/jpeg;base64,QUJD"})"},
      {R"({"source":{"type":"url","url":"HTTP://x/y.png"}})", R"({"type":"input_image","image_url":"HTTP://x/y.png"})"},
      {R"({"source":{"type":"url","url":"file:///etc/passwd"}})", nullptr},
      {R"({"source":{"type":"base64","data":""}})", nullptr},
      {R"({"source":{"type":"file","file_id":"f"}})", nullptr},
      {R"({"source":"x"})", nullptr},
  };
  for (const Case& c : images) {
    SCOPED_TRACE(c.block);
    const auto part = anthropic_image_to_responses_part(parse(c.block));
    // Must be an ASSERT: if a part came back where none is expected, the comparison below would
    // read a null pointer.
    ASSERT_EQ(part.has_value(), c.part != nullptr);
    if (part) EXPECT_EQ(compact(*part), c.part);
  }
  // Stricter than images: a document source with "data" but no "type" gives no part. The first
  // case has a number as title and no "filename", so the name falls back to "document.pdf"; in the
  // third the title "T" wins over the filename "f".
  const Case documents[] = {
      {R"({"title":7,"source":{"type":"url","url":"HTTPS://d/a.pdf"}})",
       R"({"type":"input_file","file_url":"HTTPS://d/a.pdf","filename":"document.pdf"})"},
      {R"({"filename":"f.txt","source":{"type":"base64","data":"QQ","media_type":"text/plain"}})",
       R"({"type":"input_file","file_data":"data:text/plain;base64,QQ","filename":"f.txt"})"},
      {R"({"title":"T","filename":"f","source":{"type":"base64","data":"QQ"}})",
       R"({"type":"input_file","file_data":"data:application/pdf;base64,QQ","filename":"T"})"},
      {R"({"source":{"data":"QQ"}})", nullptr},
      {R"({"source":{"type":"content","content":[]}})", nullptr},
      {R"({"source":{"type":"url","url":"ftp://d/a.pdf"}})", nullptr},
  };
  for (const Case& c : documents) {
    SCOPED_TRACE(c.block);
    const auto part = anthropic_document_to_responses_part(parse(c.block));
    ASSERT_EQ(part.has_value(), c.part != nullptr);
    if (part) EXPECT_EQ(compact(*part), c.part);
  }

  // In a message, a block that cannot be carried is dropped with a warning.
  vevodaz::testing::LogCapture logs;
  // Both unusable blocks sit before the text, showing that a dropped block neither ends the
  // message nor leaves an empty part behind.
  EXPECT_EQ(input_of(R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"ftp://x"}},)"
                     R"({"type":"document","source":{}},{"type":"text","text":"t"}]}])"),
            R"([{"role":"user","content":[{"type":"input_text","text":"t"}]}])");
  constexpr std::string_view kTarget = "proxy::providers::transform_responses";
  // Exactly one warning for each dropped block; the text block adds none.
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[Responses] Unsupported or invalid Anthropic image block"), 1);
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[Responses] Unsupported or invalid Anthropic document block"), 1);
}

// A server_tool_use and the web_search_tool_result that names its id merge into one
// web_search_call: the action comes from the call's input, the status and sources from the result.
TEST(ConvertMessagesToInput, ServerWebSearches) {
  struct Case {
    const char* input;   // the server_tool_use's "input"
    const char* result;  // the web_search_tool_result's members after "tool_use_id"
    const char* call;    // null: dropped
  };
  const Case cases[] = {
      {R"({"url":"u"})", R"("content":[])", R"({"type":"open_page","url":"u"})"},
      {R"({"url":"u","queries":["q"]})", R"("content":[])", R"({"type":"search","queries":["q"]})"},
      {R"({"url":"u","pattern":"p","query":"q"})", R"("content":[])", R"({"type":"find_in_page","url":"u","pattern":"p"})"},
      {R"("text")", R"("content":[])", R"({"type":"search"})"},
      {R"({"query":"q"})", R"("content":[{"url":"https://a"},{"url":""},{"url":"https://a"},{"url":"https://b"}])",
       R"({"type":"search","query":"q","sources":[{"type":"url","url":"https://a"},{"type":"url","url":"https://b"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Both blocks use the id "s1", without which they would not pair up.
    const std::string messages =
        std::string(R"([{"role":"assistant","content":[{"type":"server_tool_use","id":"s1","name":"web_search","input":)") +
        c.input + R"(},{"type":"web_search_tool_result","tool_use_id":"s1",)" + c.result + "}]}]";
    EXPECT_EQ(input_of(messages),
              std::string(R"([{"type":"web_search_call","id":"s1","status":"completed","action":)") + c.call + "}]");
  }
  // Failed searches; a call without its result is dropped.
  EXPECT_EQ(input_of(R"([{"role":"assistant","content":[{"type":"server_tool_use","id":"s1","input":{"query":"q"}},)"
                     R"({"type":"web_search_tool_result","tool_use_id":"s1","content":{"type":"web_search_tool_result_error",)"
                     R"("error_code":"max_uses_exceeded"}},{"type":"server_tool_use","id":"s2","input":{}},)"
                     R"({"type":"web_search_tool_result","tool_use_id":"s2","is_error":true,"content":[]},)"
                     R"({"type":"server_tool_use","id":"s3","input":{}}]}])"),
            R"([{"type":"web_search_call","id":"s1","status":"failed","action":{"type":"search","query":"q"}},)"
            R"({"type":"web_search_call","id":"s2","status":"failed","action":{"type":"search"}}])");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_responses
