/*
 * Runs the fold over a table of event-stream bodies, most of them built by small helpers that wrap
 * JSON into events, and compares each result with expected JSON or an expected error text. Both
 * sides of a successful comparison are written by the same compact writer, so line breaks inside
 * the expected text don't matter while the order of members does. A second test checks the
 * string-appending helper on its own, since it is also declared in the header.
 */
#include "engine/proxy/codex_anthropic/fold.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace fold_cases {
namespace {

namespace json = boost::json;

// The event name is "x" whatever the data holds, so a fold that took an event's kind from the
// "event:" line instead of the JSON "type" would fail the table.
std::string ev(std::string_view data) { return "event: x\ndata: " + std::string(data) + "\n\n"; }

// The start carries a block "old" and the counts 25 and 1 on purpose. "old" must be gone from the
// rows that expect a message, which shows that content is rebuilt from the block events, while 25
// has to survive a later 0.
const std::string kStart = ev(R"({"type":"message_start","message":{"id":"msg_1","content":[{"type":"text","text":"old"}],"stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}}})");

// Parsing and rewriting lets the table wrap long JSON over several lines. Members are not sorted,
// so an expectation must list them in the order the fold leaves them.
std::string compact_of(std::string_view text) {
  return formats::json::write_compact(formats::json::parse(text).value()).value();
}

// One row of the table. `fails` decides how `message` is read, and it comes last with a default so
// that rows expecting a message can leave it out.
struct Case {
  const char* name;
  std::string body;
  const char* message;  // compact JSON of the fold, or the error text
  bool fails = false;
};

TEST(AnthropicSseFold, Cases) {
  // In the first row output_tokens goes 1 to 12 and input_tokens stays 25 despite the later 0. In
  // the second, index 2 arrives first but ends up third; its fragment of two spaces leaves
  // {"keep":1} alone, "{bad" at index 3 gives {}, and the delta for index 5, which never had a
  // start, yields a block with "text" but no "type". In the fourth, the non-object usage 7 is
  // replaced by {"output_tokens":2}, and "content" comes last because the start had none.
  const Case cases[] = {
      {"text deltas, stop reason, merged usage (a later 0 keeps the count)",
       kStart + ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           ev(R"({"type":"ping"})") + ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") +
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})") +
           ev(R"({"type":"content_block_stop","index":0})") +
           ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":"x"},"usage":{"input_tokens":0,"output_tokens":12}})") +
           ev(R"({"type":"message_delta","usage":{"cache_read_input_tokens":3}})") + ev(R"({"type":"message_stop"})"),
       R"({"id":"msg_1","content":[{"type":"text","text":"Hello"}],"stop_reason":"end_turn",
           "usage":{"input_tokens":25,"output_tokens":12,"cache_read_input_tokens":3}})"},
      {"blocks by index, thinking and signature, tool input joined, bad and blank input, CRLF, no space, no last blank line",
       "event: message_start\r\ndata:{\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\r\n\r\n" +
           ev(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"f","input":{"keep":1}}})") +
           ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"}})") +
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s1"}})") +
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s2"}})") +
           ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})") +
           ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
           ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
           ev(R"({"type":"content_block_stop","index":1})") +
           ev(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"  "}})") +
           ev(R"({"type":"content_block_stop","index":2})") +
           ev(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t3","name":"f","input":{}}})") +
           ev(R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{bad"}})") +
           ev(R"({"type":"content_block_stop","index":3})") + ev(R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})") +
           "not json\n\n" + ev(R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"orphan"}})") +
           ev("[DONE]") + "data: {\"type\":\"message_stop\"}",
       R"({"id":"m","content":[{"type":"thinking","thinking":"a","signature":"s2"},
           {"type":"tool_use","id":"t1","name":"f","input":{"a":1}},{"type":"tool_use","id":"t2","name":"f","input":{"keep":1}},
           {"type":"tool_use","id":"t3","name":"f","input":{}},{"text":"orphan"}]})"},
      {"cut after content is max_tokens; a non-object block becomes text",
       kStart + ev(R"({"type":"content_block_start","index":0,"content_block":"oops"})") +
           ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"part"}})"),
       R"({"id":"msg_1","content":[{"type":"text","text":"part"}],"stop_reason":"max_tokens","usage":{"input_tokens":25,"output_tokens":1}})"},
      {"message_stop without blocks keeps the start's stop reason",
       ev(R"({"type":"message_start","message":{"id":"m","stop_reason":"end_turn","usage":7}})") +
           ev(R"({"type":"message_delta","usage":{"output_tokens":2}})") + ev(R"({"type":"message_stop"})"),
       R"({"id":"m","stop_reason":"end_turn","usage":{"output_tokens":2},"content":[]})"},
      {"message_start only", kStart, "anthropic SSE aggregation: stream ended before message_stop", true},
      {"no message_start", ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"a"}})") +
                               ev(R"({"type":"message_stop"})"),
       "anthropic SSE aggregation: missing message_start event", true},
      {"error event with a message", kStart + ev(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "anthropic SSE error event: Overloaded", true},
      {"error event without a message stops the fold",
       ev(R"({"type":"error","error":"plain"})") + kStart + ev(R"({"type":"message_stop"})"),
       "anthropic SSE error event: upstream anthropic SSE error", true},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the row's name has to be attached to a failure to
    // tell them apart.
    SCOPED_TRACE(c.name);
    auto out = anthropic_sse_to_message_value(c.body);
    if (c.fails) {
      // ASSERT rather than EXPECT, because error() may be read only when there is no value. A
      // failure here leaves the whole test, so later rows are not run.
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ProxyError::Kind::TransformError);
      EXPECT_EQ(out.error().text(), c.message);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(formats::json::write_compact(*out).value(), compact_of(c.message));
    }
  }
}

TEST(AnthropicSseFold, AppendStrFieldAppendsInPlace) {
  // "n" stands between two other members so that the result shows a replaced non-string keeps its
  // place, while "new" goes to the end.
  json::object object{{"text", "a"}, {"n", 1}, {"last", true}};
  append_str_field(object, "text", "b");
  append_str_field(object, "n", "x");
  append_str_field(object, "new", "y");
  EXPECT_EQ(formats::json::write_compact(object).value(), R"({"text":"ab","n":"x","last":true,"new":"y"})");
}

}  // namespace
}  // namespace fold_cases
}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
