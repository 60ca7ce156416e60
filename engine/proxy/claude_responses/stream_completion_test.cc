// The ends of a Responses stream through the state: the terminal event and an upstream that
// stopped without one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/stream_test_support.h"

namespace vevodaz::proxy::providers::streaming_responses::test {
namespace completion_test {
namespace {

// Parses the literal and renders it with `anthropic_sse`, so an expectation is a value turned into
// a frame and not hand-laid wire text. A literal that does not parse fails the test with its text
// shown; null is then rendered in its place so the empty optional is not dereferenced.
std::string sse(std::string_view data) {
  auto v = formats::json::parse(data);
  EXPECT_TRUE(v.has_value()) << data;
  return anthropic_sse(v ? *v : boost::json::value());
}

// Builds an upstream script in list order. A payload that does not parse is reported and kept as a
// null event, so the events after it hold their positions. The event names are not checked, so a
// mistyped one reaches the state as written.
std::vector<ScriptEvent> events(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  std::vector<ScriptEvent> out;
  for (const auto& [name, data] : list) {
    auto v = formats::json::parse(data);
    EXPECT_TRUE(v.has_value()) << data;
    out.push_back(ScriptEvent{std::string(name), v ? *v : boost::json::value()});
  }
  return out;
}

// Carries no usage, which is why `kStart` expects zero input and output tokens.
constexpr std::string_view kCreated = R"({"response":{"id":"resp_1","model":"gpt-5.1"}})";
// The frame that `kCreated` must produce. The id and the model are repeated here, so a change to
// one literal needs the same change in the other.
const std::string kStart = sse(R"({"type":"message_start","message":{"id":"resp_1","type":"message","role":"assistant","model":"gpt-5.1","usage":{"input_tokens":0,"output_tokens":0}}})");
const std::string kStop = sse(R"({"type":"message_stop"})");

// The three frames of a text block that got exactly one delta: `text_block(1, "lo")` is start,
// delta "lo" and stop, all with index 1. A block with several deltas, or with other frames between
// its start and stop, has to be spelled out in the case. `text` lands between JSON quotes as it
// is, so a quote or backslash in it must already be escaped.
std::string text_block(int index, std::string_view text) {
  const std::string i = std::to_string(index);
  return sse(R"({"type":"content_block_start","index":)" + i + R"(,"content_block":{"type":"text","text":""}})") +
         sse(R"({"type":"content_block_delta","index":)" + i + R"(,"delta":{"type":"text_delta","text":")" + std::string(text) + "\"}}") +
         sse(R"({"type":"content_block_stop","index":)" + i + "}");
}

// The start frame alone, without a stop, because calls can overlap: a second `tool_use` block may
// start before the first one has ended. The content block carries id and name but no input;
// arguments arrive in `input_json_delta` frames.
std::string tool_start(int index, std::string_view id, std::string_view name) {
  return sse(R"({"type":"content_block_start","index":)" + std::to_string(index) +
             R"(,"content_block":{"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
             R"("}})");
}

// `json_text` is a whole JSON string literal with its own quotes, since `partial_json` is a string
// that holds JSON text. For the arguments {"a":1} the caller passes "{\"a\":1}", quotes and
// backslashes included.
std::string input_delta(int index, std::string_view json_text) {
  return sse(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
             R"(,"delta":{"type":"input_json_delta","partial_json":)" + json_text.data() + "}}");
}

std::string block_stop(int index) { return sse(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}"); }

// `stop_reason` is put between quotes here, while `usage` is pasted unquoted and so must be a
// complete JSON object.
std::string message_delta(std::string_view stop_reason, std::string_view usage) {
  return sse(R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(stop_reason) +
             R"(","stop_sequence":null},"usage":)" + std::string(usage) + "}");
}

// Each case plays a script that ends in a terminal event and compares everything sent, from the
// first frame to the last. The status inside the response outranks the event name: a
// "response.completed" whose status is "cancelled" gives an error frame and no "message_stop".
TEST(ResponseCompletionTest, TerminalEvents) {
  struct Case {
    const char* what;
    std::vector<ScriptEvent> in;
    std::string out;
  };
  // Two cases turn on what was already sent. With "Hel" streamed and "Hello" in the terminal
  // response, block 0 is stopped and the remaining "lo" becomes block 1. With two calls open and
  // no arguments streamed, call 0 gets its arguments and stop before call 1 gets its own; the
  // empty "pages" of the Read call is dropped, leaving {"file_path":"/a"}. A terminal response
  // without usage reports zeros.
  const Case cases[] = {
      {"cancelled: only the error, from the event",
       events({{"response.created", kCreated}, {"response.completed", R"({"response":{"status":"cancelled","output":[]}})"}}),
       kStart + sse(R"({"type":"error","error":{"type":"upstream_error","message":"Responses upstream returned a failed terminal response"}})")},
      {"error null is not a failure; text the deltas missed goes out as its own block",
       events({{"response.created", kCreated},
               {"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"Hel"})"},
               {"response.completed", R"({"response":{"status":"completed","error":null,"output":[{"type":"message","id":"m","content":[{"type":"output_text","text":"Hello"}]}],"usage":{"input_tokens":9,"output_tokens":2}}})"}}),
       kStart +
           sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})") + block_stop(0) +
           text_block(1, "lo") + message_delta("end_turn", R"({"input_tokens":9,"output_tokens":2})") + kStop},
      {"nothing streamed and no status: converted whole as incomplete",
       events({{"response.incomplete", R"({"response":{"id":"r","model":"m","output":[{"type":"message","content":[{"type":"output_text","text":"cut"}]}],"usage":{"input_tokens":5,"output_tokens":3}}})"}}),
       sse(R"({"type":"message_start","message":{"id":"r","type":"message","role":"assistant","model":"m","usage":{"input_tokens":5,"output_tokens":0}}})") +
           text_block(0, "cut") + message_delta("max_tokens", R"({"input_tokens":5,"output_tokens":3})") + kStop},
      {"incomplete with usage is a truncation, not a rejection",
       events({{"response.created", kCreated},
               {"response.incomplete", R"({"response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":12,"output_tokens":0}}})"}}),
       kStart + message_delta("max_tokens", R"({"input_tokens":12,"output_tokens":0})") + kStop},
      {"no output and no usage: message_start then the message end, usage empty",
       events({{"response.completed", R"({"id":"r","status":"completed"})"}}),
       sse(R"({"type":"message_start","message":{"id":"r","type":"message","role":"assistant","model":"","usage":{"input_tokens":0,"output_tokens":0}}})") +
           message_delta("end_turn", R"({"input_tokens":0,"output_tokens":0})") + kStop},
      {"a call whose arguments come only in the terminal response gets them before its stop",
       events({{"response.created", kCreated},
               {"response.output_item.added", R"({"output_index":0,"item":{"id":"fc_1","type":"function_call","arguments":"","call_id":"call_1","name":"get_weather"}})"},
               {"response.output_item.added", R"({"output_index":1,"item":{"id":"fc_2","type":"function_call","arguments":"","call_id":"call_2","name":"Read"}})"},
               {"response.completed", R"({"response":{"status":"completed","output":[
                   {"id":"fc_1","type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},
                   {"id":"fc_2","type":"function_call","call_id":"call_2","name":"Read","arguments":"{\"file_path\":\"/a\",\"pages\":\"\"}"}]}})"}}),
       kStart + tool_start(0, "call_1", "get_weather") + tool_start(1, "call_2", "Read") +
           input_delta(0, R"("{\"city\":\"Oslo\"}")") + block_stop(0) + input_delta(1, R"("{\"file_path\":\"/a\"}")") +
           block_stop(1) + message_delta("tool_use", R"({"input_tokens":0,"output_tokens":0})") + kStop},
      {"arguments that went out as deltas are not sent again",
       events({{"response.created", kCreated},
               {"response.output_item.added", R"({"output_index":0,"item":{"id":"fc_1","type":"function_call","arguments":"","call_id":"call_1","name":"f"}})"},
               {"response.function_call_arguments.delta", R"({"item_id":"fc_1","output_index":0,"delta":"{\"a\":1}"})"},
               {"response.completed", R"({"response":{"status":"completed","output":[{"id":"fc_1","type":"function_call","call_id":"call_1","name":"f","arguments":"{\"a\":1}"}]}})"}}),
       kStart + tool_start(0, "call_1", "f") + input_delta(0, R"("{\"a\":1}")") + block_stop(0) +
           message_delta("tool_use", R"({"input_tokens":0,"output_tokens":0})") + kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A state remembers what one message has sent, so each case needs a fresh one. The last
    // argument says that the client declared no web-search tool.
    ResponsesToAnthropicState state("web_search", std::nullopt, false);
    const Frames frames = run_responses_script(state, c.in);
    // The frames are compared as one joined string, which checks content and order;
    // `expect_frame_invariants` below looks at the frames themselves.
    EXPECT_EQ(join_frames(frames), c.out);
    EXPECT_TRUE(state.finished);
    expect_frame_invariants(frames);
  }
}

// Sets the fields by hand to the point where three blocks are open, listed out of order as 7, 2,
// 5, and expects the stops as 2, 5, 7. `next_block_index` is 8 to stay above the highest open
// index.
TEST(ResponseCompletionTest, OpenBlocksCloseInIndexOrder) {
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  // With the message marked as started, the expected output holds the block stops and no
  // "message_start".
  state.message_started = true;
  state.received_output = true;
  state.next_block_index = 8;
  state.open_blocks = {7, 2, 5};
  Frames out;
  // Calls `handle_event` directly, so the closing frames are not in `out`: the state leaves them
  // in `pending_message_end`, and whoever drives it sends them after the event's own frames.
  state.handle_event("response.completed", *formats::json::parse(R"({"response":{"status":"completed"}})"), out);
  EXPECT_EQ(join_frames(out), block_stop(2) + block_stop(5) + block_stop(7));
  EXPECT_TRUE(state.open_blocks.empty());
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(state.pending_message_end.has_value());
  EXPECT_EQ(state.pending_message_end->stop_reason, "end_turn");
}

// What the client gets when the upstream ends early depends on what was open. Cut text is still
// usable, so its block is stopped and the message closes with "max_tokens". With no output, or
// with a tool call whose arguments stop at {"a", an error frame is sent instead, and the open tool
// block gets no stop before it.
TEST(UnterminatedStreamTest, Ends) {
  const std::string truncated =
      sse(R"({"type":"error","error":{"type":"stream_truncated","message":"Responses upstream stream ended before a terminal event"}})");
  // Usage is all zeros because it had not arrived when the stream broke off.
  const std::string cut_end = message_delta("max_tokens", R"({"input_tokens":0,"output_tokens":0})") + kStop;
  struct Case {
    const char* what;
    std::vector<ScriptEvent> in;
    std::string out;
  };
  const Case cases[] = {
      {"an open text block: closed as cut at the token limit",
       events({{"response.created", kCreated},
               {"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"cut"})"}}),
       kStart + sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cut"}})") + block_stop(0) + cut_end},
      {"no output at all", events({{"response.created", kCreated}}), kStart + truncated},
      {"an open tool_use block",
       events({{"response.created", kCreated},
               {"response.output_item.added", R"({"output_index":0,"item":{"id":"fc_1","type":"function_call","arguments":"","call_id":"call_1","name":"f"}})"},
               {"response.function_call_arguments.delta", R"({"item_id":"fc_1","output_index":0,"delta":"{\"a\""})"}}),
       kStart + tool_start(0, "call_1", "f") + input_delta(0, R"("{\"a\"")") + truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponsesToAnthropicState state("web_search", std::nullopt, false);
    Frames frames = run_responses_script(state, c.in);
    // Guards the precondition of the next call: the driver too calls `finish_unterminated` only on
    // a state that is not finished. A failure here leaves the test, so the remaining cases do not
    // run.
    ASSERT_FALSE(state.finished);
    // Appends to the frames the script already gave, so `c.out` covers the whole stream and not
    // just its ending.
    state.finish_unterminated(frames);
    EXPECT_EQ(join_frames(frames), c.out);
    expect_frame_invariants(frames);
  }
}

// Two states that both received output but end differently. The first has text blocks 3 and 1 open
// and closes as a cut message; the second has a recorded search id and gives a lone error frame.
TEST(UnterminatedStreamTest, TextBlocksCloseInIndexOrderAndARecordedSearchTruncates) {
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  state.received_output = true;
  state.next_block_index = 4;
  state.open_blocks = {3, 1};
  Frames out;
  state.finish_unterminated(out);
  // The message was not marked as started, so a "message_start" with empty id and model is still
  // sent before the end. It comes after the stops for blocks 1 and 3.
  EXPECT_EQ(join_frames(out), block_stop(1) + block_stop(3) +
                                  sse(R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant","model":"","usage":{"input_tokens":0,"output_tokens":0}}})") +
                                  message_delta("max_tokens", R"({"input_tokens":0,"output_tokens":0})") + kStop);

  ResponsesToAnthropicState searched("web_search", std::nullopt, true);
  searched.received_output = true;
  searched.web_search_ids = {"ws_1"};
  Frames error;
  searched.finish_unterminated(error);
  // The size must hold before `error[0]` is read; it also shows that neither a "message_start" nor
  // a message end goes out with the error.
  ASSERT_EQ(error.size(), 1u);
  EXPECT_TRUE(error[0].starts_with("event: error\n"));
}

}  // namespace
}  // namespace completion_test
}  // namespace vevodaz::proxy::providers::streaming_responses::test
