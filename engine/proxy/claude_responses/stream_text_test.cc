// Streamed text of a Responses stream: what each part has sent, the terminal texts reconciled
// with it, and the text and refusal events at `handle_event`.
#include "engine/proxy/claude_responses/stream_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/stream_test_support.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

// Parses a JSON literal for the tests. The check is EXPECT because ASSERT needs a function that
// returns void, so a bad literal marks the test as failed, shows the text, and lets it run on with
// a null value.
json::value text_json(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::value();
}

// A view of a whole string literal, so its data() is null-terminated. The case table relies on
// that when it stores the text as a plain char pointer. A changed wording of the logged message
// has to be repeated here.
constexpr std::string_view kNotExtended =
    "[Claude/Responses] Terminal text did not extend the streamed text; avoiding duplicate replay";
// Expected when a keyed terminal text meets unkeyed text it shares nothing with, such as "xyz"
// after "abc". The unkeyed buffer is then left as it was.
constexpr std::string_view kNotCorrelated =
    "[Claude/Responses] Could not correlate terminal text with an unkeyed streamed delta; avoiding duplicate replay";

// One step of a part's life: a delta (event keys as JSON members), a part's end, or a terminal
// text with its keys and what it must give.
struct Step {
  // Selects which call the step makes: record_delta, finish_part or missing_suffix.
  enum Kind { Delta, Finish, Terminal } kind;
  const char* keys;  // JSON members of the event: "output_index", "item_id", "content_index"
  // The delta for a Delta step and the full terminal text for a Terminal step; a Finish step does
  // not read it.
  std::string text;
  // Defaults to empty so that Delta and Finish steps can leave it out.
  std::string expect = {};  // Terminal: the missing suffix
};

// The key arguments of one missing_suffix call. The item id is owned here, while missing_suffix
// takes a view, so this object has to outlive the call.
struct Terminal {
  std::optional<std::uint64_t> output;
  std::optional<std::string> item;
  std::uint64_t content;
};

// Reads the keys that record_delta takes from an event into separate arguments, because
// missing_suffix does not take an event. "{}" gives neither an output index nor an item id, which
// makes a terminal text without keys.
Terminal terminal_keys(const json::value& keys) {
  // A missing "content_index" becomes 0, since missing_suffix needs a number even when there is no
  // key to complete.
  Terminal t{index_member(keys, "output_index"), std::nullopt, index_member(keys, "content_index").value_or(0)};
  if (const json::string* id = string_member(keys, "item_id")) t.item = std::string(*id);
  return t;
}

// Plays each case's steps in order on a fresh state, checking the suffix at every Terminal step,
// then the warnings and the unkeyed text left at the end.
TEST(StreamedTextTest, MissingSuffix) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* warning = nullptr;  // logged once, else no warning at all
    // What the unkeyed buffer must still hold after the last step. The empty default also makes
    // every other case prove that its unkeyed text was used up. With "First part. Second part."
    // buffered, the terminal text "First part." sends nothing and leaves " Second part.".
    std::string unkeyed_left = {};
  };
  // The output key alone. It finds text recorded under an item key only if some event carried
  // both; otherwise "Hi" under the item key does not count and "Hi there" is returned whole.
  const char* out00 = R"({"output_index":0,"content_index":0})";
  // The item key alone. It finds a part first seen with both keys, so "Fresh" sent under both is
  // not sent again under this one.
  const char* item_a = R"({"item_id":"msg_a","content_index":0})";
  // Carrying both keys binds them, and joins two parts if each key already has its own. "One "
  // under the output key and "two" under the item key become "One two", the "!" is appended, and
  // the terminal text "One two! three" gives " three".
  const char* both_a = R"({"output_index":0,"item_id":"msg_a","content_index":0})";
  // Shares its output key with both_a but names another item, so after both_a the keys conflict.
  // The delta "B" is dropped and the part still holds "A", which is why "A more" later gives "
  // more".
  const char* both_b = R"({"output_index":0,"item_id":"msg_b","content_index":0})";
  // No keys, so the text goes to the unkeyed buffer. A terminal text without keys takes its match
  // off the front: "Loose" leaves " text" of "Loose text", and " text and more" then gives " and
  // more".
  const char* none = "{}";
  // A terminal text that does not match still replaces the recorded one: after "Hello", "Help!"
  // sends nothing and warns, but "Help! Now" then gives " Now". Keyed and unkeyed text are also
  // compared joined, in the order they arrived: "Keyed " then "then unkeyed" leaves ", done" of
  // "Keyed then unkeyed, done". If the terminal text covers the keyed part alone, as "Keyed!" does
  // after "Keyed" and " more", the unkeyed " more" stays buffered.
  const Case cases[] = {
      {"extension, then a repeat",
       {{Step::Delta, out00, "Hel"}, {Step::Delta, out00, "lo"}, {Step::Terminal, out00, "Hello, you", ", you"},
        {Step::Terminal, out00, "Hello, you", ""}}},
      {"a part that never streamed is returned whole, once",
       {{Step::Terminal, both_a, "Fresh", "Fresh"}, {Step::Terminal, item_a, "Fresh", ""}}},
      {"shorter terminal text, a prefix of what streamed", {{Step::Delta, out00, "Hello"}, {Step::Terminal, out00, "Hel", ""}}},
      {"terminal text that neither extends nor repeats",
       {{Step::Delta, out00, "Hello"}, {Step::Terminal, out00, "Help!", ""}, {Step::Terminal, out00, "Help! Now", " Now"}},
       kNotExtended.data()},
      {"item key only, then output key only: no binding, so the part looks new",
       {{Step::Delta, item_a, "Hi"}, {Step::Terminal, out00, "Hi there", "Hi there"}}},
      {"a delta with both keys binds them",
       {{Step::Delta, item_a, "Hi"}, {Step::Delta, both_a, " th"}, {Step::Terminal, out00, "Hi there", "ere"}}},
      {"two parts joined by an event carrying both keys",
       {{Step::Delta, out00, "One "}, {Step::Delta, item_a, "two"}, {Step::Delta, both_a, "!"},
        {Step::Terminal, item_a, "One two! three", " three"}}},
      {"conflicting keys: not recorded, and the terminal text gives nothing",
       {{Step::Delta, both_a, "A"}, {Step::Delta, both_b, "B"}, {Step::Terminal, both_b, "AB more", ""},
        {Step::Terminal, both_a, "A more", " more"}}},
      {"unkeyed deltas, then a keyed terminal text that extends them",
       {{Step::Delta, none, "Un"}, {Step::Delta, none, "keyed"}, {Step::Terminal, both_a, "Unkeyed text", " text"},
        {Step::Terminal, both_a, "Unkeyed text", ""}}},
      {"a keyed terminal text that is a proper prefix of the unkeyed text",
       {{Step::Delta, none, "First part. Second part."}, {Step::Terminal, both_a, "First part.", ""}},
       nullptr,
       " Second part."},
      {"unkeyed text that shares nothing with the terminal text",
       {{Step::Delta, none, "abc"}, {Step::Terminal, both_a, "xyz", ""}}, kNotCorrelated.data(), "abc"},
      {"unkeyed text after a keyed part: both make up the terminal text",
       {{Step::Delta, out00, "Keyed "}, {Step::Delta, none, "then unkeyed"},
        {Step::Terminal, out00, "Keyed then unkeyed, done", ", done"}}},
      {"unkeyed text before a keyed part",
       {{Step::Delta, none, "Unkeyed "}, {Step::Delta, out00, "keyed"}, {Step::Terminal, out00, "Unkeyed keyed.", "."}}},
      {"unkeyed text after a keyed part, terminal text of the keyed part alone",
       {{Step::Delta, out00, "Keyed"}, {Step::Delta, none, " more"}, {Step::Terminal, out00, "Keyed!", "!"}},
       nullptr,
       " more"},
      {"the unkeyed rest equals the keyed part: not sent again",
       {{Step::Delta, out00, "Body"}, {Step::Delta, none, "Intro "}, {Step::Finish, out00, ""},
        {Step::Terminal, out00, "Intro Body", ""}}},
      {"a terminal text without keys only consumes unkeyed text",
       {{Step::Delta, none, "Loose text"}, {Step::Terminal, none, "Loose", ""}, {Step::Terminal, none, " text and more", " and more"}}},
      {"an empty delta is not recorded",
       {{Step::Delta, out00, ""}, {Step::Delta, none, ""}, {Step::Terminal, out00, "Whole", "Whole"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created inside the loop so that a warning from one case is not counted in the next.
    testing::LogCapture logs;
    // The cases reuse the same keys, so a state shared between them would take the parts of one
    // for those of another.
    StreamedTextState s;
    for (const Step& step : c.steps) {
      // Kept in a named variable because the keys read from an event are views into it.
      const json::value keys = text_json(step.keys);
      if (step.kind == Step::Delta) {
        s.record_delta(keys, step.text);
      } else if (step.kind == Step::Finish) {
        s.finish_part(keys);
      } else {
        const Terminal t = terminal_keys(keys);
        std::optional<std::string_view> item;
        // The view points into `t`, which lives until the call below is done. Without an item id
        // it stays nullopt, which is not the same as an empty id: that one is a valid key.
        if (t.item) item = *t.item;
        // The call also records the terminal text, so the order of the steps matters: the same
        // text given twice yields its suffix the first time and nothing the second.
        EXPECT_EQ(s.missing_suffix(step.text, t.output, item, t.content), step.expect) << step.text;
      }
    }
    int warnings = 0;
    // Counts warnings whatever their text. Together with the count of the expected message, this
    // proves that it was logged once and that no other warning came with it.
    for (const auto& r : logs.records()) warnings += r.level == spdlog::level::warn ? 1 : 0;
    if (c.warning != nullptr) {
      EXPECT_EQ(logs.count(kLogTarget, spdlog::level::warn, c.warning), 1);
      EXPECT_EQ(warnings, 1);
    } else {
      EXPECT_EQ(warnings, 0);
    }
    EXPECT_EQ(s.unkeyed_text(), c.unkeyed_left);
  }
}

// Builds one part per key and then names both keys in a single event, to check where the text, the
// keys and the latest-delta mark end up after the join.
TEST(StreamedTextTest, JoiningKeepsEveryKeyOnTheEarlierPart) {
  StreamedTextState s;
  s.record_delta(text_json(R"({"output_index":1,"content_index":0})"), "first ");
  s.record_delta(text_json(R"({"item_id":"msg","content_index":0})"), "second");
  // ASSERT, since the checks below index both parts and must not run if one is missing.
  ASSERT_EQ(s.parts().size(), 2u);
  EXPECT_EQ(s.last_delta_part(), 1u);
  // finish_part joins as well, not just record_delta: its event carries the two keys, which until
  // now led to parts 0 and 1.
  s.finish_part(text_json(R"({"output_index":1,"item_id":"msg","content_index":0})"));
  EXPECT_EQ(s.parts()[0].text, "first second");
  // The later slot stays in the vector, so part indices held elsewhere, as in the key maps, do not
  // shift.
  EXPECT_TRUE(s.parts()[1].merged);
  EXPECT_TRUE(s.parts()[1].text.empty());
  // The item key was bound to part 1 and now leads to part 0.
  EXPECT_EQ(s.item_part("msg", 0), 0u);
  EXPECT_TRUE(s.output_part_index(1, 0));
  // The content index belongs to the key, so another content of the same output item is not found.
  EXPECT_FALSE(s.output_part_index(1, 1));
  // The latest delta went to part 1, so ending the joined part has to clear the mark although that
  // text now sits in part 0.
  EXPECT_EQ(s.last_delta_part(), std::nullopt);  // the joined part ended
}

// Checks which contents of a finished item give text, and that asking again for the same item
// gives nothing.
TEST(StreamedTextTest, MissingMessageTextParts) {
  StreamedTextState s;
  // Content index 1 is the position of "Sure thing" in the message below, where the refusal takes
  // position 0.
  s.record_delta(text_json(R"({"output_index":2,"item_id":"msg","content_index":1})"), "Sure");
  // Six contents, two of which give text. The refusal never streamed and comes back whole; "Sure
  // thing" loses the streamed "Sure". The empty text, the other type, the missing type and the
  // number in place of a text add no entry, not even an empty string.
  const json::value message = text_json(
      R"({"type":"message","id":"msg","content":[{"type":"refusal","refusal":"No."},{"type":"output_text","text":"Sure thing"},)"
      R"({"type":"output_text","text":""},{"type":"input_text","text":"x"},{"text":"untyped"},{"type":"output_text","text":7}]})");
  EXPECT_EQ(missing_message_text_parts(message, 2, s), (std::vector<std::string>{"No.", " thing"}));
  // The first call recorded both terminal texts, so the repeat has nothing left to send.
  EXPECT_EQ(missing_message_text_parts(message, 2, s), std::vector<std::string>{});
  // The item's own type decides: an "output_text" content inside a "reasoning" item is ignored.
  EXPECT_EQ(missing_message_text_parts(text_json(R"({"type":"reasoning","content":[{"type":"output_text","text":"x"}]})"), 0, s),
            std::vector<std::string>{});
  // A "content" that is an object instead of an array counts as having no contents.
  EXPECT_EQ(missing_message_text_parts(text_json(R"({"type":"message","content":{}})"), 0, s), std::vector<std::string>{});
}

// ---- Text events at handle_event ----

std::string sse(std::string_view name, std::string_view data) {
  // The blank line at the end is what closes an event in a server-sent event stream. Frames are
  // compared as text, so spacing and member order matter here.
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
std::string start(int i) {
  return sse("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                        R"(,"content_block":{"type":"text","text":""}})");
}
// The text is put into the JSON unescaped, so callers must pass text without quotes, backslashes
// or control characters.
std::string delta(int i, std::string_view text) {
  return sse("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                        R"(,"delta":{"type":"text_delta","text":")" + std::string(text) + "\"}}");
}
std::string stop(int i) {
  return sse("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
// Leads the expected frames of every case that sends anything, whichever event comes first, and
// appears once per stream.
const std::string kMessageStart =
    sse("message_start", R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant",)"
                         R"("model":"","usage":{"input_tokens":0,"output_tokens":0}}})");

struct Event {
  const char* name;
  const char* data;
};

// Feeds whole event sequences to handle_event and compares all the frames they produce, so an
// extra, missing or reordered frame fails the case.
TEST(ResponsesTextEventsTest, Events) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    // The complete output in order. An empty list means that not even the message start was sent.
    std::vector<std::string> frames;
  };
  // Block indices rise by one per block and are not reused. After "Par", a finished item with
  // "Part" and the refusal "Nope" stops block 0, sends "t" in block 1 and "Nope" in block 2, and
  // the next delta opens block 3. What was sent is tracked per part, not per block: a function
  // call splits "Hel" and "lo you" over blocks 0 and 2, yet the finished "Hello you!" adds just
  // "!".
  const Case cases[] = {
      {"a part, two deltas, its done event",
       {{"response.content_part.added", R"({"item_id":"m","output_index":0,"content_index":0,"part":{"type":"output_text","text":"ignored"}})"},
        {"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"Hel"})"},
        {"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"lo"})"},
        {"response.output_text.done", R"({"item_id":"m","output_index":0,"content_index":0,"text":"Hello"})"}},
       {kMessageStart, start(0), delta(0, "Hel"), delta(0, "lo"), stop(0)}},
      {"content_part.done leaves the block open; output_text.done stops it",
       {{"response.output_text.delta", R"({"item_id":"m","content_index":0,"delta":"a"})"},
        {"response.content_part.done", R"({"item_id":"m","content_index":0,"part":{"type":"output_text","text":"a"}})"},
        {"response.output_text.done", R"({"item_id":"m","content_index":0,"text":"a"})"},
        {"response.output_text.done", R"({"item_id":"m","content_index":0,"text":"a"})"}},
       {kMessageStart, start(0), delta(0, "a"), stop(0)}},
      {"a delta without text still starts the message",
       {{"response.output_text.delta", R"({"item_id":"m","content_index":0})"},
        {"response.output_text.delta", R"({"item_id":"m","content_index":0,"delta":null})"}},
       {kMessageStart}},
      {"a part that is neither text nor refusal opens nothing",
       {{"response.content_part.added", R"({"item_id":"m","content_index":0,"part":{"type":"reasoning_text"}})"},
        {"response.content_part.added", R"({"item_id":"m","content_index":1,"part":{}})"},
        {"response.content_part.added", R"({"item_id":"m","content_index":2})"}},
       {kMessageStart}},
      {"a refusal is text",
       {{"response.content_part.added", R"({"item_id":"m","content_index":0,"part":{"type":"refusal"}})"},
        {"response.refusal.delta", R"({"item_id":"m","content_index":0,"delta":"No"})"},
        {"response.refusal.done", R"({"item_id":"m","content_index":0,"refusal":"No"})"}},
       {kMessageStart, start(0), delta(0, "No"), stop(0)}},
      {"a refusal delta after its part's done event goes into a new block",
       {{"response.refusal.delta", R"({"item_id":"m","content_index":0,"delta":"No"})"},
        {"response.refusal.done", R"({"item_id":"m","content_index":0,"refusal":"No"})"},
        {"response.refusal.delta", R"({"item_id":"m","content_index":0,"delta":"!"})"},
        {"response.refusal.done", R"({"item_id":"m","content_index":0,"refusal":"No!"})"}},
       {kMessageStart, start(0), delta(0, "No"), stop(0), start(1), delta(1, "!"), stop(1)}},
      {"refusal.done of a block that is not open sends nothing",
       {{"response.refusal.done", R"({"item_id":"m","content_index":0})"},
        {"response.refusal.done", R"({})"}},
       {}},
      {"unkeyed deltas share a block until it stops; the next gets a new one",
       {{"response.output_text.delta", R"({"delta":"a"})"},
        {"response.output_text.delta", R"({"delta":"b"})"},
        {"response.output_text.done", R"({})"},
        {"response.output_text.delta", R"({"delta":"c"})"}},
       {kMessageStart, start(0), delta(0, "a"), delta(0, "b"), stop(0), start(1), delta(1, "c")}},
      {"a finished message whose text fully streamed sends nothing",
       {{"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"All"})"},
        {"response.output_item.done", R"({"output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"All"}]}})"}},
       {kMessageStart, start(0), delta(0, "All")}},
      {"a finished message with text the deltas missed: the open block stops first",
       {{"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"Par"})"},
        {"response.output_item.done",
         R"({"output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"Part"},{"type":"refusal","refusal":"Nope"}]}})"},
        {"response.output_text.delta", R"({"item_id":"m2","output_index":1,"content_index":0,"delta":"Next"})"}},
       {kMessageStart, start(0), delta(0, "Par"), stop(0), start(1), delta(1, "t"), stop(1), start(2), delta(2, "Nope"),
        stop(2), start(3), delta(3, "Next")}},
      {"text of a part whose block a function call stopped goes into a new block; the finished item adds only the tail",
       {{"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"Hel"})"},
        {"response.output_item.added",
         R"({"output_index":1,"item":{"type":"function_call","id":"fc","call_id":"call_1","name":"Bash"}})"},
        {"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":"lo"})"},
        {"response.output_text.delta", R"({"item_id":"m","output_index":0,"content_index":0,"delta":" you"})"},
        {"response.output_item.done",
         R"({"output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"Hello you!"}]}})"}},
       {kMessageStart, start(0), delta(0, "Hel"), stop(0),
        sse("content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_1","name":"Bash"}})"),
        start(2), delta(2, "lo"), delta(2, " you"), stop(2), start(3), delta(3, "!"), stop(3)}},
      {"a finished message that never streamed",
       {{"response.output_item.done", R"({"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"Whole"}]}})"},
        {"response.output_item.done", R"({"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"Whole"}]}})"}},
       {kMessageStart, start(0), delta(0, "Whole"), stop(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, so block numbering starts at 0 and the message start is due
    // again.
    ResponsesToAnthropicState state("web_search", std::nullopt, false);
    // Declared outside the event loop because handle_event appends to it; the comparison covers
    // the whole sequence, not one event's share.
    Frames out;
    // No text, refusal or item event in the table may make handle_event return true.
    for (const Event& e : c.events) EXPECT_FALSE(state.handle_event(e.name, text_json(e.data), out));
    EXPECT_EQ(out, c.frames);
    // Also runs on cases that send nothing or end with a block still open, as a stream cut at that
    // point would.
    test::expect_frame_invariants(out);
  }
}

// received_output follows the kind of event, not whether text reached the client.
TEST(ResponsesTextEventsTest, TextSetsReceivedOutputAndPartEventsDoNot) {
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  Frames out;
  state.handle_event("response.content_part.added", text_json(R"({"item_id":"m","content_index":0,"part":{"type":"output_text"}})"), out);
  // Announcing a part does not count as output, even though it is enough to send the message
  // start.
  EXPECT_FALSE(state.received_output);
  // The event has no "delta" member, so there is no text to send, yet the flag is set.
  state.handle_event("response.refusal.delta", text_json(R"({"item_id":"m","content_index":0})"), out);
  EXPECT_TRUE(state.received_output);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses
