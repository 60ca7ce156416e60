// The Responses-to-Anthropic state: frames, key and error readers, and the event dispatch.
#include "engine/proxy/claude_responses/stream_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

// A text that does not parse is reported without ending the test, and a null value is returned so
// the caller can go on.
json::value parse_json(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::value();
}

// The data goes in byte for byte, so an expected frame must match the member order and spacing of
// the code under test.
std::string sse(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// ---- Frames ----

TEST(ResponsesFramesTest, FixedFramesAreExact) {
  EXPECT_EQ(anthropic_ping_sse(), "event: ping\ndata: {\"type\":\"ping\"}\n\n");
  // In the argument the backslashes are C++ escapes; in the raw string they belong to the JSON.
  // The frame must therefore escape the quotes and leave the non-ASCII letter as it is.
  EXPECT_EQ(anthropic_error_sse("Böse \"Fehler\"", "rate_limit"),
            sse("error", R"({"type":"error","error":{"type":"rate_limit","message":"Böse \"Fehler\""}})"));
  // A missing id or model becomes an empty string, not null or an absent member.
  EXPECT_EQ(message_start_sse(std::nullopt, std::nullopt, json::object{{"input_tokens", 0}, {"output_tokens", 0}}),
            sse("message_start", R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant",)"
                                 R"("model":"","usage":{"input_tokens":0,"output_tokens":0}}})"));
  Frames out;
  // Empty text is not skipped: the block still gets its start, one empty delta and its stop, under
  // the same index.
  text_block_events(4, "", out);
  EXPECT_EQ(out, (Frames{sse("content_block_start", R"({"type":"content_block_start","index":4,"content_block":{"type":"text","text":""}})"),
                         sse("content_block_delta", R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":""}})"),
                         sse("content_block_stop", R"({"type":"content_block_stop","index":4})")}));
}

TEST(ResponsesFramesTest, MessageEndReportsWebSearchesOnlyWhenThereWereAny) {
  struct Case {
    std::optional<std::string> stop_reason;
    std::uint64_t searches;
    const char* usage;
    const char* delta_data;
  };
  // In the second case the cached tokens are taken out of the input: 10 - 4 = 6, with the 4
  // reported as cache_read_input_tokens. Its absent stop reason is written as null, and its two
  // searches add server_tool_use, which the cases with 0 searches lack. A null usage gives zero
  // counts, not a missing usage.
  const Case cases[] = {
      {"end_turn", 0, R"({"input_tokens":10,"output_tokens":5})",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":10,"output_tokens":5}})"},
      {std::nullopt, 2, R"({"input_tokens":10,"output_tokens":5,"input_tokens_details":{"cached_tokens":4}})",
       R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":null},"usage":{"input_tokens":6,"output_tokens":5,)"
       R"("cache_read_input_tokens":4,"server_tool_use":{"web_search_requests":2}}})"},
      {"max_tokens", 0, "null",
       R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const Case& c : cases) {
    const MessageEnd end{parse_json(c.usage), c.stop_reason, c.searches};
    EXPECT_EQ(end.message_delta(), sse("message_delta", c.delta_data));
    EXPECT_EQ(end.message_stop(), sse("message_stop", R"({"type":"message_stop"})"));
  }
}

// ---- Readers ----

TEST(ResponsesReadersTest, Keys) {
  struct Case {
    const char* event;
    std::optional<std::string> part_key;
    std::optional<std::string> tool_key;
  };
  // A string item_id wins over output_index, even when empty; the number 7 is no id, so
  // output_index 3 is used. A part key also needs a valid content_index, which a tool key does
  // not. Negative numbers and 1.0 are not indexes, while 18446744073709551615, the largest
  // unsigned 64-bit value, is kept digit for digit. An event that is not an object has no keys.
  const Case cases[] = {
      {R"({"item_id":"","content_index":0})", "part::0", "tool:"},
      {R"({"output_index":1,"content_index":2})", "part:out:1:2", "tool:out:1"},
      {R"({"item_id":"msg_1","output_index":1,"content_index":2})", "part:msg_1:2", "tool:msg_1"},
      {R"({"item_id":"msg_1"})", std::nullopt, "tool:msg_1"},
      {R"({"item_id":7,"output_index":3,"content_index":0})", "part:out:3:0", "tool:out:3"},
      {R"({"item_id":"m","content_index":-1,"output_index":-2})", std::nullopt, "tool:m"},
      {R"({"output_index":1.0,"content_index":0})", std::nullopt, std::nullopt},
      {R"({"output_index":18446744073709551615,"content_index":0})", "part:out:18446744073709551615:0",
       "tool:out:18446744073709551615"},
      {"[]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const json::value event = parse_json(c.event);
    EXPECT_EQ(content_part_key(event), c.part_key) << c.event;
    EXPECT_EQ(event_key("tool:", event), c.tool_key) << c.event;
  }
}

TEST(ResponsesReadersTest, ItemKeysPreferTheItemsOwnId) {
  struct Case {
    const char* event;
    const char* item;
    std::optional<std::string> reasoning;
    std::vector<std::string> web_search;
  };
  // A string id on the item beats the event's item_id, so rs_ev appears in neither result. The
  // empty id shows where the two functions differ: the reasoning key is built from it, while the
  // web search keys drop it without falling back to ws_9. A null id is no string, so the event's
  // item_id takes its place.
  const Case cases[] = {
      {R"({"item_id":"rs_ev","output_index":0})", R"({"id":"rs_1"})", "reasoning:rs_1", {"web-search:rs_1", "web-search:out:0"}},
      {R"({"item_id":"ws_9","output_index":0})", R"({"id":""})", "reasoning:", {"web-search:out:0"}},
      {R"({"item_id":"rs_2"})", R"({"id":null})", "reasoning:rs_2", {"web-search:rs_2"}},
      {R"({"output_index":3})", "{}", "reasoning:out:3", {"web-search:out:3"}},
      {"{}", "{}", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const json::value event = parse_json(c.event);
    const json::value item = parse_json(c.item);
    EXPECT_EQ(reasoning_item_key(event, item), c.reasoning) << c.event << c.item;
    EXPECT_EQ(web_search_item_keys(event, item), c.web_search) << c.event << c.item;
  }
}

TEST(ResponsesReadersTest, ContentIndexesAreHandedOutOnceAndShared) {
  std::uint32_t next = 0;
  KeyIndexMap by_key;
  std::optional<std::uint32_t> unkeyed;
  const json::value keyed_a = parse_json(R"({"item_id":"a","content_index":0})");
  const json::value keyed_b = parse_json(R"({"output_index":0,"content_index":1})");
  // Without a content_index there is no part key, so this event uses the shared unkeyed slot
  // although it names the same item as keyed_a.
  const json::value no_key = parse_json(R"({"item_id":"a"})");
  // The counter moves when a new index is needed and not on a repeat: a takes 0, the unkeyed slot
  // 1, both are then found again, and b takes 2.
  EXPECT_EQ(resolve_content_index(keyed_a, next, by_key, unkeyed), 0u);
  EXPECT_EQ(resolve_content_index(no_key, next, by_key, unkeyed), 1u);
  EXPECT_EQ(resolve_content_index(no_key, next, by_key, unkeyed), 1u);
  EXPECT_EQ(resolve_content_index(keyed_a, next, by_key, unkeyed), 0u);
  EXPECT_EQ(resolve_content_index(keyed_b, next, by_key, unkeyed), 2u);
  unkeyed.reset();  // the shared block stopped
  // With the slot empty a fresh index is taken; 1 is not reused, as its block has already stopped.
  EXPECT_EQ(resolve_content_index(no_key, next, by_key, unkeyed), 3u);
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(by_key.size(), 2u);
}

TEST(ResponsesReadersTest, ErrorDetails) {
  struct Case {
    const char* event;
    const char* message;
    const char* type;
  };
  // A blank message gives way to the default, and U+3000, the ideographic space, counts as blank;
  // other messages keep their outer spaces. "type" comes before "code", so the second case gives
  // error and not server_error, and upstream_error is used when neither is there. An empty type is
  // still a string and is kept.
  const Case cases[] = {
      {R"({"message":"  ","code":"rate_limit"})", "default", "rate_limit"},
      {R"({"type":"error","code":"server_error","message":"Server hiccup"})", "Server hiccup", "error"},
      {R"({"response":{"error":{"message":"Quota gone"}}})", "Quota gone", "upstream_error"},
      {R"({"response":{"status":"failed","error":{"code":"invalid_prompt","message":" spaced "}}})", " spaced ",
       "invalid_prompt"},
      {R"({"error":"plain text failure"})", "plain text failure", "upstream_error"},
      {R"({"error":"\u3000"})", "default", "upstream_error"},
      {R"({"error":{"type":"","message":7}})", "default", ""},
      {R"({"response":null})", "default", "upstream_error"},
      {"42", "default", "upstream_error"},
  };
  for (const Case& c : cases) {
    const ErrorDetails d = responses_error_details(parse_json(c.event), "default");
    EXPECT_EQ(d.message, c.message) << c.event;
    EXPECT_EQ(d.error_type, c.type) << c.event;
  }
}

TEST(ResponsesReadersTest, EventValueOfAFrame) {
  EXPECT_EQ(anthropic_event_value(anthropic_ping_sse()), parse_json(R"({"type":"ping"})"));
  // Several data lines are joined before parsing, with or without a space after the colon, and the
  // blank line in the middle does not end the reading.
  EXPECT_EQ(anthropic_event_value("event: x\ndata: {\"a\":\ndata:[1,\n\ndata:  2]}\n\n"),
            parse_json(R"({"a":[1,2]})"));
  EXPECT_EQ(anthropic_event_value("event: x\ndata: {\"a\":\r\ndata: 1}\r\n\r\n"), parse_json(R"({"a":1})"));
  // A frame with no data line, JSON that is cut short and a byte that is not valid UTF-8 give
  // nullopt.
  EXPECT_EQ(anthropic_event_value("event: ping\n\n"), std::nullopt);
  EXPECT_EQ(anthropic_event_value("event: x\ndata: {\"a\":\n\n"), std::nullopt);
  EXPECT_EQ(anthropic_event_value("event: x\ndata: \"\xff\"\n\n"), std::nullopt);
}

// ---- Dispatch ----

struct Event {
  const char* name;
  const char* data;
};

// Feeds the events to one state and gathers their frames in order. It expects the state to be
// unfinished before an event and handle_event to return false, so an event that finishes the state
// must be the last. Unlike run_responses_script it leaves pending_message_end alone.
Frames run(ResponsesToAnthropicState& state, const std::vector<Event>& events) {
  Frames out;
  for (const Event& e : events) {
    EXPECT_FALSE(state.finished) << "an event after the end: " << e.name;
    EXPECT_FALSE(state.handle_event(e.name, parse_json(e.data), out)) << e.name;
  }
  return out;
}

const std::string kStart = sse("message_start", R"({"type":"message_start","message":{"id":"resp_1","type":"message",)"
                                                R"("role":"assistant","model":"gpt-5.1","usage":{"input_tokens":0,"output_tokens":0}}})");

TEST(ResponsesDispatchTest, Events) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    Frames frames;
    bool finished = false;
  };
  // Names are matched exactly: neither an empty name with a type in the data nor other capitals
  // start a message. response.created is read from its "response" member or, without one, from the
  // data itself. Its usage is converted: 12 input tokens with 2 cached become 10 and 2. Once a
  // message has started, later response.created events add nothing, even with another id; if text
  // came first, id and model stay empty.
  const Case cases[] = {
      {"names that are not handled",
       {{"response.in_progress", R"({"response":{"id":"r"}})"},
        {"", R"({"type":"response.created"})"},
        {"Response.Created", R"({"response":{"id":"r"}})"},
        {"response.reasoning_summary_part.added", R"({"item_id":"rs","part":{"type":"summary_text","text":"x"}})"},
        {"response.web_search_call.searching", R"({"item_id":"ws","output_index":0})"},
        {"response.output_text.annotation.added", R"({"item_id":"m","content_index":0,"annotation":{}})"},
        {"response.output_item.done", R"({"output_index":0,"item":{"id":"m","content":[]}})"},
        {"response.output_item.done", R"({"output_index":0})"}},
       {}},
      {"created at the top level of the data",
       {{"response.created", R"({"id":"resp_1","model":"gpt-5.1","usage":null})"}},
       {kStart}},
      {"created with usage",
       {{"response.created",
         R"({"response":{"id":"resp_1","model":"gpt-5.1","usage":{"input_tokens":12,"output_tokens":1,"input_tokens_details":{"cached_tokens":2}}}})"}},
       {sse("message_start", R"({"type":"message_start","message":{"id":"resp_1","type":"message","role":"assistant",)"
                             R"("model":"gpt-5.1","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":2}}})")}},
      {"created again: one message, one message_start",
       {{"response.created", R"({"response":{"id":"resp_1","model":"gpt-5.1"}})"},
        {"response.created", R"({"response":{"id":"resp_2","model":"gpt-5.1"}})"},
        {"response.created", R"({"response":{"model":"other"}})"}},
       {kStart}},
      {"created after content already started the message",
       {{"response.output_text.delta", R"({"delta":"Hi"})"},
        {"response.created", R"({"response":{"id":"resp_1","model":"gpt-5.1"}})"}},
       {sse("message_start", R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant",)"
                             R"("model":"","usage":{"input_tokens":0,"output_tokens":0}}})"),
        sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})")}},
      {"error without a usable message",
       {{"error", R"({"type":"error","message":""})"}},
       {sse("error", R"({"type":"error","error":{"type":"error","message":"Responses upstream emitted an error event"}})")},
       true},
      {"response.failed with the upstream's error",
       {{"response.created", R"({"response":{"id":"resp_1","model":"gpt-5.1"}})"},
        {"response.failed",
         R"({"response":{"id":"resp_1","status":"failed","error":{"code":"server_error","message":"Upstream broke"}}})"}},
       {kStart, sse("error", R"({"type":"error","error":{"type":"server_error","message":"Upstream broke"}})")},
       true},
      {"response.failed without details",
       {{"response.failed", R"({"response":{"status":"failed"}})"}},
       {sse("error", R"({"type":"error","error":{"type":"upstream_error","message":"Responses upstream reported response.failed"}})")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state per case, since a started message or a finished flag would carry over into the
    // next one.
    ResponsesToAnthropicState state("web_search", std::nullopt, false);
    EXPECT_EQ(run(state, c.events), c.frames);
    EXPECT_EQ(state.finished, c.finished);
  }
}

TEST(ResponsesDispatchTest, AnErrorLeavesOpenBlocksAsTheyAre) {
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  Frames out = run(state, {{"response.output_text.delta", R"({"item_id":"m","content_index":0,"delta":"x"})"},
                           {"error", R"({"message":"gone","type":"overloaded_error"})"}});
  // The four are message_start, content_block_start, content_block_delta and the error; no
  // content_block_stop comes before the error.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.back(), anthropic_error_sse("gone", "overloaded_error"));
  EXPECT_TRUE(state.finished);
  // Block 0 stays listed as open, since nothing may follow an error frame, not even its stop.
  EXPECT_EQ(state.open_blocks, (std::set<std::uint32_t>{0}));
}

TEST(ResponsesDispatchTest, MessageStartIsLoggedOnce) {
  testing::LogCapture logs;
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  run(state, {{"response.created", R"({"response":{"id":"r"}})"}, {"response.created", R"({"response":{"id":"r"}})"}});
  // The second response.created sends no frame, so it must not log one either.
  EXPECT_EQ(logs.count(kLogTarget, spdlog::level::debug, "[Claude/Responses] >>> Anthropic SSE: message_start"), 1);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses
