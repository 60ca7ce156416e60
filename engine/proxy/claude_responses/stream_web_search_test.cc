// Hosted web searches of a Responses stream, event by event through `handle_event` in the stream
// driver's order: each case feeds a setup (its frames are not compared), then the events under
// test, whose frames must be exactly the expected ones; setup and events together keep the rules of
// every converted stream.
#include "engine/proxy/claude_responses/stream_web_search.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/stream_test_support.h"

namespace vevodaz::proxy::providers::streaming_responses::web_search_test {
namespace {

namespace json = boost::json;

struct Case {
  const char* name;
  std::optional<std::uint64_t> max_uses;
  bool declared;
  std::vector<std::string> setup;
  std::vector<std::string> events;
  // The data of each expected frame; the frame's event name is its "type".
  std::vector<std::string> frames;
  // The last event asks the driver to stop reading.
  bool stops = false;
};

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::value();
}

std::string frame_of(const std::string& data) {
  const json::value v = parse(data);
  const json::string* type = string_member(v, "type");
  EXPECT_NE(type, nullptr) << data;
  return "event: " + std::string(type != nullptr ? std::string_view(*type) : "") + "\ndata: " + data + "\n\n";
}

// As the driver: the pending message end after each event's frames, nothing after a stop.
Frames feed(ResponsesToAnthropicState& state, const std::vector<std::string>& events, bool* stopped) {
  Frames out;
  for (const std::string& text : events) {
    if (state.finished) break;
    const json::value event = parse(text);
    const json::string* type = string_member(event, "type");
    const bool stop = state.handle_event(type != nullptr ? std::string_view(*type) : "", event, out);
    if (auto end = std::exchange(state.pending_message_end, std::nullopt)) {
      out.push_back(end->message_delta());
      out.push_back(end->message_stop());
    }
    if (stopped != nullptr) *stopped = stop;
    if (stop) break;
  }
  return out;
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesToAnthropicState state("web_search", c.max_uses, c.declared);
    Frames all = feed(state, c.setup, nullptr);
    bool stopped = false;
    const Frames got = feed(state, c.events, &stopped);
    all.insert(all.end(), got.begin(), got.end());
    test::expect_frame_invariants(all);
    std::string expected;
    for (const std::string& data : c.frames) expected += frame_of(data);
    std::string actual;
    for (const std::string& f : got) actual += f;
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(stopped, c.stops);
  }
}

const std::string kCreated = R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5"}})";

std::string search_added(std::string_view id, int output_index) {
  return R"({"type":"response.output_item.added","output_index":)" + std::to_string(output_index) +
         R"(,"item":{"type":"web_search_call","id":")" + std::string(id) + R"(","status":"in_progress"}})";
}
std::string search_item(std::string_view id, std::string_view query) {
  return R"({"type":"web_search_call","id":")" + std::string(id) + R"(","status":"completed","action":{"type":"search","query":")" +
         std::string(query) + R"(","sources":[{"type":"url","url":"https://)" + std::string(query) + R"(.test/","title":"T"}]}})";
}
std::string search_done(std::string_view id, int output_index, std::string_view query) {
  return R"({"type":"response.output_item.done","output_index":)" + std::to_string(output_index) + R"(,"item":)" +
         search_item(id, query) + "}";
}
std::string text_delta_event(std::string_view text) {
  return R"({"type":"response.output_text.delta","output_index":1,"item_id":"msg_1","content_index":0,"delta":")" +
         std::string(text) + R"("})";
}

std::string stop(int i) { return R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"; }
std::string call_start(int i, std::string_view id) {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) +
         R"(,"content_block":{"type":"server_tool_use","id":")" + std::string(id) +
         R"(","name":"web_search","input":{},"caller":{"type":"direct"}}})";
}
std::string input(int i, std::string_view partial_json_literal) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(i) +
         R"(,"delta":{"type":"input_json_delta","partial_json":)" + std::string(partial_json_literal) + "}}";
}
std::string result_start(int i, std::string_view id, std::string_view content) {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) +
         R"(,"content_block":{"type":"web_search_tool_result","tool_use_id":")" + std::string(id) +
         R"(","content":)" + std::string(content) + R"(,"caller":{"type":"direct"}}})";
}
std::string entry(std::string_view query) {
  return R"({"type":"web_search_result","url":"https://)" + std::string(query) +
         R"(.test/","title":"T","encrypted_content":"","page_age":null})";
}
std::string text_start(int i) {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":{"type":"text","text":""}})";
}
std::string text_delta(int i, std::string_view text) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(i) +
         R"(,"delta":{"type":"text_delta","text":")" + std::string(text) + R"("}})";
}
std::string limit_end(std::string_view stop_reason, int searches) {
  return R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(stop_reason) +
         R"(","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":)" +
         std::to_string(searches) + "}}}";
}
const std::string kMessageStop = R"({"type":"message_stop"})";
const std::string kMaxUses = R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})";
const std::string kPing = R"({"type":"ping"})";
const std::string kRustInput = R"("{\"query\":\"rust\"}")";
const std::string kToolAdded =
    R"({"type":"response.output_item.added","output_index":5,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f"}})";
const std::string kToolStart =
    R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_1","name":"f"}})";

TEST(ResponsesWebSearch, SearchesBecomeServerToolUseBlocks) {
  run_cases({
      {"announced, then finished: the block opens at once, its input and stop come at the end; the result waits",
       std::nullopt, true, {kCreated},
       {search_added("ws_1", 0), search_done("ws_1", 0, "rust")},
       {call_start(0, "ws_1"), input(0, kRustInput), stop(0)}},
      {"finished without an announcement: the whole block at once", std::nullopt, true, {kCreated},
       {search_done("ws_1", 0, "rust")}, {call_start(0, "ws_1"), input(0, kRustInput), stop(0)}},
      {"a repeated announcement gives no block", std::nullopt, true, {kCreated, search_added("ws_1", 0)},
       {search_added("ws_1", 0)}, {}},
      {"a repeated finished item gathers its results again and sends nothing", std::nullopt, true,
       {kCreated, search_done("ws_1", 0, "rust")}, {search_done("ws_1", 0, "more")}, {}},
      {"no id anywhere: the block stored under its output position, with the id made for it", std::nullopt, true,
       {kCreated, R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search_call"}})"},
       {R"({"type":"response.output_item.done","output_index":2,"item":{"type":"web_search_call","status":"completed","action":{"query":"q"}}})"},
       {input(0, R"("{\"query\":\"q\"}")"), stop(0)}},
      {"no id and no announcement: \"ws_stream_\" and the block's index", std::nullopt, true, {kCreated},
       {R"({"type":"response.output_item.done","item":{"type":"web_search_call","status":"completed"}})"},
       {call_start(0, "ws_stream_0"), input(0, R"("{}")"), stop(0)}},
      {"a search ends the text block before it", std::nullopt, false,
       {kCreated, R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"a"})"},
       {search_done("ws_1", 1, "rust")}, {stop(0), call_start(1, "ws_1"), input(1, kRustInput), stop(1)}},
  });
}

TEST(ResponsesWebSearch, ASearchBeyondMaxUsesEndsTheMessageWithEveryResult) {
  run_cases({
      {"finished beyond the limit: its block, every result in recording order, a normal end", 1, true,
       {kCreated, search_done("ws_1", 0, "rust")},
       {search_done("ws_2", 1, "more")},
       {call_start(2, "ws_2"), input(2, R"("{\"query\":\"more\"}")"), stop(2), result_start(1, "ws_1", "[" + entry("rust") + "]"),
        stop(1), result_start(3, "ws_2", kMaxUses), stop(3), limit_end("end_turn", 1), kMessageStop},
       true},
      {"announced beyond the limit: its input is empty", 1, true, {kCreated, search_done("ws_1", 0, "rust")},
       {search_added("ws_2", 1)},
       {call_start(2, "ws_2"), input(2, R"("{}")"), stop(2), result_start(1, "ws_1", "[" + entry("rust") + "]"), stop(1),
        result_start(3, "ws_2", kMaxUses), stop(3), limit_end("end_turn", 1), kMessageStop},
       true},
      {"after a function call: stop reason tool_use", 1, true,
       {kCreated, search_done("ws_1", 0, "rust"), kToolAdded,
        R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":"{}"})"},
       {search_done("ws_2", 6, "more")},
       {call_start(3, "ws_2"), input(3, R"("{\"query\":\"more\"}")"), stop(3), result_start(1, "ws_1", "[" + entry("rust") + "]"),
        stop(1), result_start(4, "ws_2", kMaxUses), stop(4), limit_end("tool_use", 1), kMessageStop},
       true},
      {"with a function call still open: stream_truncated", 1, true,
       {kCreated, search_done("ws_1", 0, "rust"), kToolAdded},
       {search_done("ws_2", 6, "more")},
       {call_start(3, "ws_2"), input(3, R"("{\"query\":\"more\"}")"), stop(3), result_start(1, "ws_1", "[" + entry("rust") + "]"),
        stop(1), result_start(4, "ws_2", kMaxUses), stop(4),
        R"({"type":"error","error":{"type":"stream_truncated","message":"Responses upstream started a web search beyond max_uses while another content block was incomplete"}})"},
       true},
      {"max_uses 0: the first search is already beyond it", 0, true, {kCreated}, {search_done("ws_1", 0, "rust")},
       {call_start(0, "ws_1"), input(0, kRustInput), stop(0), result_start(1, "ws_1", kMaxUses), stop(1),
        limit_end("end_turn", 0), kMessageStop},
       true},
  });
}

TEST(ResponsesWebSearch, HeldTextGoesOutBeforeTheNextSearchOrItem) {
  const std::string held_setup_delta = text_delta_event("Rust");
  run_cases({
      {"text deltas after a declared search are held: a ping each", std::nullopt, true,
       {kCreated, search_done("ws_1", 0, "rust")}, {text_delta_event("Ru"), text_delta_event("st")}, {kPing, kPing}},
      {"held text goes out whole before the second search, in the block reserved for it", std::nullopt, true,
       {kCreated, search_done("ws_1", 0, "rust"), held_setup_delta},
       {search_added("ws_2", 2)},
       {text_start(2), text_delta(2, "Rust"), stop(2), call_start(3, "ws_2")}},
      {"held text goes out before a function call's block", std::nullopt, true,
       {kCreated, search_done("ws_1", 0, "rust"), held_setup_delta},
       {kToolAdded},
       {text_start(2), text_delta(2, "Rust"),
        stop(2), R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"call_1","name":"f"}})"}},
      {"a message item announced while text is held releases nothing", std::nullopt, true,
       {kCreated, search_done("ws_1", 0, "rust"), held_setup_delta},
       {R"({"type":"response.output_item.added","output_index":3,"item":{"type":"message","id":"msg_2"}})"}, {}},
      {"a refusal is never held", std::nullopt, true, {kCreated, search_done("ws_1", 0, "rust")},
       {R"({"type":"response.refusal.delta","output_index":1,"item_id":"msg_1","content_index":0,"delta":"no"})"},
       {text_start(2), text_delta(2, "no")}},
      {"a client that did not declare the tool gets its text as it streams", std::nullopt, false,
       {kCreated, search_done("ws_1", 0, "rust")}, {text_delta_event("Rust")}, {text_start(2), text_delta(2, "Rust")}},
  });
}

std::string completed(std::string_view output) {
  return R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":)" + std::string(output) + "}}";
}
std::string message_item(std::string_view id, std::string_view text, std::string_view annotations = "[]") {
  return R"({"type":"message","id":")" + std::string(id) + R"(","content":[{"type":"output_text","text":")" +
         std::string(text) + R"(","annotations":)" + std::string(annotations) + "}]}";
}
std::string end(std::string_view stop_reason, int searches) {
  MessageEnd e{.usage = json::object(), .stop_reason = std::string(stop_reason),
               .web_search_requests = static_cast<std::uint64_t>(searches)};
  const std::string frame = e.message_delta();
  return frame.substr(frame.find("data: ") + 6, frame.size() - frame.find("data: ") - 8);
}

TEST(ResponsesWebSearch, TheTerminalOutputCompletesTheSearchesAndTheirText) {
  const std::string cite =
      R"([{"type":"url_citation","url":"https://cited.test/","title":"Cited","start_index":0,"end_index":4}])";
  run_cases({
      {"a search completed in the stream: its result at the reserved index, then the held text with its link",
       std::nullopt, true, {kCreated, search_added("ws_1", 0), search_done("ws_1", 0, "rust"), text_delta_event("Rust is fast.")},
       {completed("[" + search_item("ws_1", "rust") + "," + message_item("msg_1", "Rust is fast.", cite) + "]")},
       {result_start(1, "ws_1", "[" + entry("rust") + R"(,{"type":"web_search_result","url":"https://cited.test/","title":"Cited","encrypted_content":"","page_age":null}])"),
        stop(1), text_start(2), text_delta(2, "[Rust](https://cited.test/) is fast."), stop(2), end("end_turn", 1), kMessageStop}},
      // Announced "in_progress" and never finished: the search did not complete, so its result is
      // the error of an unfinished search.
      {"a search whose block is still open at the end gets an empty input, its stop and an error result",
       std::nullopt, true, {kCreated, search_added("ws_1", 0)}, {completed("[]")},
       {input(0, R"("{}")"), stop(0),
        result_start(1, "ws_1", R"({"type":"web_search_tool_result_error","error_code":"unavailable"})"), stop(1),
        end("end_turn", 1), kMessageStop}},
      {"a search only the terminal output knows, without an id: \"ws_terminal_\" and its position", std::nullopt, false,
       {kCreated, R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":"Hi"})"},
       {completed("[" + message_item("msg_1", "Hi") + R"(,{"type":"reasoning"},{"type":"reasoning"},{"type":"web_search_call","status":"completed","action":{"query":"q"}}])")},
       {stop(0), call_start(1, "ws_terminal_3"), input(1, R"("{\"query\":\"q\"}")"), stop(1), result_start(2, "ws_terminal_3", "[]"),
        stop(2), end("end_turn", 1), kMessageStop}},
      {"a search beyond the limit ends the scan: the message before it and later items give nothing", 1, false,
       {kCreated, R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":"Hi"})"},
       {completed("[" + message_item("msg_1", "Hi there") + "," + search_item("ws_1", "rust") + "," +
                  search_item("ws_2", "more") + "," + message_item("msg_2", "dropped") + "]")},
       {stop(0), call_start(1, "ws_1"), input(1, kRustInput), stop(1), call_start(3, "ws_2"),
        input(3, R"("{\"query\":\"more\"}")"), stop(3), result_start(2, "ws_1", "[" + entry("rust") + "]"), stop(2),
        result_start(4, "ws_2", kMaxUses), stop(4), end("end_turn", 1), kMessageStop}},
      {"a failed search gets its error code as its result", std::nullopt, true, {kCreated},
       {R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"failed","error":{"code":"rate_limit_exceeded"}}})",
        completed("[]")},
       {call_start(0, "ws_1"), input(0, R"("{}")"), stop(0),
        result_start(1, "ws_1", R"({"type":"web_search_tool_result_error","error_code":"too_many_requests"})"), stop(1),
        end("end_turn", 1), kMessageStop}},
  });
}

TEST(ResponsesWebSearch, ResultListsKeepEachUrlOnce) {
  json::array results = parse(R"([{"url":"https://a.test/"},{"url":"https://b.test/"},{"title":"no url"},{"url":7}])").as_array();
  retain_new_result_urls(results, {"https://a.test/"});
  EXPECT_EQ(results, parse(R"([{"url":"https://b.test/"}])").as_array());
}

TEST(ResponsesWebSearch, AnUnfinishedSearchEndsAnUnterminatedStreamAsTruncated) {
  ResponsesToAnthropicState state("web_search", std::nullopt, true);
  feed(state, {kCreated, search_done("ws_1", 0, "rust")}, nullptr);
  Frames out;
  state.finish_unterminated(out);
  EXPECT_EQ(out, Frames{anthropic_error_sse("Responses upstream stream ended before a terminal event", "stream_truncated")});
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses::web_search_test
