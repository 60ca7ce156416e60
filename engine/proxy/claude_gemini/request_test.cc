/*
 * Drives the Anthropic-to-Gemini request conversion at three levels: content blocks into parts,
 * message lists into contents, and whole requests into bodies. Most tests are tables of JSON texts
 * that small helpers parse, convert and render back to compact text, so one string comparison
 * covers structure, member order and error messages alike. Recorded turns reach the conversion by
 * two routes: as a vector built from a short JSON description for the contents tests, and through
 * a GeminiShadowStore, which has to be filled before the request is converted, for the request
 * tests. No store or name map outlives the test that made it, so tests and cases can be added or
 * reordered freely.
 */
#include "engine/proxy/claude_gemini/request.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/common.h"
#include "testing/golden.h"

namespace vevodaz::proxy::providers::transform_gemini {
namespace {

namespace json = boost::json;

// Case names are appended directly to this prefix, so the trailing slash has to stay. The same
// prefix serves both the request files opened by read_text and the expected bodies handed to the
// golden comparison.
constexpr const char* kGoldenDir = "claude_gemini/testdata/claude_gemini_request/";
// A base64 PNG of the smallest kind; its size does not matter to the walk.
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Parses a JSON literal of a test. Text that does not parse fails the test with the text shown and
// yields JSON null, so a typo in a table appears as a parse failure first, whatever the conversion
// then makes of the null.
json::value gemini_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and so
  // cannot be used in a function that returns one. The next line therefore has to handle the
  // failed parse itself.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

// Comparing rendered text instead of JSON values makes the order of object members part of each
// expectation: {"name":..,"args":..} and {"args":..,"name":..} are equal as values but differ
// here. A change that only reorders members will therefore fail these tables.
std::string compact_text(const json::value& value) { return formats::json::write_compact(value).value(); }

// Folds success and failure into one string, which lets a single "expected" column hold either a
// JSON body or an error. The two cannot be confused, since no JSON text starts with "error: ".
// Instantiated here for arrays (parts and contents) and for values (whole bodies).
template <typename T>
std::string result_text(const std::expected<T, ProxyError>& result) {
  if (!result) return "error: " + result.error().to_string();
  return compact_text(json::value(*result));
}

// Recorded turns from a compact description: [{"calls":[{"id","name","args","sig"}],"content":...}].
std::vector<SharedGeminiTurn> recorded_turns(std::string_view description) {
  // Turns are appended in the order of the description, so the first entry is the oldest. The
  // alignment by position depends on that order, because it counts back from the newest turn.
  std::vector<SharedGeminiTurn> turns;
  const json::value parsed = gemini_json(description);
  for (const json::value& entry : parsed.as_array()) {
    // The turn is filled through this mutable pointer and only then moved into the vector as a
    // SharedGeminiTurn, so nothing holds it while it is still incomplete.
    auto turn = std::make_shared<GeminiAssistantTurn>();
    // "calls" may be left out, which gives a turn with content but no call records. "content" has
    // no such default: at() throws when it is missing, so each entry must state one, even if it is
    // a useless one such as 7.
    if (const json::value* calls = entry.as_object().if_contains("calls")) {
      for (const json::value& call : calls->as_array()) {
        const json::object& c = call.as_object();
        // Stays without a value when the description has no "id", which models a call recorded
        // without one. That is different from an empty id text.
        std::optional<std::string> id;
        if (const json::value* v = c.if_contains("id")) id = std::string(v->as_string());
        std::optional<std::string_view> sig;
        // This is a view into the text held by `parsed`, so `parsed` has to stay a named local
        // that outlives the loops. Parsing inside the range expression and keeping only views
        // would risk reading freed memory.
        if (const json::value* v = c.if_contains("sig")) sig = v->as_string();
        // A call described without "args" is recorded with an empty object, not with JSON null, so
        // tables can leave the arguments out when they do not matter.
        turn->tool_calls.emplace_back(std::move(id), c.at("name").as_string(),
                                      c.contains("args") ? c.at("args") : json::value(json::object()), sig);
      }
    }
    // The content is taken over in whatever shape the description gives. The tables use an object
    // with "parts", a bare array of parts, an object without parts and a plain number, because the
    // replay has to cope with all of them.
    turn->content = entry.as_object().at("content");
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Takes `names` by value although the conversion extends the map through a reference: what one
// call learns is thrown away with the copy and cannot reach the next case. Tests that want to see
// the extended map call the conversion directly.
std::string parts_text(const char* content, std::string_view role, bool gemini3, ToolNameMap names = {},
                       const SignatureMap& signatures = {}) {
  // Keeps two inputs apart: a null `content` pointer means the message has no content at all and
  // is passed on as a null pointer, while the text "null" is parsed to a JSON null that is
  // present. The first gives [], the second an error.
  std::optional<json::value> value;
  if (content != nullptr) value = gemini_json(content);
  return result_text(
      convert_message_content_to_parts(value ? &*value : nullptr, role, names, signatures, gemini3));
}

// The defaults stand for a session without recorded turns and a model before Gemini 3, so cases
// about order and merging see only what the messages themselves produce.
std::string contents_text(std::string_view messages, std::string_view turns = "[]", bool gemini3 = false) {
  return result_text(convert_messages_to_contents(gemini_json(messages).as_array(), recorded_turns(turns), gemini3));
}

// The provider id is fixed to "prov", so a test that expects a replay has to record its turns
// under that same id. With the default arguments there is neither a store nor a session, and the
// body comes from the request alone.
std::string request_text(std::string_view request, GeminiShadowStore* store = nullptr,
                         std::optional<std::string_view> session = std::nullopt) {
  return result_text(anthropic_to_gemini_with_shadow(gemini_json(request), store, "prov", session));
}

// Opened in binary mode so that line ends reach the caller unchanged on every platform. A file
// that cannot be opened fails the test with its path and gives an empty text, after which the JSON
// parse in gemini_json reports a second failure.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Content blocks to parts

TEST(GeminiParts, BlocksBecomeTheirParts) {
  // One tool result holding a text and a base64 image, in Anthropic's "image" form. Two cases
  // share it and differ only in the gemini3 flag, which shows that the flag alone decides where
  // the image goes: into a part beside the function response, or into "parts" inside it.
  const std::string image = std::string(R"({"type":"tool_result","tool_use_id":"toolu_9","content":[{"type":"text","text":"shot"},)"
                                        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")") +
                            kPng + R"("}}]})";
  // Has to be a named string, since the cases below store its c_str(). With a temporary, the
  // pointers in the table would dangle before the loop runs.
  const std::string image_content = "[" + image + "]";
  const std::string inline_png = std::string(R"({"inlineData":{"mimeType":"image/png","data":")") + kPng + R"("}})";
  struct Case {
    const char* name;
    const char* content;  // null: absent
    const char* role;
    bool gemini3;
    // Owns its text, unlike the other columns, because the two image cases build their expectation
    // at run time from inline_png.
    std::string expected;
  };
  // Blocks that are malformed in a harmless way (no type, a text that is a number, a bare string)
  // are skipped, while media without a usable source is an error. Absent and empty values differ
  // too: a missing media type becomes image/png or application/pdf, but an empty one is sent as
  // "". An empty text still gives one part, {"text":""}, whereas an empty array gives none. In the
  // "grep" case the result stands before the call that names it, so names must be gathered before
  // any result is converted.
  const std::vector<Case> cases = {
      {"absent", nullptr, "user", false, "[]"},
      {"empty text", R"("")", "user", false, R"([{"text":""}])"},
      {"empty array", "[]", "user", false, "[]"},
      {"null content", "null", "user", false, "error: 格式转换错误: Anthropic message content must be a string or array"},
      {"number content", "7", "user", false, "error: 格式转换错误: Anthropic message content must be a string or array"},
      {"skipped blocks", R"([{"type":"thinking","thinking":"t"},{"text":"no type"},{"type":"text","text":7},"x",{"type":"text","text":"ok"}])",
       "assistant", false, R"([{"text":"ok"}])"},
      {"image without source", R"([{"type":"image"}])", "user", false,
       "error: 格式转换错误: Gemini image block missing source"},
      {"image url source", R"([{"type":"image","source":{"type":"url","url":"https://x/a.png"}}])", "user", false,
       "error: 格式转换错误: Gemini Native only supports base64 image sources, got `url`"},
      {"image source without type", R"([{"type":"image","source":{"data":"AAAA"}}])", "user", false,
       "error: 格式转换错误: Gemini Native only supports base64 image sources, got ``"},
      {"base64 image without media type", R"([{"type":"image","source":{"type":"base64","data":"AAAA"}}])", "user", false,
       R"([{"inlineData":{"mimeType":"image/png","data":"AAAA"}}])"},
      {"base64 image with empty media type and no data", R"([{"type":"image","source":{"type":"base64","media_type":""}}])",
       "user", false, R"([{"inlineData":{"mimeType":"","data":""}}])"},
      {"document without source", R"([{"type":"document"}])", "user", false,
       "error: 格式转换错误: Gemini document block missing source"},
      {"document file source", R"([{"type":"document","source":{"type":"file","file_id":"f"}}])", "user", false,
       "error: 格式转换错误: Gemini Native only supports base64 document sources, got `file`"},
      {"base64 document without media type", R"([{"type":"document","source":{"type":"base64","data":"JVBE"}}])", "user",
       false, R"([{"inlineData":{"mimeType":"application/pdf","data":"JVBE"}}])"},
      {"real call id", R"([{"type":"tool_use","id":"toolu_1","name":"read_file"}])", "assistant", false,
       R"([{"functionCall":{"name":"read_file","args":{},"id":"toolu_1"}}])"},
      {"synthetic call id never sent", R"([{"type":"tool_use","id":"gemini_synth_3","name":"read_file","input":{"p":1}}])",
       "assistant", false, R"([{"functionCall":{"name":"read_file","args":{"p":1}}}])"},
      {"call with a recorded signature", R"([{"type":"tool_use","id":"toolu_s","name":"ls","input":{}}])", "assistant", false,
       R"([{"functionCall":{"name":"ls","args":{},"id":"toolu_s"},"thoughtSignature":"sig-s"}])"},
      {"tool_use outside an assistant message", R"([{"type":"tool_use","id":"toolu_1","name":"ls"}])", "user", false,
       "error: 格式转换错误: tool_use blocks are only valid in assistant messages"},
      {"tool_result text", R"([{"type":"tool_result","tool_use_id":"toolu_k","content":"a.txt"}])", "user", false,
       R"([{"functionResponse":{"name":"known","response":{"content":"a.txt"},"id":"toolu_k"}}])"},
      {"tool_result two text blocks", R"([{"type":"tool_result","tool_use_id":"toolu_k","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       "user", false, R"([{"functionResponse":{"name":"known","response":{"content":"a\nb"},"id":"toolu_k"}}])"},
      {"tool_result non-text blocks kept whole", R"([{"type":"tool_result","tool_use_id":"toolu_k","content":[{"type":"json","v":1}]}])",
       "user", false, R"([{"functionResponse":{"name":"known","response":{"content":[{"type":"json","v":1}]},"id":"toolu_k"}}])"},
      {"tool_result without content", R"([{"type":"tool_result","tool_use_id":"toolu_k"}])", "user", false,
       R"([{"functionResponse":{"name":"known","response":{"content":""},"id":"toolu_k"}}])"},
      {"tool_result null content", R"([{"type":"tool_result","tool_use_id":"toolu_k","content":null}])", "user", false,
       R"([{"functionResponse":{"name":"known","response":{"content":null},"id":"toolu_k"}}])"},
      {"tool_result named by a tool_use of the same content", R"([{"type":"tool_result","tool_use_id":"toolu_2","content":"x"},{"type":"tool_use","id":"toolu_2","name":"grep"}])",
       "assistant", false,
       R"([{"functionResponse":{"name":"grep","response":{"content":"x"},"id":"toolu_2"}},{"functionCall":{"name":"grep","args":{},"id":"toolu_2"}}])"},
      {"tool_result of a synthetic id", R"([{"type":"tool_result","tool_use_id":"gemini_synth_7","content":"x"}])", "user", false,
       R"([{"functionResponse":{"name":"synth_tool","response":{"content":"x"}}}])"},
      {"tool_result of an unknown id", R"([{"type":"tool_result","tool_use_id":"toolu_zz","content":"x"}])", "user", false,
       "error: 格式转换错误: Unable to resolve Gemini functionResponse.name for tool_use_id `toolu_zz`"},
      {"image in a tool result beside it", image_content.c_str(), "user", false,
       R"([{"functionResponse":{"name":"shot","response":{"content":"shot\n[vevodaz: tool result media attached as native media]"},"id":"toolu_9"}},)"
       R"({"text":"[vevodaz: media output of tool call toolu_9]"},)" + inline_png + "]"},
      {"image in a tool result inside it for Gemini 3", image_content.c_str(), "user", true,
       R"([{"functionResponse":{"name":"shot","response":{"content":"shot\n[vevodaz: tool result media attached as native media]"},"id":"toolu_9","parts":[)" +
           inline_png + "]}}]"},
      {"upper-case data URL", R"([{"type":"tool_result","tool_use_id":"toolu_k","content":[{"type":"image_url","image_url":{"url":"DATA:image/jpeg;BASE64,/9j/"}}]}])",
       "user", true,
       R"([{"functionResponse":{"name":"known","response":{"content":"[vevodaz: tool result media attached as native media]"},"id":"toolu_k","parts":[{"inlineData":{"mimeType":"image/jpeg","data":"/9j/"}}]}}])"},
      {"image URL in a tool result stays", R"([{"type":"tool_result","tool_use_id":"toolu_k","content":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]}])",
       "user", true,
       R"([{"functionResponse":{"name":"known","response":{"content":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]},"id":"toolu_k"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh copy of the same three names and one signature. The ids matter:
    // toolu_k, toolu_9 and gemini_synth_7 can be resolved, toolu_zz deliberately cannot, and
    // toolu_s is the only id with a signature, so the other calls must come out without one.
    // Giving toolu_zz a name here would defeat the error case.
    EXPECT_EQ(parts_text(c.content, c.role, c.gemini3,
                         {{"toolu_k", "known"}, {"toolu_9", "shot"}, {"gemini_synth_7", "synth_tool"}},
                         {{"toolu_s", "sig-s"}}),
              c.expected);
  }
}

TEST(GeminiParts, ToolUseNamesJoinTheMap) {
  // The map starts with an older name for toolu_1, so the test can tell overwriting from adding:
  // the name in the message has to replace "old".
  ToolNameMap names{{"toolu_1", "old"}};
  json::value content = gemini_json(R"([{"type":"tool_use","id":"toolu_1","name":"new"},{"type":"tool_use","id":"toolu_2","name":""}])");
  ASSERT_TRUE(convert_message_content_to_parts(&content, "assistant", names, {}, false).has_value());
  // Comparing the whole map also proves what was not added. toolu_2 came with an empty name and
  // must be absent, because an empty entry would let a later tool result resolve to a function
  // without a name instead of failing.
  EXPECT_EQ(names, (ToolNameMap{{"toolu_1", "new"}}));
}

TEST(GeminiParts, MediaItemsThatAreNotBase64DataUrlsAreDropped) {
  struct Case {
    const char* url;
    const char* expected;  // null: dropped
  };
  // The header is everything before the first comma. "data:;base64,AAAA" passes with an empty
  // media type, because nothing stands between "data:" and the first semicolon. The dropped ones
  // each break one condition: no ";base64" in the header, no data after the comma, no comma at
  // all, or no "data:" at the start. The upper-case entry shows that only the comparison ignores
  // case; the media type and the data are copied as written.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", R"({"inlineData":{"mimeType":"image/png","data":"AAAA"}})"},
      {"DATA:image/jpeg;BASE64,/9j/", R"({"inlineData":{"mimeType":"image/jpeg","data":"/9j/"}})"},
      {"data:;base64,AAAA", R"({"inlineData":{"mimeType":"","data":"AAAA"}})"},
      {"data:image/png,AAAA", nullptr},
      {"data:image/png;base64,", nullptr},
      {"data:image/png;base64", nullptr},
      {"https://x/a.png", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Boost.JSON turns a braced list of pairs that begin with a string into an object. The inner
    // object is spelled out as json::object so that its single pair cannot be read as an array.
    const json::value item{{"type", "image_url"}, {"image_url", json::object{{"url", c.url}}}};
    const auto part = media_item_to_inline_data(item);
    if (c.expected == nullptr) {
      EXPECT_FALSE(part.has_value());
    } else {
      // Has to be the fatal form: the next line dereferences the optional, which is undefined
      // behaviour when it is empty.
      ASSERT_TRUE(part.has_value());
      EXPECT_EQ(compact_text(*part), c.expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Messages to contents

TEST(GeminiContents, OrderAndMerging) {
  struct Case {
    const char* name;
    const char* messages;
    const char* expected;
  };
  // A run reaches from the first to the last user message that carries a tool result. In the
  // "typed" case the results for a and b end up in one content although other messages stand
  // between them, and "typed" follows in a content of its own. Text after the last result is not
  // drawn in: "see" and "next" stay two contents. A role that is not a text, or is unknown, counts
  // as user. "mid" follows the function-call turn, so it is held until the response to a is out,
  // while "after text" follows a plain answer and goes out at once.
  const Case cases[] = {
      {"two tool-result messages merge",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls"},{"type":"tool_use","id":"b","name":"pwd"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"ls","args":{},"id":"a"}},{"functionCall":{"name":"pwd","args":{},"id":"b"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"1"},"id":"a"}},{"functionResponse":{"name":"pwd","response":{"content":"2"},"id":"b"}}]}])"},
      {"a tool result and a later text message are not merged but split",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls"}]},
           {"role":"user","content":[{"type":"text","text":"see"},{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"role":"user","content":"next"}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"ls","args":{},"id":"a"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"1"},"id":"a"}}]},)"
       R"({"role":"user","parts":[{"text":"see"}]},{"role":"user","parts":[{"text":"next"}]}])"},
      {"a run holding a content of another type stays apart",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls"},{"type":"tool_use","id":"b","name":"ls"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]},
           {"role":"user","content":null}])",
       R"(error: 格式转换错误: Anthropic message content must be a string or array)"},
      {"a run with text and missing contents merges them in order",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls"},{"type":"tool_use","id":"b","name":"ls"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"role":"user"},
           {"role":7,"content":"typed"},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"}]}])",
       R"([{"role":"model","parts":[{"functionCall":{"name":"ls","args":{},"id":"a"}},{"functionCall":{"name":"ls","args":{},"id":"b"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"1"},"id":"a"}},{"functionResponse":{"name":"ls","response":{"content":"2"},"id":"b"}}]},)"
       R"({"role":"user","parts":[{"text":"typed"}]}])"},
      {"a system message after a call waits for its responses",
       R"([{"role":"system","content":"lead"},{"role":"user","content":"go"},
           {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls"}]},
           {"role":"system","content":[{"type":"text","text":"mid"},{"text":""}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
           {"role":"assistant","content":"done"},
           {"role":"system","content":"after text"},
           {"role":"user","content":"more"},
           {"role":"system","content":"last"}])",
       R"([{"role":"user","parts":[{"text":"go"}]},{"role":"model","parts":[{"functionCall":{"name":"ls","args":{},"id":"a"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"1"},"id":"a"}}]},)"
       R"({"role":"user","parts":[{"text":"mid"}]},{"role":"model","parts":[{"text":"done"}]},)"
       R"({"role":"user","parts":[{"text":"after text"}]},{"role":"user","parts":[{"text":"more"}]},{"role":"user","parts":[{"text":"last"}]}])"},
      {"a system message of another type fails", R"([{"role":"user","content":"a"},{"role":"system","content":7}])",
       "error: 格式转换错误: Anthropic system must be a string or an array"},
      {"only system messages", R"([{"role":"system","content":"a"},{"role":"system","content":"b"}])", "[]"},
      {"a message without content", R"([{"role":"assistant"},{"role":"tool","content":"t"}])",
       R"([{"role":"model","parts":[]},{"role":"user","parts":[{"text":"t"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No turns are passed, so a difference here comes from ordering, merging or block conversion
    // and not from the replay.
    EXPECT_EQ(contents_text(c.messages), c.expected);
  }
}

// Recorded turns stand in for the assistant messages they belong to.
TEST(GeminiContents, RecordedTurnsReplayByPositionIdAndName) {
  // Turn n has one recorded part {"text":"Tn"} and a call of its own.
  const char* three_turns =
      R"([{"calls":[{"id":"c1","name":"one","sig":"s1"}],"content":{"role":"model","parts":[{"text":"T1"}]}},
          {"calls":[{"id":"c2","name":"srv:two","sig":"s2"}],"content":{"role":"model","parts":[{"text":"T2"}]}},
          {"calls":[{"id":"c3","name":"three"}],"content":{"parts":[{"text":"T3"}]}}])";
  // The second turn's calls are named "search" and "srv:find".
  const char* named_turns =
      R"([{"calls":[{"id":"k1","name":"first"}],"content":{"parts":[{"text":"A"}]}},
          {"calls":[{"id":"k2","name":"search"},{"id":"k3","name":"srv:find"}],"content":{"parts":[{"text":"B"}]}}])";
  struct Case {
    const char* name;
    // How many assistant messages stand here matters as much as what they say, because the
    // recorded turns are aligned with them from the end. With three turns and two assistant
    // messages, message 1 lines up with T2 and message 2 with T3, and T1 is left over.
    const char* messages;
    const char* turns;
    const char* expected;
  };
  // A match by call id or tool name beats position, and a turn is replayed at most once. With
  // three_turns, a first message calling c3 takes T3 instead of its aligned T2; the second
  // message, aligned with T3, finds it used and is converted from its own text, giving "y". It
  // does not fall back to the unused T2. Names are compared after their last colon on both sides,
  // so "mcp:search" finds "search" and "find" finds "srv:find". In the last case the tool result
  // precedes the call that names it, yet still gets "recorded", so recorded names must be known
  // before the first message is converted.
  const Case cases[] = {
      {"three turns, two assistant messages: the last two", R"([{"role":"assistant","content":"x"},{"role":"assistant","content":"y"}])",
       three_turns, R"([{"role":"model","parts":[{"text":"T2"}]},{"role":"model","parts":[{"text":"T3"}]}])"},
      {"one turn, two assistant messages: only the second",
       R"([{"role":"assistant","content":"x"},{"role":"assistant","content":"y"}])",
       R"([{"content":[{"text":"only"}]}])", R"([{"role":"model","parts":[{"text":"x"}]},{"role":"model","parts":[{"text":"only"}]}])"},
      {"an id match replays the second aligned turn first",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c3","name":"three"}]},{"role":"assistant","content":"y"}])",
       three_turns, R"([{"role":"model","parts":[{"text":"T3"}]},{"role":"model","parts":[{"text":"y"}]}])"},
      {"a name matches after its last colon",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"zz","name":"mcp:search"}]},{"role":"assistant","content":"y"}])",
       named_turns, R"([{"role":"model","parts":[{"text":"B"}]},{"role":"model","parts":[{"text":"y"}]}])"},
      {"a recorded name matches after its last colon",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"zz","name":"find"}]},{"role":"assistant","content":"y"}])",
       named_turns, R"([{"role":"model","parts":[{"text":"B"}]},{"role":"model","parts":[{"text":"y"}]}])"},
      {"two messages matching one turn: the second falls back to its position",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c3","name":"three"}]},{"role":"assistant","content":[{"type":"tool_use","id":"c3","name":"three"}]}])",
       three_turns, R"([{"role":"model","parts":[{"text":"T3"}]},{"role":"model","parts":[{"functionCall":{"name":"three","args":{},"id":"c3"}}]}])"},
      {"a turn without recorded parts converts the message",
       R"([{"role":"assistant","content":"x"}])", R"([{"content":{"role":"model"}}])",
       R"([{"role":"model","parts":[{"text":"x"}]}])"},
      {"replayed synthetic and odd ids are left out; its response still finds the name",
       R"([{"role":"user","content":"go"},
           {"role":"assistant","content":[{"type":"tool_use","id":"gemini_synth_1","name":"ls"}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"gemini_synth_1","content":"ok"}]}])",
       R"([{"calls":[{"id":"gemini_synth_1","name":"ls"}],"content":{"parts":[
            {"functionCall":{"name":"ls","args":{},"id":"gemini_synth_1"},"thoughtSignature":"sig-r"},
            {"functionCall":{"name":"ls","args":{},"id":7}},{"functionCall":{"name":"ls","args":{},"id":"real"}}]}}])",
       R"([{"role":"user","parts":[{"text":"go"}]},)"
       R"({"role":"model","parts":[{"functionCall":{"name":"ls","args":{}},"thoughtSignature":"sig-r"},{"functionCall":{"name":"ls","args":{}}},{"functionCall":{"name":"ls","args":{},"id":"real"}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"ok"}}}]}])"},
      {"position and id agree",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"one"}]},{"role":"assistant","content":"y"}])",
       R"([{"calls":[{"id":"c1","name":"one","sig":"s1"}],"content":{"parts":[{"text":"T1"}]}},{"content":{"parts":[{"text":"T2"}]}}])",
       R"([{"role":"model","parts":[{"text":"T1"}]},{"role":"model","parts":[{"text":"T2"}]}])"},
      {"a recorded name wins over the message's own",
       R"([{"role":"assistant","content":"x"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c9","content":"r"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"c9","name":"mine"}]}])",
       R"([{"calls":[{"id":"c9","name":"recorded"}],"content":{"parts":[{"text":"R"}]}}])",
       R"([{"role":"model","parts":[{"text":"x"}]},{"role":"user","parts":[{"functionResponse":{"name":"recorded","response":{"content":"r"},"id":"c9"}}]},)"
       R"({"role":"model","parts":[{"text":"R"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectations contain the recorded texts (T1, T2, A, B) or the client's own (x, y), so a
    // failing line shows directly which source was chosen for which message.
    EXPECT_EQ(contents_text(c.messages, c.turns), c.expected);
  }
}

// A turn whose recorded content holds no parts is converted from the client's copy, and its
// calls still get the signatures recorded for their ids.
TEST(GeminiContents, SignaturesOfRecordedCallsReachConvertedCalls) {
  // The two turns line up with the two messages, so the first message belongs to the turn whose
  // content is 7. Nothing can be replayed from that, and "s1" appears only in the call records, so
  // the signature in the output proves that it was looked up by id c1. The second message still
  // replays T2, which shows that one unusable turn does not disturb the others.
  EXPECT_EQ(contents_text(R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"one"}]},{"role":"assistant","content":"y"}])",
                          R"([{"calls":[{"id":"c1","name":"one","sig":"s1"}],"content":7},{"content":{"parts":[{"text":"T2"}]}}])"),
            R"([{"role":"model","parts":[{"functionCall":{"name":"one","args":{},"id":"c1"},"thoughtSignature":"s1"}]},)"
            R"({"role":"model","parts":[{"text":"T2"}]}])");
}

// ---------------------------------------------------------------------------------------------
// The request

TEST(GeminiRequest, ThinkingProfilesAndEfforts) {
  struct Case {
    // Also covers how the name is read. Case, surrounding spaces and path prefixes such as
    // "publishers/google/models/" are ignored, and "+3" is accepted as a version. No configuration
    // comes out for "gemini-3" without a family, "gemini-3." without a minor number, suffixes
    // outside the tables such as "-pro-high", or 4294967296, which is one more than an unsigned
    // 32-bit integer can hold.
    const char* model;
    // Members written without the enclosing braces, to be spliced in after "model"; empty means
    // that the request says nothing about thinking. A known effort wins over the budget: "low"
    // with 100000 budget tokens gives 1024. An unknown one is not replaced by the budget: "ultra"
    // and the upper-case "HIGH" leave the configuration out. An effort without "thinking" counts
    // as disabled, hence "low" for "max" on gemini-3-pro-preview.
    const char* fields;  // the request's thinking and effort members
    const char* expected;  // the thinkingConfig, or "" for none
  };
  // The budgets pin both sides of each step: 3999 gives 1024, 4000 and 15999 give 8192, and 16000
  // gives 24576. A budget that is negative, fractional or missing counts as the highest step. The
  // same step can come out differently per family: 8000 is "medium" on gemini-3-flash-preview and
  // gemini-3.1-pro accepts "medium" too, but gemini-3-pro-preview answers "high". Disabled means
  // the lowest setting the family takes, so 2.5 Pro gets 128 where 2.5 Flash-Lite gets 0.
  const Case cases[] = {
      {"gemini-2.5-pro", R"("thinking":{"type":"disabled"})", R"({"thinkingBudget":128})"},
      {"gemini-2.5-flash-lite", R"("thinking":{"type":"disabled"})", R"({"thinkingBudget":0})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled","budget_tokens":3999})", R"({"thinkingBudget":1024})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled","budget_tokens":4000})", R"({"thinkingBudget":8192})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled","budget_tokens":15999})", R"({"thinkingBudget":8192})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled","budget_tokens":16000})", R"({"thinkingBudget":24576})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled","budget_tokens":-1})", R"({"thinkingBudget":24576})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled","budget_tokens":100.5})", R"({"thinkingBudget":24576})"},
      {"gemini-2.5-flash", R"("thinking":{"type":"enabled"})", R"({"thinkingBudget":24576})"},
      {"gemini-3-pro-preview", R"("thinking":{"type":"enabled","budget_tokens":8000})", R"({"thinkingLevel":"high"})"},
      {"gemini-3-flash-preview", R"("thinking":{"type":"enabled","budget_tokens":8000})", R"({"thinkingLevel":"medium"})"},
      {"gemini-3-pro-preview", R"("thinking":{"type":"disabled"})", R"({"thinkingLevel":"low"})"},
      {"gemini-3-flash-preview", R"("thinking":{"type":"disabled"})", R"({"thinkingLevel":"minimal"})"},
      {"gemini-3.1-flash-lite", R"("thinking":{"type":"disabled"})", R"({"thinkingLevel":"minimal"})"},
      {"gemini-3.1-flash", R"("thinking":{"type":"disabled"})", R"({"thinkingLevel":"low"})"},
      {"gemini-3.1-pro", R"("thinking":{"type":"enabled","budget_tokens":5000})", R"({"thinkingLevel":"medium"})"},
      {"gemini-3-pro-preview", R"("thinking":{"type":"adaptive"})", R"({"thinkingLevel":"high"})"},
      {"gemini-3-pro-preview", R"("thinking":{"type":"enabled","budget_tokens":100})", R"({"thinkingLevel":"low"})"},
      {"gemini-3-pro-preview", R"("output_config":{"effort":"max"})", R"({"thinkingLevel":"low"})"},
      {"gemini-3-pro-preview", R"("thinking":{"type":"enabled"},"output_config":{"effort":"max"})", R"({"thinkingLevel":"high"})"},
      {"gemini-2.5-pro", R"("thinking":{"type":"enabled","budget_tokens":100},"output_config":{"effort":"max"})", R"({"thinkingBudget":24576})"},
      {"gemini-2.5-pro", R"("thinking":{"type":"enabled","budget_tokens":100000},"output_config":{"effort":"low"})", R"({"thinkingBudget":1024})"},
      {"gemini-2.5-pro", R"("thinking":{"type":"enabled"},"output_config":{"effort":"ultra"})", ""},
      {"gemini-2.5-pro", R"("thinking":{"type":"enabled"},"output_config":{"effort":"HIGH"})", ""},
      {"gemini-2.5-pro", R"("thinking":{"type":"auto"})", ""},
      {"gemini-2.5-pro", R"("thinking":{"budget_tokens":100})", ""},
      {"gemini-2.5-pro", "", ""},
      {"gemini-2.0-flash", R"("thinking":{"type":"adaptive"})", ""},
      {"gemini-2.5-flash-image", R"("thinking":{"type":"adaptive"})", ""},
      {"gemini-3-pro-high", R"("thinking":{"type":"adaptive"})", ""},
      {"models/gemini-live-2.5", R"("thinking":{"type":"adaptive"})", ""},
      {"claude-3", R"("thinking":{"type":"adaptive"})", ""},
      {"gemini-3", R"("thinking":{"type":"adaptive"})", ""},
      {"gemini-+3-pro", R"("thinking":{"type":"adaptive"})", R"({"thinkingLevel":"high"})"},
      {"gemini-3.-pro", R"("thinking":{"type":"adaptive"})", ""},
      {"gemini-4294967296-pro", R"("thinking":{"type":"adaptive"})", ""},
      {"publishers/google/models/Gemini-3-Pro", R"("thinking":{"type":"disabled"})", R"({"thinkingLevel":"low"})"},
      {" gemini-2.5-pro ", R"("thinking":{"type":"disabled"})", R"({"thinkingBudget":128})"},
  };
  for (const Case& c : cases) {
    // Several rows share a model, so the trace needs the fields as well to identify the failing
    // one.
    SCOPED_TRACE(std::string(c.model) + " " + c.fields);
    std::string request = std::string(R"({"model":")") + c.model + R"(")";
    if (*c.fields != '\0') request += std::string(",") + c.fields;
    request += "}";
    // Without a thinking configuration the whole body must be {}, not {"generationConfig":{}}: an
    // empty settings object is left out. The comparison also shows that "model" never reaches the
    // body.
    const std::string expected = *c.expected == '\0' ? "{}" : std::string(R"({"generationConfig":{"thinkingConfig":)") + c.expected + "}}";
    EXPECT_EQ(request_text(request), expected);
  }
}

TEST(GeminiRequest, SettingsSystemToolsAndToolChoice) {
  struct Case {
    const char* name;
    const char* request;
    const char* expected;
  };
  // Empty and null are treated differently. An empty system text or array only leaves
  // "systemInstruction" out, but a null system is an error, while a null temperature is copied
  // through as null. System texts are joined with a blank line, giving "top\n\none\n\ntwo", and
  // the system message after "hi" becomes a user content instead. "any" is valid as a tool_choice
  // object but an error as a text, and a choice that is neither text nor object is ignored. A list
  // holding only a BatchTool leaves no declarations, so "tools" disappears entirely.
  const Case cases[] = {
      {"settings copied as they are, top-k and the rest dropped",
       R"({"model":"m","max_tokens":64,"temperature":null,"top_p":0.9,"top_k":5,"stop_sequences":["x"],"stream":true,"metadata":{"user_id":"u"}})",
       R"({"generationConfig":{"maxOutputTokens":64,"temperature":null,"topP":0.9,"stopSequences":["x"]}})"},
      {"empty system text", R"({"system":""})", "{}"},
      {"empty system array", R"({"system":[]})", "{}"},
      {"null system", R"({"system":null})", "error: 格式转换错误: Anthropic system must be a string or an array"},
      {"leading system message of another type", R"({"messages":[{"role":"system","content":{}}]})",
       "error: 格式转换错误: Anthropic system must be a string or an array"},
      {"top-level system then the leading system messages",
       R"({"system":"top","messages":[{"role":"system","content":"one"},{"role":"system","content":[{"type":"text","text":"two"}]},)"
       R"({"role":"user","content":"hi"},{"role":"system","content":"later"}]})",
       R"({"systemInstruction":{"parts":[{"text":"top\n\none\n\ntwo"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]},)"
       R"({"role":"user","parts":[{"text":"later"}]}]})"},
      {"a BatchTool alone gives no tools", R"({"tools":[{"type":"BatchTool","name":"batch"}]})", "{}"},
      {"server tools become plain declarations",
       R"({"tools":[{"type":"web_search_20250305","name":"web_search"},{"name":"ls","description":"list","input_schema":{"type":"object","properties":{}}}]})",
       R"({"tools":[{"functionDeclarations":[{"name":"web_search","description":"","parameters":{"type":"object","properties":{}}},)"
       R"({"name":"ls","description":"list","parameters":{"type":"object","properties":{}}}]}]})"},
      {"tool_choice auto", R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {"tool_choice any", R"({"tool_choice":{"type":"any"}})", R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {"tool_choice none", R"({"tool_choice":{"type":"none"}})", R"({"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {"tool_choice tool", R"({"tool_choice":{"type":"tool","name":"ls"}})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["ls"]}}})"},
      {"tool_choice tool without a name", R"({"tool_choice":{"type":"tool"}})",
       R"({"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":[""]}}})"},
      {"tool_choice of another type", R"({"tool_choice":{"type":"web"}})",
       "error: 格式转换错误: Unsupported Gemini tool_choice type: web"},
      {"tool_choice object without a type", R"({"tool_choice":{"name":"ls"}})", "{}"},
      {"tool_choice text auto", R"({"tool_choice":"auto"})", R"({"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})"},
      {"tool_choice text none", R"({"tool_choice":"none"})", R"({"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {"tool_choice text any", R"({"tool_choice":"any"})", "error: 格式转换错误: Unsupported Gemini tool_choice string: any"},
      {"tool_choice of another JSON type", R"({"tool_choice":3})", "{}"},
      {"not an object", "[1]", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_text(c.request), c.expected);
  }
}

// The first function call of each model content of the current exchange gets Gemini's skip
// value when it has no signature; earlier exchanges, later calls and other models are left alone.
TEST(GeminiRequest, SkipSignatureFillsTheCurrentExchangeOfGemini3AndLater) {
  const std::string skip(codex_chat_common::kGeminiSkipThoughtSignature);
  // Seven messages that give seven contents at the same indexes. The current exchange begins at
  // index 3, "second", the last user message that is not just tool results; the results at index 5
  // answer calls and do not start a new exchange. The call at index 1 therefore belongs to the
  // past, and the model contents at 4 and 6 to the present.
  const char* history =
      R"("messages":[{"role":"user","content":"first"},
        {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"ls"}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},
        {"role":"user","content":"second"},
        {"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"b","name":"ls"},{"type":"tool_use","id":"c","name":"ls"}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"2"},{"type":"tool_result","tool_use_id":"c","content":"3"}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"d","name":"ls"}]}])";
  struct Case {
    const char* model;
    bool filled;
  };
  // The version has to be at least 3 and has to follow "gemini-" at the start of the name, after a
  // path prefix such as "models/" is removed. "my-gemini-3" contains the text but does not start
  // with it, so it gets no skip value.
  const Case cases[] = {{"gemini-3-pro-preview", true}, {"gemini-4-pro", true}, {"models/gemini-3.1-pro", true},
                        {"gemini-2.5-pro", false}, {"my-gemini-3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // No store is given, so no real signature can come from a recorded turn. A signature found
    // below is one the conversion put there itself.
    auto out = anthropic_to_gemini_with_shadow(
        gemini_json(std::string(R"({"model":")") + c.model + R"(",)" + history + "}"), nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(out.has_value());
    const json::array& contents = out->at("contents").as_array();
    // Guards the fixed indexes used below. If merging ever changed the number of contents, the
    // test would stop here instead of checking the wrong ones.
    ASSERT_EQ(contents.size(), 7u);
    // The earlier exchange's call keeps no signature.
    EXPECT_FALSE(contents[1].at("parts").at(0).as_object().contains("thoughtSignature"));
    const json::array& current = contents[4].at("parts").as_array();
    EXPECT_FALSE(current[0].as_object().contains("thoughtSignature"));  // text part
    EXPECT_FALSE(current[2].as_object().contains("thoughtSignature"));  // second call
    if (c.filled) {
      // Both model contents of the exchange are checked, because the value is owed once per
      // content and not once per exchange. In content 4 the call sits at part 1, behind a text, so
      // "first call" must not be taken to mean "first part".
      EXPECT_EQ(current[1].at("thoughtSignature"), skip.c_str());
      EXPECT_EQ(contents[6].at("parts").at(0).at("thoughtSignature"), skip.c_str());
    } else {
      EXPECT_FALSE(current[1].as_object().contains("thoughtSignature"));
      EXPECT_FALSE(contents[6].at("parts").at(0).as_object().contains("thoughtSignature"));
    }
  }
}

TEST(GeminiRequest, SkipSignatureKeepsRealOnesAndFillsEmptyOnes) {
  GeminiShadowStore store;
  // The first call has a signature that is present but empty, and the second has none. This
  // separates the two rules: an empty signature counts as missing, and only the first call is ever
  // filled.
  json::value content = gemini_json(R"({"role":"model","parts":[
      {"functionCall":{"name":"ls","args":{},"id":"a"},"thoughtSignature":""},
      {"functionCall":{"name":"ls","args":{},"id":"b"}}]})");
  // Recorded without call records, so what the request shows about the calls can only come from
  // the replayed parts.
  store.record_assistant_turn("prov", "s", std::move(content), {});
  // Uses the snake-case spelling of the key. It goes into a second session of the same store, so
  // both recordings can be tested with one request text.
  json::value snake = gemini_json(R"({"parts":[{"functionCall":{"name":"ls","args":{}},"thought_signature":"kept"}]})");
  store.record_assistant_turn("prov", "s2", std::move(snake), {});
  // The assistant text "x" only has to be there so that the recorded turn has a message to stand
  // in for. It must not appear in either expected body.
  const char* request =
      R"({"model":"gemini-3-pro-preview","messages":[{"role":"user","content":"go"},{"role":"assistant","content":"x"}]})";
  // Call a receives the skip value in place of its empty signature, and b, the second call, stays
  // without one.
  EXPECT_EQ(request_text(request, &store, "s"),
            R"({"contents":[{"role":"user","parts":[{"text":"go"}]},{"role":"model","parts":[)"
            R"({"functionCall":{"name":"ls","args":{},"id":"a"},"thoughtSignature":"skip_thought_signature_validator"},)"
            R"({"functionCall":{"name":"ls","args":{},"id":"b"}}]}]})");
  // "thought_signature" is recognised as a signature, so no "thoughtSignature" is added next to
  // it, and the replayed key keeps its spelling.
  EXPECT_EQ(request_text(request, &store, "s2"),
            R"({"contents":[{"role":"user","parts":[{"text":"go"}]},{"role":"model","parts":[)"
            R"({"functionCall":{"name":"ls","args":{}},"thought_signature":"kept"}]}]})");
}

// The store is read only with a session; a miss is no error; the read makes the session recent.
TEST(GeminiRequest, ShadowTurnsAreReadOnlyForTheClientsSession) {
  GeminiShadowStore store(1, 64);
  // The recorded text differs from the assistant text of the request, so the body tells which of
  // the two was used.
  store.record_assistant_turn("prov", "s", gemini_json(R"({"parts":[{"text":"recorded"}]})"), {});
  const char* request = R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","content":"client copy"}]})";
  const std::string recorded = R"({"contents":[{"role":"user","parts":[{"text":"go"}]},{"role":"model","parts":[{"text":"recorded"}]}]})";
  const std::string converted = R"({"contents":[{"role":"user","parts":[{"text":"go"}]},{"role":"model","parts":[{"text":"client copy"}]}]})";
  // The positive case comes first. It proves that the store does hold the turn, without which the
  // "client copy" results below would prove nothing. After it, each line takes away one thing: the
  // session id, a session the store knows, the store, and the provider id.
  EXPECT_EQ(request_text(request, &store, "s"), recorded);
  EXPECT_EQ(request_text(request, &store, std::nullopt), converted);
  EXPECT_EQ(request_text(request, &store, "other"), converted);
  EXPECT_EQ(request_text(request, nullptr, "s"), converted);
  // Calls the conversion directly because request_text always passes "prov" and so cannot leave
  // the provider id out.
  EXPECT_EQ(result_text(anthropic_to_gemini_with_shadow(gemini_json(request), &store, std::nullopt, "s")), converted);
}

// Whole requests as Claude Code sends them, with the Gemini body kept as text beside each.
TEST(GeminiRequest, GoldenBodies) {
  struct Case {
    const char* name;
    const char* turns;  // recorded turns of the session
  };
  // Only replayed_session has recorded turns. Its first turn carries a synthetic id both in the
  // call record and in the part, with a signed thought text ahead of the call, while the second
  // turn has a real id. One conversation thus exercises id removal, name lookup and signature
  // replay together. The other three go through an empty store, which is a miss and has to behave
  // as if there were no store.
  const Case cases[] = {
      {"claude_code_first", "[]"},
      {"tool_history_gemini3", "[]"},
      {"tool_result_media_gemini25", "[]"},
      {"replayed_session",
       R"([{"calls":[{"id":"gemini_synth_0a1b","name":"Bash","args":{"command":"ls"},"sig":"CiQB-sig-1"}],
            "content":{"role":"model","parts":[{"text":"Listing.","thought":true,"thoughtSignature":"CiQB-text"},
                       {"functionCall":{"name":"Bash","args":{"command":"ls"},"id":"gemini_synth_0a1b"},"thoughtSignature":"CiQB-sig-1"}]}},
           {"calls":[{"id":"call_r2","name":"Read","args":{"file_path":"a.txt"},"sig":"CiQB-sig-2"}],
            "content":{"role":"model","parts":[{"functionCall":{"name":"Read","args":{"file_path":"a.txt"},"id":"call_r2"},"thoughtSignature":"CiQB-sig-2"}]}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since all of them use the same provider and session id. A shared
    // one would carry the turns of one case into the next.
    GeminiShadowStore store;
    for (const SharedGeminiTurn& turn : recorded_turns(c.turns)) {
      // Recorded oldest first, as a live session would do it, because the alignment with the
      // assistant messages counts from the newest turn. Content and calls are passed without a
      // move, since the turn is reached through a const reference to a shared pointer.
      store.record_assistant_turn("prov", "session-1", turn->content, turn->tool_calls);
    }
    // To add a case, put a .request.json and a .gemini.json with the same base name into the
    // golden directory and list that name above.
    const std::string request = read_text(std::string(kGoldenDir) + c.name + ".request.json");
    // The converted body is compact JSON without a final line break. The newline is added so that
    // the kept text file can end in one and still match exactly.
    EXPECT_GOLDEN_TEXT(request_text(request, &store, "session-1") + "\n", std::string(kGoldenDir) + c.name + ".gemini.json");
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_gemini
