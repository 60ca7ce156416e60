// Output items, reasoning and function calls of a Responses stream, event by event through
// `handle_event`: each case feeds a setup (its frames are not compared), then the events under
// test, whose frames must be exactly the expected ones; setup and events together keep the rules
// of every converted stream.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/stream_test_support.h"
#include "testing/golden.h"

namespace vevodaz::proxy::providers::streaming_responses::items_test {
namespace {

namespace json = boost::json;

// One row of a table test. `setup` brings a fresh state to the point of interest, `events` are
// then fed to the same state, and `frames` lists what those events alone must produce. An empty
// `frames` is itself a check: the events must add no frame at all.
struct Case {
  const char* name;
  // Events as their data; the event name is the data's "type".
  std::vector<std::string> setup;
  // The order matters: each event sees the block indexes, maps and open blocks that the setup and
  // the events before it left behind.
  std::vector<std::string> events;
  // The data of each expected frame; the frame's event name is its "type".
  std::vector<std::string> frames;
};

// Reports a broken literal with its text and carries on with a null value. The function returns a
// value, so it can't use gtest's ASSERT_ macros, which need a void function.
json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::value();
}

// Wraps expected data as the full event frame. The text is parsed only to find its "type"; the
// data itself goes in as written, so member order, spacing and escapes in a literal must match the
// handler's output byte for byte.
std::string frame_of(const std::string& data) {
  const json::value v = parse(data);
  const json::string* type = string_member(v, "type");
  EXPECT_NE(type, nullptr) << data;
  return "event: " + std::string(type != nullptr ? std::string_view(*type) : "") + "\ndata: " + data + "\n\n";
}

// Feeds the events in order and collects their frames. The state is taken by reference, so a
// second call goes on where the first stopped; `run_cases` relies on this to separate setup from
// test.
Frames feed(ResponsesToAnthropicState& state, const std::vector<std::string>& events) {
  Frames out;
  for (const std::string& text : events) {
    const json::value event = parse(text);
    const json::string* type = string_member(event, "type");
    // Every event in these tables must make `handle_event` return false, setup events included. An
    // event that returns true fails the case even when its frames are right.
    EXPECT_FALSE(state.handle_event(type != nullptr ? std::string_view(*type) : "", event, out)) << text;
  }
  return out;
}

// Runs each row against its own state, so block indexes start from 0 in every case and no row
// depends on the one before it.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in each failure reported below, also in those raised inside `feed` and the
    // invariant check, which don't know the case they run for.
    SCOPED_TRACE(c.name);
    ResponsesToAnthropicState state("web_search", std::nullopt, false);
    Frames all = feed(state, c.setup);
    const Frames got = feed(state, c.events);
    // The invariants are checked over setup and events together, because the events alone may be
    // only the tail of a block: a row expecting just `stop(0)` has its matching start among the
    // setup's frames.
    all.insert(all.end(), got.begin(), got.end());
    test::expect_frame_invariants(all);
    // Both sides are joined into one text and compared at once, so a failure shows the whole
    // sequence. Missing, extra or reordered frames all make the texts differ.
    std::string expected;
    for (const std::string& data : c.frames) expected += frame_of(data);
    std::string actual;
    for (const std::string& f : got) actual += f;
    EXPECT_EQ(actual, expected);
  }
}

// As setup, this gets "message_start" out of the way, so the expected frames of a case can begin
// with the block under test.
const std::string kCreated = R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5"}})";
// The "message_start" made by `ensure_message_start` when an event comes before
// "response.created": id and model are empty and the usage is zero. Cases with an empty setup
// expect it as their first frame.
const std::string kFreshStart =
    R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant","model":"","usage":{"input_tokens":0,"output_tokens":0}}})";

std::string stop(int index) { return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}"; }
// The id and name are pasted in without escaping, so they must not hold quotes or backslashes.
std::string tool_start(int index, std::string_view id, std::string_view name) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":{"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"("}})";
}
// Built as an object and serialised, because the argument text is itself JSON and needs escaping:
// the piece {"a" must appear in the frame with its quotes escaped. Boost.JSON writes members in
// the order they were inserted, so the order here is part of the expected bytes.
std::string input_delta(int index, std::string_view partial_json) {
  json::object delta{{"type", "input_json_delta"}, {"partial_json", partial_json}};
  json::object data{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
  return json::serialize(data);
}
std::string thinking_start(int index) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":{"type":"thinking","thinking":""}})";
}
// The text is pasted in unescaped, which works for the plain words used here; a text with quotes,
// backslashes or line breaks would need to be escaped by the caller.
std::string thinking(int index, std::string_view text) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"thinking_delta","thinking":")" + std::string(text) + R"("}})";
}
// Computes the expected signature with the same encoder the handler calls. This checks which item
// is signed, in which block and at what point, but not the encoding itself; the script test at the
// end decodes a signature for that. `item` must be the same item that the case passes to
// `item_done`.
std::string signature(int index, const std::string& item) {
  const std::optional<std::string> sig = reasoning_bridge::encode_openai_reasoning_item(parse(item));
  EXPECT_TRUE(sig.has_value()) << item;
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"signature_delta","signature":")" + sig.value_or("") + R"("}})";
}

// The event has no "item_id" of its own, so the item is known by its "id" or, when it has none, by
// `output_index`. Cases on items without ids therefore depend on the number passed here matching
// the one in the later event.
std::string added(std::string_view item, int output_index) {
  return R"({"type":"response.output_item.added","output_index":)" + std::to_string(output_index) +
         R"(,"item":)" + std::string(item) + "}";
}
std::string item_done(std::string_view item, int output_index) {
  return R"({"type":"response.output_item.done","output_index":)" + std::to_string(output_index) +
         R"(,"item":)" + std::string(item) + "}";
}
// Carries no "output_index", so the call can be matched only through its item id or, failing that,
// the current tool block. Serialised from an object because `delta` is a piece of JSON text.
std::string args_delta(std::string_view item_id, std::string_view delta) {
  json::object e{{"type", "response.function_call_arguments.delta"}, {"item_id", item_id}, {"delta", delta}};
  return json::serialize(e);
}
std::string args_done(std::string_view item_id, std::string_view arguments) {
  json::object e{{"type", "response.function_call_arguments.done"}, {"item_id", item_id}, {"arguments", arguments}};
  return json::serialize(e);
}
// `delta` is pasted in unescaped, and the output index is fixed at 0. Cases that need another
// index, or no index, write their event out in full.
std::string reasoning_delta(std::string_view item_id, std::string_view delta) {
  return R"({"type":"response.reasoning_summary_text.delta","item_id":")" + std::string(item_id) +
         R"(","output_index":0,"delta":")" + std::string(delta) + R"("})";
}

// Opens text block 0 and leaves it receiving deltas, so the next block must first send `stop(0)`
// and then takes index 1.
const std::string kTextDelta =
    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi"})";
// Shares item id "fc_1" and output index 0 with `kAddedRead`, so announcing both in one case
// reaches the same block under two names. After `kCreated` alone the call takes block 0.
const std::string kAddedBash = added(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"Bash"})", 0);
const std::string kAddedRead = added(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"Read"})", 0);
// Reserves block 0 without sending a frame for it. A case that uses it in its setup therefore
// still expects `thinking_start(0)` once text or a signature arrives.
const std::string kAddedReasoning = added(R"({"type":"reasoning","id":"rs_1","summary":[]})", 0);

// Announcements only. With neither an id nor an output index there is no key to remember, so two
// such calls take indexes 0 and 1 and both start. With the id "fc_1" the second announcement finds
// block 0 again: it updates the stored name, then returns without a start because the block is
// open or has ended. The wrong-type case shows that a number or null is treated like a missing
// member.
TEST(ResponsesStreamItems, OutputItemAdded) {
  run_cases({
      {"an event without item gives nothing", {kCreated}, {R"({"type":"response.output_item.added","output_index":0})"}, {}},
      {"a message item gives nothing", {kCreated}, {added(R"({"type":"message","id":"msg_1"})", 0)}, {}},
      {"an item without a type gives nothing", {kCreated}, {added(R"({"id":"fc_1","name":"Bash"})", 0)}, {}},
      {"a hosted web search opens its server_tool_use block",
       {kCreated},
       {added(R"({"type":"web_search_call","id":"ws_1"})", 0)},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"ws_1","name":"web_search","input":{},"caller":{"type":"direct"}}})"}},
      {"a reasoning item only starts the message", {}, {kAddedReasoning}, {kFreshStart}},
      {"a function call stops the text block receiving deltas first",
       {kCreated, kTextDelta},
       {added(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"Bash"})", 1)},
       {stop(0), tool_start(1, "call_1", "Bash")}},
      {"ids and names of the wrong type fall back to empty texts",
       {kCreated},
       {added(R"({"type":"function_call","id":"fc_1","call_id":7,"name":null})", 0)},
       {tool_start(0, "", "")}},
      {"a function call without any id gets a fresh index each time",
       {kCreated},
       {R"({"type":"response.output_item.added","item":{"type":"function_call","name":"f"}})",
        R"({"type":"response.output_item.added","item":{"type":"function_call","name":"f"}})"},
       {tool_start(0, "", "f"), tool_start(1, "", "f")}},
      // The second announcement renames the call: its arguments are then held as "Read"'s are.
      {"a call announced twice starts once and takes the later name",
       {kCreated},
       {kAddedBash, kAddedRead, args_delta("fc_1", R"({"file_path":"/a","pages":""})"),
        item_done(R"({"type":"function_call","id":"fc_1"})", 0)},
       {tool_start(0, "call_1", "Bash"), input_delta(0, R"({"file_path":"/a"})"), stop(0)}},
      {"a call announced again after it ended is not started again",
       {kCreated, kAddedBash, args_done("fc_1", "{}")},
       {kAddedBash},
       {}},
  });
}

// In the keyed case, output index 2 takes block 0, the delta with no key takes block 1 and output
// index 3 takes block 2; the last delta, again without a key, returns to block 1 through
// `unkeyed_reasoning_block`. Once "response.reasoning.done" has reset that member, the next such
// delta takes a new index. An empty delta still gives a frame, since only its type is checked,
// while an empty done text gives none.
TEST(ResponsesStreamItems, ReasoningEvents) {
  run_cases({
      {"a delta with only a text member streams it",
       {kCreated},
       {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","text":"Think"})"},
       {thinking_start(0), thinking(0, "Think")}},
      {"deltas of one item share one block",
       {kCreated},
       {reasoning_delta("rs_1", "A"),
        R"({"type":"response.reasoning_text.delta","item_id":"rs_1","delta":"B"})",
        R"({"type":"response.reasoning.delta","item_id":"rs_1","delta":""})"},
       {thinking_start(0), thinking(0, "A"), thinking(0, "B"), thinking(0, "")}},
      {"a delta stops the text block receiving deltas first",
       {kCreated, kTextDelta},
       {reasoning_delta("rs_1", "x")},
       {stop(0), thinking_start(1), thinking(1, "x")}},
      {"output indexes key the block; deltas with neither key share one",
       {kCreated},
       {R"({"type":"response.reasoning_text.delta","output_index":2,"delta":"a"})",
        R"({"type":"response.reasoning_text.delta","output_index":2,"delta":"b"})",
        R"({"type":"response.reasoning_text.delta","delta":"c"})",
        R"({"type":"response.reasoning_text.delta","output_index":3,"delta":"d"})",
        R"({"type":"response.reasoning_text.delta","delta":"e"})"},
       {thinking_start(0), thinking(0, "a"), thinking(0, "b"), thinking_start(1), thinking(1, "c"), thinking_start(2),
        thinking(2, "d"), thinking(1, "e")}},
      {"a delta finds the block its announced item took",
       {kCreated, added(R"({"type":"reasoning","id":"rs_1"})", 4), kAddedBash},
       {R"({"type":"response.reasoning_text.delta","item_id":"rs_1","delta":"a"})"},
       {thinking_start(0), thinking(0, "a")}},
      {"a delta member that is not a text is not replaced by text",
       {},
       {R"({"type":"response.reasoning.delta","item_id":"rs_1","delta":5,"text":"x"})"},
       {kFreshStart}},
      {"text done after deltas sends nothing",
       {kCreated, reasoning_delta("rs_1", "A")},
       {R"({"type":"response.reasoning_text.done","item_id":"rs_1","text":"A"})"},
       {}},
      {"text done without deltas sends the whole text and leaves the block open",
       {kCreated, kAddedReasoning},
       {R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","text":"Whole"})",
        R"({"type":"response.reasoning.done","item_id":"rs_1"})"},
       {thinking_start(0), thinking(0, "Whole"), stop(0)}},
      {"an empty text done sends nothing",
       {kCreated, kAddedReasoning},
       {R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","text":""})"},
       {}},
      {"text done of an unknown item sends nothing",
       {kCreated},
       {R"({"type":"response.reasoning_text.done","item_id":"rs_9","text":"T"})"},
       {}},
      {"reasoning done of an unknown item sends nothing",
       {kCreated, reasoning_delta("rs_1", "A")},
       {R"({"type":"response.reasoning.done","item_id":"rs_9"})",
        R"({"type":"response.reasoning.done","output_index":7})"},
       {}},
      {"a delta after its block stopped opens a new block",
       {kCreated},
       {reasoning_delta("rs_1", "A"), R"({"type":"response.reasoning.done","item_id":"rs_1"})",
        reasoning_delta("rs_1", "B")},
       {thinking_start(0), thinking(0, "A"), stop(0), thinking_start(1), thinking(1, "B")}},
      {"an unkeyed block once stopped is not shared again",
       {kCreated},
       {R"({"type":"response.reasoning.delta","delta":"a"})", R"({"type":"response.reasoning.done"})",
        R"({"type":"response.reasoning.done"})", R"({"type":"response.reasoning.delta","delta":"b"})"},
       {thinking_start(0), thinking(0, "a"), stop(0), thinking_start(1), thinking(1, "b")}},
  });
}

// Covers how the finished item's summary is weighed against the streamed text. With "Hel" streamed
// and "Hello" in the item, only "lo" is sent; with "Hex" streamed the summary is no continuation,
// so no text is sent, only the signature. If block 0 stopped earlier, the "lo" is left out too,
// because text is added only to an open block, and the signature opens block 1.
TEST(ResponsesStreamItems, ReasoningItemDone) {
  // Has both summary text and encrypted content, so a block that has streamed nothing gets the
  // full sequence: start, text, signature, stop.
  const std::string abc_enc =
      R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"abc"}],"encrypted_content":"enc"})";
  // With no summary text, the encrypted content alone must open the block, since the signature
  // needs a block to go into.
  const std::string empty_enc = R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"})";
  // Its two parts have different types, yet both count towards the text and join without a
  // separator to "Hello", which the streamed prefixes in the cases are compared with.
  const std::string hello_enc =
      R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Hel"},{"type":"reasoning_text","text":"lo"}],"encrypted_content":"enc"})";
  // Has no id, so it can be matched only by output index, and no encrypted content, so no
  // signature frame is expected. The setup gives output indexes 1 and 2 the blocks 0 and 1;
  // finishing output index 1 must use block 0.
  const std::string s_only = R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})";
  run_cases({
      {"no deltas: the summary, the signature, the stop",
       {kCreated, kAddedReasoning},
       {item_done(abc_enc, 0)},
       {thinking_start(0), thinking(0, "abc"), signature(0, abc_enc), stop(0)}},
      {"no deltas and no summary: a signed empty thinking block",
       {kCreated, kAddedReasoning},
       {item_done(empty_enc, 0)},
       {thinking_start(0), signature(0, empty_enc), stop(0)}},
      {"no summary and no encrypted content: nothing",
       {kCreated, kAddedReasoning},
       {item_done(R"({"type":"reasoning","id":"rs_1","summary":[]})", 0),
        item_done(R"({"type":"reasoning","id":"rs_2","summary":[],"encrypted_content":""})", 1)},
       {}},
      {"a summary continuing the streamed text sends the rest",
       {kCreated, kAddedReasoning, reasoning_delta("rs_1", "Hel")},
       {item_done(hello_enc, 0)},
       {thinking(0, "lo"), signature(0, hello_enc), stop(0)}},
      {"a summary equal to the streamed text sends no text",
       {kCreated, kAddedReasoning, reasoning_delta("rs_1", "Hello")},
       {item_done(hello_enc, 0)},
       {signature(0, hello_enc), stop(0)}},
      {"a summary that does not continue the streamed text is not sent",
       {kCreated, kAddedReasoning, reasoning_delta("rs_1", "Hex")},
       {item_done(hello_enc, 0)},
       {signature(0, hello_enc), stop(0)}},
      {"the signature of a stopped block goes into a new block",
       {kCreated, kAddedReasoning, reasoning_delta("rs_1", "Hel"), R"({"type":"response.reasoning.done","item_id":"rs_1"})"},
       {item_done(hello_enc, 0)},
       {thinking_start(1), signature(1, hello_enc), stop(1)}},
      {"an item without an id finds its block by output index",
       {kCreated, added(R"({"type":"reasoning"})", 1), added(R"({"type":"reasoning"})", 2)},
       {item_done(s_only, 1)},
       {thinking_start(0), thinking(0, "s"), stop(0)}},
      {"an item matched by nothing takes the next free index",
       {kCreated, kAddedBash},
       {item_done(R"({"type":"reasoning","id":"rs_x","summary":[{"type":"summary_text","text":"s"}]})", 3)},
       {thinking_start(1), thinking(1, "s"), stop(1)}},
  });
}

// After `args_done` the id "fc_1" is gone from `tool_block_by_item_id`, but its key stays in
// `block_index_by_key`. That is how a late delta is recognised as belonging to ended block 0 and
// dropped. A delta that matches nothing falls back to the current tool block while that one has
// not ended, so the "Glob" delta joins block 0 without a second start; once the current block has
// ended, such a delta starts block 1.
TEST(ResponsesStreamItems, FunctionCallEvents) {
  run_cases({
      {"streamed arguments: the finished item sends only the stop",
       {kCreated, kAddedBash},
       {args_delta("fc_1", R"({"a")"), args_delta("fc_1", ":1}"),
        item_done(R"({"type":"function_call","id":"fc_1","arguments":"{\"a\":1}"})", 0)},
       {input_delta(0, R"({"a")"), input_delta(0, ":1}"), stop(0)}},
      {"unstreamed arguments go out whole with the finished item",
       {kCreated, kAddedBash},
       {item_done(R"({"type":"function_call","id":"fc_1","arguments":"{\"a\":1}"})", 0)},
       {input_delta(0, R"({"a":1})"), stop(0)}},
      {"empty arguments: only the stop",
       {kCreated, kAddedBash},
       {item_done(R"({"type":"function_call","id":"fc_1","arguments":""})", 0)},
       {stop(0)}},
      {"Read's deltas are held and go out sanitised with the finished item",
       {kCreated, kAddedRead},
       {args_delta("fc_1", R"({"file_path":"/a",)"), args_delta("fc_1", R"("pages":""})"),
        item_done(R"({"type":"function_call","id":"fc_1"})", 0)},
       {input_delta(0, R"({"file_path":"/a"})"), stop(0)}},
      {"Read's arguments that are not JSON go out as they came",
       {kCreated, kAddedRead},
       {args_delta("fc_1", R"({"file_path": )"), item_done(R"({"type":"function_call","id":"fc_1"})", 0)},
       {input_delta(0, R"({"file_path": )"), stop(0)}},
      {"a delta of an unknown item goes to the current tool block",
       {kCreated, kAddedBash},
       {args_delta("fc_other", "x")},
       {input_delta(0, "x")}},
      {"a delta with no tool block opens one named by the event",
       {kCreated},
       {R"({"type":"response.function_call_arguments.delta","item_id":"fc_9","call_id":"call_9","name":"Grep","delta":"{}"})",
        R"({"type":"response.function_call_arguments.delta","output_index":5,"name":"Glob","delta":"{}"})"},
       {tool_start(0, "call_9", "Grep"), input_delta(0, "{}"), input_delta(0, "{}")}},
      {"a delta without a call id opens a block named by its item id",
       {kCreated},
       {args_delta("fc_9", "{}")},
       {tool_start(0, "fc_9", ""), input_delta(0, "{}")}},
      {"a delta without a delta member only starts the message",
       {},
       {R"({"type":"response.function_call_arguments.delta","item_id":"fc_1"})"},
       {kFreshStart}},
      {"the finished item after arguments done sends nothing",
       {kCreated, kAddedBash},
       {args_done("fc_1", "{}"), item_done(R"({"type":"function_call","id":"fc_1","arguments":"{}"})", 0)},
       {input_delta(0, "{}"), stop(0)}},
      {"a late delta of an ended call is dropped",
       {kCreated, kAddedBash, args_done("fc_1", "{}")},
       {args_delta("fc_1", "x")},
       {}},
      {"after a call ended, an unmatched delta opens a new block",
       {kCreated, kAddedBash, args_done("fc_1", "{}")},
       {R"({"type":"response.function_call_arguments.delta","call_id":"call_2","name":"Grep","delta":"{}"})"},
       {tool_start(1, "call_2", "Grep"), input_delta(1, "{}")}},
      {"a finished item matched by nothing with no tool block sends nothing",
       {kCreated},
       {item_done(R"({"type":"function_call","id":"fc_1","arguments":"{}"})", 0)},
       {}},
  });
}

// The done event closes the block itself, so a repeat finds nothing open and sends nothing.
// Arguments already streamed win over the event's text: {"b":2} after {"a":1} gives only the stop.
// In the output-index case the second call is the current block, so closing block 0 proves the key
// is tried before that fallback. A number in "arguments" still counts as present, which is why the
// item's text is not used.
TEST(ResponsesStreamItems, FunctionCallArgumentsDone) {
  run_cases({
      {"streamed deltas: only the stop, even when the arguments differ",
       {kCreated, kAddedBash, args_delta("fc_1", R"({"a":1})")},
       {args_done("fc_1", R"({"b":2})")},
       {stop(0)}},
      {"no deltas: the whole arguments, then the stop",
       {kCreated, kAddedBash},
       {args_done("fc_1", R"({"a":1})")},
       {input_delta(0, R"({"a":1})"), stop(0)}},
      {"no deltas and empty arguments: only the stop", {kCreated, kAddedBash}, {args_done("fc_1", "")}, {stop(0)}},
      {"Read without arguments in the event: the held deltas, sanitised",
       {kCreated, kAddedRead, args_delta("fc_1", R"({"file_path":"/a","pages":""})")},
       {R"({"type":"response.function_call_arguments.done","item_id":"fc_1"})"},
       {input_delta(0, R"({"file_path":"/a"})"), stop(0)}},
      {"Read's empty arguments in the event do not replace the held deltas",
       {kCreated, kAddedRead, args_delta("fc_1", R"({"file_path":"/a"})")},
       {args_done("fc_1", "")},
       {input_delta(0, R"({"file_path":"/a"})"), stop(0)}},
      {"Read's item arguments lose an empty pages",
       {kCreated, kAddedRead},
       {R"({"type":"response.function_call_arguments.done","item_id":"fc_1","item":{"arguments":"{\"file_path\":\"/a\",\"pages\":\"\",\"limit\":5}"}})"},
       {input_delta(0, R"({"file_path":"/a","limit":5})"), stop(0)}},
      {"Read with nothing to send: only the stop",
       {kCreated, kAddedRead},
       {R"({"type":"response.function_call_arguments.done","item_id":"fc_1"})"},
       {stop(0)}},
      {"arguments that are not a text do not fall back to the item's",
       {kCreated, kAddedBash},
       {R"({"type":"response.function_call_arguments.done","item_id":"fc_1","arguments":5,"item":{"arguments":"{}"}})"},
       {stop(0)}},
      {"a block registered by output index is found by it",
       {kCreated, added(R"({"type":"function_call","call_id":"call_1","name":"f"})", 2),
        added(R"({"type":"function_call","id":"fc_b","call_id":"call_2","name":"g"})", 3)},
       {R"({"type":"response.function_call_arguments.done","output_index":2,"arguments":"{}"})"},
       {input_delta(0, "{}"), stop(0)}},
      {"an event matching neither map closes the current tool block",
       {kCreated, kAddedBash},
       {args_done("fc_zzz", "")},
       {stop(0)}},
      {"a second done event sends nothing",
       {kCreated, kAddedBash},
       {args_done("fc_1", "{}"), args_done("fc_1", "{}")},
       {input_delta(0, "{}"), stop(0)}},
      {"no tool block at all: nothing", {kCreated}, {args_done("fc_1", "{}")}, {}},
  });
}

// The parameter is the base name of a recorded script: the events are read from the ".sse" file
// and the expected frames from the ".frames" file of the same name.
class ItemScriptTest : public ::testing::TestWithParam<const char*> {};

// Two function calls, the second "Read" (held back, sanitised, its empty "pages" dropped), with the
// arguments-done event before and after the finished item; reasoning deltas, then text, then a tool
// call, the finished reasoning item's signature carrying the item.
TEST_P(ItemScriptTest, GivesItsGoldenFrames) {
  const std::string dir = "claude_responses/testdata/responses_stream/";
  const std::string name = GetParam();
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  const Frames frames = test::run_responses_script(state, test::read_responses_script(dir + name + ".sse"));
  // Checked apart from the golden text, so a golden file that was itself recorded with a broken
  // block order would still fail here.
  test::expect_frame_invariants(frames);
  EXPECT_GOLDEN_TEXT(test::join_frames(frames), dir + name + ".frames");
}

// A new script needs both of its files and its name in this list. The name also becomes the test's
// suffix, where gtest accepts only letters, digits and underscores, and it must be unique.
INSTANTIATE_TEST_SUITE_P(ResponsesStream, ItemScriptTest, ::testing::Values("two_function_calls", "reasoning_text_tool"),
                         [](const auto& info) { return std::string(info.param); });

// The signature in the reasoning script's golden is the finished item itself.
TEST(ResponsesStreamItems, ScriptSignatureCarriesTheFinishedItem) {
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  const auto events = test::read_responses_script("claude_responses/testdata/responses_stream/reasoning_text_tool.sse");
  const Frames frames = test::run_responses_script(state, events);
  // Stays empty unless a signature is found and decoded. If several frames carried one, the last
  // would be kept.
  std::optional<json::object> carried;
  for (const std::string& f : frames) {
    const std::optional<json::value> data = anthropic_event_value(f);
    ASSERT_TRUE(data.has_value());
    // This overload of `find_pointer` reports a missing path through `ec` and returns null instead
    // of throwing. Frames such as "message_start" have no "/delta/signature", so a miss is normal
    // and `ec` is not examined.
    boost::system::error_code ec;
    const json::value* sig = data->find_pointer("/delta/signature", ec);
    if (sig != nullptr && sig->is_string()) carried = reasoning_bridge::decode_openai_reasoning_item(sig->get_string());
  }
  // Must be fatal: the next check dereferences `carried`, which is empty when no frame held a
  // signature or the last one could not be decoded.
  ASSERT_TRUE(carried.has_value());
  // Compares serialised text, so the decoded item must keep the member order as well as the
  // values, including the id, the summary and the encrypted content.
  EXPECT_EQ(json::serialize(*carried),
            R"({"type":"reasoning","id":"rs_think1","summary":[{"type":"summary_text","text":"**Planning** the listing, then a look at the tree."}],"encrypted_content":"gAAAAABpQ0ZlEncryptedReasoning=="})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses::items_test
