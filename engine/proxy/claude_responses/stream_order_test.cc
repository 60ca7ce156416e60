/*
 * Tests the ordering stage through whole frame sequences, and its gate through single decisions.
 * The sequence tests push frames built from JSON literals and compare everything that comes out,
 * pings and closing errors included. The gate test sets the state directly, which reaches cases
 * such as a waiting call with no known index. The shared literals form one small stream: a search
 * at index 0, its result at index 1 and unrelated text at index 2.
 */
#include "engine/proxy/claude_responses/stream_order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_chat/stream_events.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace order_test {
namespace {

namespace json = boost::json;

// A parse failure is recorded without stopping the test, and a null value stands in for the
// result.
json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// Inputs and expectations are both built here, so comparisons do not depend on how the literals
// are spaced.
std::string frame(std::string_view data) { return streaming::sse_event_string(parse(data)); }

// The id "ws_1" is what kResultStart names in its tool_use_id; that match, not the block index,
// pairs the two.
constexpr std::string_view kSearch =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"ws_1","name":"web_search","input":{},"caller":{"type":"direct"}}})";
constexpr std::string_view kSearchDelta =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"q\"}"}})";
constexpr std::string_view kSearchStop = R"({"type":"content_block_stop","index":0})";
// Index 2 belongs to neither the call nor its result, so these text frames are the ones held
// during a wait.
constexpr std::string_view kTextStart = R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})";
constexpr std::string_view kTextDelta = R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"hi"}})";
constexpr std::string_view kTextStop = R"({"type":"content_block_stop","index":2})";
constexpr std::string_view kResultStart =
    R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"ws_1","content":[],"caller":{"type":"direct"}}})";
constexpr std::string_view kResultStop = R"({"type":"content_block_stop","index":1})";
// It carries no index, so during a wait it is held until the result block has stopped.
constexpr std::string_view kMessageDelta =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})";
constexpr std::string_view kPing = R"({"type":"ping"})";
constexpr std::string_view kError = R"({"type":"error","error":{"type":"upstream_error","message":"boom"}})";
// The message is spelled out rather than taken from kUnorderedWebSearchMessage, so a change to
// that constant shows up here.
constexpr std::string_view kTruncated =
    R"({"type":"error","error":{"type":"stream_truncated","message":"Responses upstream ended before a hosted web-search result could be ordered"}})";
// This marker is not JSON; the loop must catch it before frame() would try to parse it.
constexpr std::string_view kEnd = "(end)";

TEST(WebSearchResultOrder, FramesInAndOut) {
  struct Case {
    const char* name;
    std::vector<std::string_view> in;  // kEnd: the inner stream ends
    std::vector<std::string_view> out;
  };
  // In the first row the two text frames come back as pings in third and fifth place, and the
  // frames themselves follow once kMessageDelta is pushed after kResultStop. In the last row the
  // stop at index 3 triggers the drain: the held "ws_2" start goes out and begins a wait, its stop
  // passes as the call's own, kTextStart is held, and the end finds "ws_2" unanswered.
  const Case cases[] = {
      {"held frames answered by pings go out after the result's stop",
       {kSearch, kSearchDelta, kTextStart, kSearchStop, kTextDelta, kResultStart, kResultStop, kMessageDelta, kEnd},
       {kSearch, kSearchDelta, kPing, kSearchStop, kPing, kResultStart, kResultStop, kTextStart, kTextDelta, kMessageDelta}},
      {"held frames drain at the end once the result has stopped",
       {kSearch, kSearchStop, kTextStart, kTextDelta, kResultStart, kResultStop, kEnd},
       {kSearch, kSearchStop, kPing, kPing, kResultStart, kResultStop, kTextStart, kTextDelta}},
      {"a call still waiting at the end: held frames dropped, truncation",
       {kSearch, kSearchStop, kTextStart, kTextDelta, kEnd},
       {kSearch, kSearchStop, kPing, kPing, kTruncated}},
      {"an error while holding passes at once and ends the stream",
       {kSearch, kTextStart, kTextDelta, kError, kTextStop, kResultStart, kEnd},
       {kSearch, kPing, kPing, kError}},
      {"without a search every frame passes",
       {kTextStart, kTextDelta, kTextStop, kMessageDelta, kEnd},
       {kTextStart, kTextDelta, kTextStop, kMessageDelta}},
      {"a server tool of another name does not wait",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"x","name":"code_execution"}})",
        kTextStart, kEnd},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"x","name":"code_execution"}})",
        kTextStart}},
      {"a second search waits behind the first and is tracked once it passes",
       {kSearch, kSearchStop,
        R"({"type":"content_block_start","index":3,"content_block":{"type":"server_tool_use","id":"ws_2","name":"web_search"}})",
        kResultStart, kResultStop, R"({"type":"content_block_stop","index":3})", kTextStart, kEnd},
       {kSearch, kSearchStop, kPing, kResultStart, kResultStop,
        R"({"type":"content_block_start","index":3,"content_block":{"type":"server_tool_use","id":"ws_2","name":"web_search"}})",
        R"({"type":"content_block_stop","index":3})", kPing, kTruncated}},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh stage, with a cap of 1048576 bytes that these short frames never
    // reach.
    WebSearchResultOrder order("web_search", 1 << 20);
    std::vector<std::string> out;
    for (std::string_view f : c.in) {
      if (f == kEnd) {
        order.finish(out);
      } else {
        order.push(frame(f), out);
      }
    }
    // Every row contains kEnd, so the stage must have ended; in the error row it already had, and
    // finish adds nothing.
    EXPECT_TRUE(order.ended()) << c.name;
    std::vector<std::string> expected;
    for (std::string_view f : c.out) expected.push_back(frame(f));
    // Comparing whole vectors checks order and count as well, so a lost, doubled or extra frame
    // fails the row.
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(WebSearchResultOrder, HeldFramesPastTheCapEndTheStreamWithStreamError) {
  const std::string text = frame(kTextDelta);
  // The cap is exactly two text frames, which puts the limit between the second and the third
  // push.
  WebSearchResultOrder order("web_search", 2 * text.size());
  std::vector<std::string> out;
  order.push(frame(kSearch), out);
  order.push(text, out);
  order.push(text, out);
  // The search start and two pings: two held frames equal the cap and are still accepted.
  ASSERT_EQ(out.size(), 3u);
  order.push(text, out);
  // The third text frame brings the held size to three times text.size(), so a single error is
  // added and no ping.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.back(), streaming::error_event("stream_error",
                                               "Stream error: more than " + std::to_string(2 * text.size()) +
                                                   " bytes held back behind a hosted web search"));
  EXPECT_TRUE(order.ended());
  // After the end neither the awaited result nor finish may append anything, so the count stays at
  // four.
  order.push(frame(kResultStart), out);
  order.finish(out);
  EXPECT_EQ(out.size(), 4u);
}

TEST(WebSearchResultOrderingState, Decisions) {
  struct Case {
    const char* name;
    WebSearchResultOrderingState gate;
    std::string_view event;  // empty: a frame without JSON
    bool pass;
  };
  // The three states follow a wait: the call's index known, the call's index never given, and the
  // result block already open at index 1.
  const WebSearchResultOrderingState waiting{.tool_block_index = 0, .result_block_index = {}, .tool_use_id = "ws_1"};
  const WebSearchResultOrderingState no_index{.tool_block_index = {}, .result_block_index = {}, .tool_use_id = "ws_1"};
  const WebSearchResultOrderingState answered{.tool_block_index = 0, .result_block_index = 1, .tool_use_id = "ws_1"};
  // The unindexed delta appears under two states on purpose: it passes under no_index, where it
  // may be the call's own, and is held under `waiting`, where the call is known to be block 0.
  // Likewise kSearchDelta passes under `waiting` but not under `answered`.
  const Case cases[] = {
      {"nothing waits", {}, kTextStart, true},
      {"no JSON while waiting", waiting, "", false},
      {"ping", waiting, kPing, true},
      {"the call's own delta", waiting, kSearchDelta, true},
      {"another block", waiting, kTextDelta, false},
      {"the result's start", waiting, kResultStart, true},
      {"a result for another call", waiting,
       R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"ws_9"}})", false},
      {"the result's own stop", answered, kResultStop, true},
      {"the call's delta after the result started", answered, kSearchDelta, false},
      {"message_delta", answered, kMessageDelta, false},
      {"an unindexed delta when no index is known", no_index, R"({"type":"content_block_delta"})", true},
      {"message_delta when no index is known", no_index, kMessageDelta, false},
      {"an unindexed delta once the call's index is known", waiting, R"({"type":"content_block_delta"})", false},
  };
  for (const Case& c : cases) {
    std::optional<json::value> value;
    // An empty event leaves `value` unset, so can_emit receives a null pointer, as it does for a
    // frame without JSON.
    if (!c.event.empty()) value = parse(c.event);
    EXPECT_EQ(c.gate.can_emit(value ? &*value : nullptr), c.pass) << c.name;
  }
}

}  // namespace
}  // namespace order_test
}  // namespace vevodaz::proxy::providers::streaming_responses
