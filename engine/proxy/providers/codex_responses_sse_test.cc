/*
 * Pins the exact bytes of the frames built by the Responses event builders. The first test calls
 * each builder that returns one frame, plus the raw frame writer, and compares the result with a
 * literal. The second covers the three builders that finish an item, checking both their frame
 * lists and the finished item they hand back. Expected payloads are raw string literals, so a
 * backslash followed by n in them is a JSON escape of two characters, while the ordinary literals
 * around them supply the real line feeds that end a line or a frame. A change in member order,
 * spacing or escaping therefore fails here.
 */
#include "engine/proxy/providers/codex_responses_sse.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex_responses_sse {
namespace codex_responses_sse_test {

namespace json = boost::json;

// Takes the value out of the parse result without a check of its own, so it is meant only for
// literals that are valid JSON.
json::value parsed(std::string_view text) { return formats::json::parse(text).value(); }

TEST(CodexResponsesSse, SingleEventFramesByteForByte) {
  // The largest output index must be written as 4294967295. Passing it through a signed 32-bit
  // integer on the way would turn it into -1, which the "largest index" row would catch.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Member order of the response and item arguments is kept as given, not sorted.
  const json::value response = parsed(R"({"id":"resp_1","status":"in_progress","output":[]})");
  // Here "type" stands before "id", the reverse of the items that message_item_added and
  // reasoning_item_added build. An implementation that rebuilt or reordered the caller's item
  // would change the bytes and fail.
  const json::value item = parsed(R"({"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":""})");
  // `frame` holds the finished result of a builder call, so all the builders have already run by
  // the time the loop starts comparing.
  struct Case {
    const char* name;
    std::string frame;
    std::string expected;
  };
  // The same response goes through the five lifecycle builders and keeps its "in_progress" status
  // even inside response.completed and response.failed: the builder chooses the event name and
  // leaves the status to the caller. The later rows vary the output index (0 to 5 and the maximum)
  // so that a fixed index would show, while the content and summary indexes stay 0. The last row
  // uses NaN, which JSON cannot express, and still expects a complete frame with its closing blank
  // line.
  const Case cases[] = {
      {"created", response_created(response),
       "event: response.created\ndata: "
       R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","output":[]}})"
       "\n\n"},
      {"in progress", response_in_progress(response),
       "event: response.in_progress\ndata: "
       R"({"type":"response.in_progress","response":{"id":"resp_1","status":"in_progress","output":[]}})"
       "\n\n"},
      {"completed", response_completed(response),
       "event: response.completed\ndata: "
       R"({"type":"response.completed","response":{"id":"resp_1","status":"in_progress","output":[]}})"
       "\n\n"},
      {"incomplete", response_incomplete(response),
       "event: response.incomplete\ndata: "
       R"({"type":"response.incomplete","response":{"id":"resp_1","status":"in_progress","output":[]}})"
       "\n\n"},
      {"failed", response_failed(response),
       "event: response.failed\ndata: "
       R"({"type":"response.failed","response":{"id":"resp_1","status":"in_progress","output":[]}})"
       "\n\n"},
      {"item added", output_item_added(2, item),
       "event: response.output_item.added\ndata: "
       R"({"type":"response.output_item.added","output_index":2,"item":)"
       R"({"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":""}})"
       "\n\n"},
      {"item done, largest index", output_item_done(kMax, item),
       "event: response.output_item.done\ndata: "
       R"({"type":"response.output_item.done","output_index":4294967295,"item":)"
       R"({"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":""}})"
       "\n\n"},
      {"message added", message_item_added(0, "msg_1"),
       "event: response.output_item.added\ndata: "
       R"({"type":"response.output_item.added","output_index":0,"item":)"
       R"({"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]}})"
       "\n\n"},
      {"reasoning added", reasoning_item_added(1, "rs_1"),
       "event: response.output_item.added\ndata: "
       R"({"type":"response.output_item.added","output_index":1,"item":)"
       R"({"id":"rs_1","type":"reasoning","status":"in_progress","summary":[]}})"
       "\n\n"},
      {"content part added", message_content_part_added(3, "msg_1"),
       "event: response.content_part.added\ndata: "
       R"({"type":"response.content_part.added","item_id":"msg_1","output_index":3,"content_index":0,)"
       R"("part":{"type":"output_text","text":"","annotations":[]}})"
       "\n\n"},
      {"text delta with line feed and non-ASCII", output_text_delta(0, "msg_1", "a\nb \"é\" 密"),
       "event: response.output_text.delta\ndata: "
       R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,)"
       R"("delta":"a\nb \"é\" 密"})"
       "\n\n"},
      {"empty text delta", output_text_delta(0, "msg_1", ""),
       "event: response.output_text.delta\ndata: "
       R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":""})"
       "\n\n"},
      {"summary part added", reasoning_summary_part_added(0, "rs_1"),
       "event: response.reasoning_summary_part.added\ndata: "
       R"({"type":"response.reasoning_summary_part.added","item_id":"rs_1","output_index":0,"summary_index":0,)"
       R"("part":{"type":"summary_text","text":""}})"
       "\n\n"},
      {"summary delta", reasoning_summary_text_delta(0, "rs_1", "think"),
       "event: response.reasoning_summary_text.delta\ndata: "
       R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,)"
       R"("delta":"think"})"
       "\n\n"},
      {"arguments delta", function_call_arguments_delta(4, "fc_1", "{\"a\":"),
       "event: response.function_call_arguments.delta\ndata: "
       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":4,"delta":"{\"a\":"})"
       "\n\n"},
      {"arguments done", function_call_arguments_done(4, "fc_1", "{\"a\":1}"),
       "event: response.function_call_arguments.done\ndata: "
       R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":4,)"
       R"("arguments":"{\"a\":1}"})"
       "\n\n"},
      {"custom input delta", custom_tool_call_input_delta(5, "ctc_1", "*** Begin"),
       "event: response.custom_tool_call_input.delta\ndata: "
       R"({"type":"response.custom_tool_call_input.delta","item_id":"ctc_1","output_index":5,"delta":"*** Begin"})"
       "\n\n"},
      {"custom input done", custom_tool_call_input_done(5, "ctc_1", "*** Begin\n*** End"),
       "event: response.custom_tool_call_input.done\ndata: "
       R"({"type":"response.custom_tool_call_input.done","item_id":"ctc_1","output_index":5,)"
       R"("input":"*** Begin\n*** End"})"
       "\n\n"},
      {"any event", sse_event("x.y", parsed(R"({"b":1,"a":[true,null]})")),
       "event: x.y\ndata: {\"b\":1,\"a\":[true,null]}\n\n"},
      {"unwritable data leaves the data line empty",
       sse_event("x.y", json::value{{"n", std::numeric_limits<double>::quiet_NaN()}}), "event: x.y\ndata: \n\n"},
  };
  for (const Case& c : cases) {
    // The rows share one comparison below, so the trace is what puts the name of the failing row
    // into the message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame, c.expected);
  }
}

TEST(CodexResponsesSse, ClosingBuildersByteForByte) {
  // The argument contains a real line feed. It has to come out escaped in the payloads, because a
  // raw one would end the data line and split the event.
  const auto message = message_close(0, "msg_1", "Hi\nthere");
  // Comparing the whole vector checks the number and the order of the frames as well as their
  // bytes. The text has to appear in all three: alone, inside the part, and inside the finished
  // item.
  EXPECT_EQ(message.frames,
            (std::vector<std::string>{
                "event: response.output_text.done\ndata: "
                R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,)"
                R"("text":"Hi\nthere"})"
                "\n\n",
                "event: response.content_part.done\ndata: "
                R"({"type":"response.content_part.done","item_id":"msg_1","output_index":0,"content_index":0,)"
                R"("part":{"type":"output_text","text":"Hi\nthere","annotations":[]}})"
                "\n\n",
                "event: response.output_item.done\ndata: "
                R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_1","type":"message",)"
                R"("status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi\nthere",)"
                R"("annotations":[]}]}})"
                "\n\n",
            }));
  // The returned item must match the one embedded in the last frame, since a caller puts it in the
  // final response's output list and the client sees both.
  EXPECT_EQ(formats::json::write_compact(message.item).value(),
            R"({"id":"msg_1","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"Hi\nthere","annotations":[]}]})");

  // A message that received no text still closes with all three frames, and its content keeps one
  // part whose text is "" instead of becoming an empty array.
  const auto empty = message_close(7, "msg_2", "");
  // The size alone is checked for the empty case, because the layout of the frames is already
  // pinned by the message above.
  ASSERT_EQ(empty.frames.size(), 3u);
  EXPECT_EQ(formats::json::write_compact(empty.item).value(),
            R"({"id":"msg_2","type":"message","status":"completed","role":"assistant",)"
            R"("content":[{"type":"output_text","text":"","annotations":[]}]})");

  // A finished reasoning item has no "status", though it was announced with one.
  const auto reasoning = reasoning_close(1, "rs_1", "plan");
  // The order mirrors the message case: text done, part done, item done. Both summary frames carry
  // "summary_index" where a message carries "content_index".
  EXPECT_EQ(reasoning.frames,
            (std::vector<std::string>{
                "event: response.reasoning_summary_text.done\ndata: "
                R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","output_index":1,)"
                R"("summary_index":0,"text":"plan"})"
                "\n\n",
                "event: response.reasoning_summary_part.done\ndata: "
                R"({"type":"response.reasoning_summary_part.done","item_id":"rs_1","output_index":1,)"
                R"("summary_index":0,"part":{"type":"summary_text","text":"plan"}})"
                "\n\n",
                "event: response.output_item.done\ndata: "
                R"({"type":"response.output_item.done","output_index":1,"item":{"id":"rs_1","type":"reasoning",)"
                R"("summary":[{"type":"summary_text","text":"plan"}]}})"
                "\n\n",
            }));
  // The returned item is compared separately from the frames, as they are two distinct results of
  // the same call.
  EXPECT_EQ(formats::json::write_compact(reasoning.item).value(),
            R"({"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]})");

  // The caller's own item is carried unchanged; without the summary flag only the item frame.
  const json::value own = parsed(R"({"type":"reasoning","id":"rs_9","encrypted_content":"x","summary":[]})");
  // With the flag off, the text argument is not used at all: "ignored" appears nowhere in the
  // expected frame, and the item keeps its empty summary and its own member order.
  EXPECT_EQ(reasoning_close_with_item(2, "rs_9", "ignored", own, false),
            (std::vector<std::string>{"event: response.output_item.done\ndata: "
                                      R"({"type":"response.output_item.done","output_index":2,"item":)"
                                      R"({"type":"reasoning","id":"rs_9","encrypted_content":"x","summary":[]}})"
                                      "\n\n"}));
  // The item's summary is empty while the text is "s". The summary frames take their text from the
  // argument, and the item is not filled in to match it.
  const auto with_summary = reasoning_close_with_item(2, "rs_9", "s", own, true);
  // This has to be an ASSERT, which leaves the test on failure, because the next line indexes
  // element 2 and would read past the end of a shorter vector.
  ASSERT_EQ(with_summary.size(), 3u);
  // The two calls differ in both flag and text, yet their item frames must be equal, which shows
  // that neither one leaks into the item.
  EXPECT_EQ(with_summary[2], reasoning_close_with_item(2, "rs_9", "other", own, false)[0]);
}

}  // namespace codex_responses_sse_test
}  // namespace vevodaz::proxy::providers::codex_responses_sse
