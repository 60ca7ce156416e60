/*
 * Tests the converter both as a push parser fed by hand and as a body stream pulled from a
 * counting upstream. Recorded fixtures cover whole conversions under different byte splits, while
 * the hand-written tests pin down when output ends, how event names are chosen and when a JSON
 * body is released. Converters here mostly run without a web-search tool, and a few use a small
 * cap so that short input can exceed it.
 */
#include "engine/proxy/claude_responses/stream_driver.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_whole.h"
#include "testing/counting_upstream.h"
#include "testing/io_runner.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace driver_test {
namespace {

using testing::StreamEnd;
using testing::StreamFixture;
using Out = std::vector<std::string>;

// A factory and not a shared converter: one that has ended ignores further bytes, so each run
// needs its own.
const testing::StreamConvert kConvert =
    testing::push_parser_convert([] { return ResponsesToAnthropicConverter(std::nullopt, std::nullopt); });

constexpr std::size_t kSmallCap = 256;
const testing::StreamConvert kSmallCapConvert = testing::push_parser_convert(
    [] { return ResponsesToAnthropicConverter(std::nullopt, std::nullopt, kSmallCap); });

constexpr const char* kFixtures = "claude_responses/testdata/responses_stream";

// One test instance per fixture name, so a failure points at its recording.
class ResponsesDriverFixtures : public ::testing::TestWithParam<StreamFixture> {};

// Every fixture gives its golden frames whether the upstream bytes come whole, split at any one
// byte or one byte at a time.
TEST_P(ResponsesDriverFixtures, SameFramesHoweverTheBytesArrive) {
  testing::expect_stream_fixture(kConvert, kFixtures, GetParam());
}

// The read-error fixture is the one that ends with a failed read; the others use the default end.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ResponsesDriverFixtures,
    ::testing::Values(StreamFixture{"driver_text_usage"}, StreamFixture{"driver_read_tool_call"},
                      StreamFixture{"driver_reasoning_text"}, StreamFixture{"driver_cut_text"},
                      StreamFixture{"driver_cut_tool_call"}, StreamFixture{"driver_one_piece"}, StreamFixture{"driver_last_event_without_blank_line"},
                      StreamFixture{"driver_crlf_split_data"}, StreamFixture{"driver_failed_terminal"},
                      StreamFixture{"driver_cancelled_terminal"}, StreamFixture{"driver_rejection"},
                      StreamFixture{"driver_read_error", StreamEnd::WithReadError},
                      StreamFixture{"driver_no_terminal_event"}, StreamFixture{"driver_upstream_error_event"},
                      StreamFixture{"driver_whole_body"}, StreamFixture{"driver_whole_array"},
                      StreamFixture{"driver_whole_cut"}, StreamFixture{"driver_whole_refused"},
                      StreamFixture{"driver_brace_line_after_event"},
                      StreamFixture{"driver_reasoning_before_created"}),
    testing::stream_fixture_name);

TEST(ResponsesDriverCap, AnEventPastTheCapEndsWithStreamErrorAndStopsReading) {
  testing::expect_stream_fixture(kSmallCapConvert, kFixtures, {"driver_over_cap"});
}

// Blank lines before a whole body the size of the cap never count toward it, whether they come in
// a read of their own or with the body.
TEST(ResponsesDriverCap, BlankLinesBeforeAWholeBodyNeverCountTowardTheCap) {
  testing::expect_stream_fixture(kSmallCapConvert, kFixtures, {"driver_whole_body_after_blank_lines"});
}

// Spells out the wire form by hand: an event line, one data line and the blank line that closes
// the frame. The data must match the converter's JSON byte for byte.
std::string frame(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Does not call `finish`, so the result holds just the frames released while bytes were coming in.
// Tests that need the ending call it themselves.
Out feed_all(ResponsesToAnthropicConverter& converter, const std::vector<std::string_view>& chunks) {
  Out out;
  for (std::string_view c : chunks) {
    for (auto& f : converter.feed(c)) out.push_back(std::move(f));
  }
  return out;
}

// A complete answer in one event, with no "response.created" before it, so everything from
// "message_start" to "message_stop" has to come from this block.
constexpr std::string_view kCompleted =
    "event: response.completed\n"
    R"(data: {"type":"response.completed","response":{"id":"r","model":"m","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":1,"output_tokens":1}}})"
    "\n\n";

TEST(ResponsesDriver, EndsRightAfterTheMessageIsClosed) {
  ResponsesToAnthropicConverter converter(std::nullopt, std::nullopt);
  const Out out = feed_all(converter, {kCompleted});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), frame("message_stop", R"({"type":"message_stop"})"));
  EXPECT_TRUE(converter.ended()) << "an upstream that stays open must not hold the client's answer";
  // A well-formed event after the end gives nothing, and neither does `finish`, so the closing
  // frames cannot be sent twice.
  EXPECT_TRUE(converter.feed("data: {\"type\":\"response.created\"}\n\n").empty());
  EXPECT_TRUE(converter.finish().empty());
}

TEST(ResponsesDriver, AWholeBodyIsHeldUntilTheEndAndReplayed) {
  const std::string body =
      R"({"id":"r","model":"m","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"a"}]}]})";
  ResponsesToAnthropicConverter converter(std::nullopt, std::nullopt);
  // The body is cut after bytes 10 and 60, with white space ahead of it in separate reads. No
  // frame may appear yet, since a JSON document is converted only at the upstream's end. The
  // temporary strings behind the views last until this whole statement is done.
  EXPECT_TRUE(feed_all(converter, {"\n\n", " \n", body.substr(0, 10), body.substr(10, 50), body.substr(60)}).empty());
  EXPECT_FALSE(converter.ended());
  const Out out = converter.finish();
  // Compares with the direct conversion of the same document, so holding the body in pieces must
  // change nothing.
  EXPECT_EQ(out, responses_json_to_anthropic_sse(*formats::json::parse(body), std::nullopt, std::nullopt));
  EXPECT_TRUE(converter.ended());
}

TEST(ResponsesDriver, AWholeBodyPastTheCapEndsWithStreamError) {
  ResponsesToAnthropicConverter converter(std::nullopt, std::nullopt, kSmallCap);
  // The opening piece is 29 bytes and fits under the cap of 256; the 256 bytes after it make 285
  // and go past it. Because the text opens with "{", the message says "JSON body" and not "event".
  const Out out = feed_all(converter, {R"({"id":"r","output":[],"pad":")", std::string(kSmallCap, 'x')});
  EXPECT_EQ(out, (Out{frame("error", R"({"type":"error","error":{"type":"stream_error","message":"Stream error: upstream JSON body larger than 256 bytes"}})")}));
  EXPECT_TRUE(converter.ended());
}

// Each block should start a message exactly when its resolved name is "response.created".
TEST(ResponsesDriver, TheEventLineNamesTheEventElseTheDataType) {
  struct Case {
    const char* name;
    std::string_view block;
    bool message_start;
  };
  // A name on the event line beats the data's type, and the last event line beats earlier ones,
  // even when that makes the event unknown. An empty event line falls back to the type. Two data
  // lines are joined by a line feed, which JSON allows between a colon and its value.
  const Case cases[] = {
      {"data type alone", "data: {\"type\":\"response.created\"}\n\n", true},
      {"event line wins", "event: response.in_progress\ndata: {\"type\":\"response.created\"}\n\n", false},
      {"empty event line", "event:\ndata: {\"type\":\"response.created\"}\n\n", true},
      {"event line trimmed", "event:   response.created  \ndata: {}\n\n", true},
      {"later event line replaces", "event: response.created\nevent: x\ndata: {}\n\n", false},
      {"no colon: not an event line", "event response.in_progress\ndata: {\"type\":\"response.created\"}\n\n", true},
      {"two data lines joined", "data: {\"type\":\ndata: \"response.created\"}\n\n", true},
  };
  for (const Case& c : cases) {
    ResponsesToAnthropicConverter converter(std::nullopt, std::nullopt);
    const Out out = feed_all(converter, {c.block});
    // Looks at the first frame only; an empty result counts as no message start.
    EXPECT_EQ(!out.empty() && out.front().starts_with("event: message_start\n"), c.message_start) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Over an upstream body.

using testing::body_bytes;
using testing::CountingUpstream;
using testing::take_frame;

// The upstream has a second read ready that must stay untaken. `taken` and `released` are declared
// before the stream because the upstream writes to them through pointers.
TEST(ResponsesSseStream, ReleasesAnUpstreamThatStaysOpenOnceTheMessageIsClosed) {
  testing::IoRunner io(1);
  int taken = 0;
  bool released = false;
  auto upstream = std::make_shared<CountingUpstream>(
      std::vector<BodyRead>{body_bytes(kCompleted), body_bytes("event: response.created\ndata: {}\n\n")}, &taken, &released);
  // Moving the pointer gives up the test's own hold on the upstream, so `released` reports what
  // the stream does with it.
  auto stream = create_anthropic_sse_stream_from_responses_with_web_search_options(std::move(upstream), std::nullopt,
                                                                                   std::nullopt);
  EXPECT_EQ(taken, 0) << "nothing is read before the first pull";
  Out out;
  while (auto f = io.run(take_frame(stream))) out.push_back(*f);
  EXPECT_EQ(taken, 1) << "the read after the message's end never happens";
  EXPECT_TRUE(released);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), frame("message_stop", R"({"type":"message_stop"})"));
}

// The first read yields a "message_start" and the second fails with "reset", which becomes the one
// error frame; the loop ending after two frames shows that nothing follows it.
TEST(ResponsesSseStream, AReadErrorBecomesOneStreamErrorFrame) {
  testing::IoRunner io(1);
  int taken = 0;
  bool released = false;
  auto upstream = std::make_shared<CountingUpstream>(
      std::vector<BodyRead>{body_bytes("data: {\"type\":\"response.created\"}\n\n"), BodyRead(std::unexpected(std::string("reset")))},
      &taken, &released);
  // An empty tool name is treated like an absent one, even with a limit of 3 given beside it.
  auto stream = create_anthropic_sse_stream_from_responses_with_web_search_options(std::move(upstream), "", 3);
  Out out;
  while (auto f = io.run(take_frame(stream))) out.push_back(*f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.back(), frame("error", R"({"type":"error","error":{"type":"stream_error","message":"Stream error: reset"}})"));
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace driver_test
}  // namespace vevodaz::proxy::providers::streaming_responses
