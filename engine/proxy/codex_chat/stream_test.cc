/*
 * Feeds stored and hand-written Chat streams to the converter and checks the Responses frames that
 * come out. The fixture suites go through converter(), which gives a run its own state and swaps
 * random compaction ids for a fixed one, then hold the frames against expect_well_formed as well
 * as the goldens. The single tests read frames back with event_of and data_of, which rely on the
 * layout of an event line followed by a data line. A whole answer is also replayed as a stream,
 * and the last test pulls the converted stream from an upstream that counts its reads.
 */
#include "engine/proxy/codex_chat/stream.h"

#include <deque>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/response.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::streaming_codex_chat {
namespace {

namespace json = boost::json;
using Frames = std::vector<std::string>;
using testing::StreamEnd;
using testing::StreamFixture;

// The id an answer whose chunks carry none keeps in these tests.
constexpr std::string_view kFixedId = "resp_fresh";

// Declares a function, a namespace child, a custom tool and tool search, so that calls to them
// come back as different item types. The compaction_trigger item in "input" is what sets the flag
// in the context. The body dies on return, so the context may keep no pointer into it.
codex::CodexToolContext tools(bool compaction_turn = false) {
  auto body = formats::json::parse(R"({"tools":[{"type":"function","name":"shell","parameters":{}},
      {"type":"namespace","name":"github","tools":[{"type":"function","name":"search_issues"}]},
      {"type":"custom","name":"apply_patch"},{"type":"tool_search"}]})")
                  .value();
  if (compaction_turn) body.as_object()["input"] = json::array{json::object{{"type", "compaction_trigger"}}};
  return codex::build_codex_tool_context_from_request(body);
}

// Compaction items carry a random id; the goldens hold a fixed one.
Frames with_fixed_compaction_ids(Frames frames) {
  // An id with fewer than 32 lower-case hex digits is left as it is and then differs from the
  // golden.
  static const std::regex id("cmp_[0-9a-f]{32}");
  for (auto& f : frames) f = std::regex_replace(f, id, "cmp_fixed");
  return frames;
}

// Passes a factory rather than a state, because a state that has sent its terminal event yields no
// more frames and so serves a single run.
testing::StreamConvert converter(bool compaction_turn) {
  auto convert = testing::push_parser_convert(
      [compaction_turn] { return ChatToResponsesState(tools(compaction_turn), std::string(kFixedId)); });
  return [convert](const std::vector<std::string_view>& chunks, StreamEnd end) {
    return with_fixed_compaction_ids(convert(chunks, end));
  };
}

Frames convert(std::string_view in, StreamEnd end = StreamEnd::Normally) { return converter(false)({in}, end); }

// "\ndata: " is 7 characters long, so parsing starts at the JSON and runs to the end of the frame.
// The frame needs one data line behind its event line; closing newlines pass as JSON whitespace.
json::value data_of(const std::string& frame) {
  const std::size_t at = frame.find("\ndata: ");
  return formats::json::parse(std::string_view(frame).substr(at + 7)).value();
}

// Both sevens are the length of "event: ". In "event: response.failed" the newline is at 22, so 22
// - 7 = 15 characters are taken, the whole name.
std::string event_of(const std::string& frame) { return frame.substr(7, frame.find('\n') - 7); }

bool is_terminal(std::string_view event) {
  return event == "response.completed" || event == "response.incomplete" || event == "response.failed";
}

// What Codex relies on in every converted stream: the event name is the data's "type"; exactly
// one terminal event, and it is the last; each item is added once under an index of its own
// (compaction items are only done).
void expect_well_formed(const Frames& frames) {
  ASSERT_FALSE(frames.empty());
  std::set<std::uint64_t> indexes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json::value data = data_of(frames[i]);
    const std::string event = event_of(frames[i]);
    EXPECT_EQ(data.at("type"), json::value(event)) << frames[i];
    // Comparing the two booleans catches a terminal event before the last frame as well as a last
    // frame that is not terminal. With 25 frames the terminal one must be at i = 24.
    EXPECT_EQ(is_terminal(event), i + 1 == frames.size()) << frames[i];
    // A compaction item has no added event, so its done event claims the index. The event name is
    // tested first because other events may lack the "item" that at() needs.
    const bool compaction_done = event == "response.output_item.done" && data.at("item").at("type") == "compaction";
    if (event == "response.output_item.added" || compaction_done) {
      EXPECT_TRUE(indexes.insert(data.at("output_index").as_uint64()).second) << frames[i];
    }
  }
}

class CodexChatStreamFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(CodexChatStreamFixtures, SameFramesHoweverTheBytesArrive) {
  const Frames frames =
      testing::expect_stream_fixture(converter(false), "codex_chat/testdata/codex_chat_stream", GetParam());
  expect_well_formed(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CodexChatStreamFixtures,
    ::testing::Values(StreamFixture{"text_usage_only_chunk"}, StreamFixture{"reasoning"}, StreamFixture{"think_tags"},
                      StreamFixture{"function_custom_tool_search"}, StreamFixture{"index_one_before_zero"},
                      StreamFixture{"deltas_without_index"}, StreamFixture{"cut_with_output"},
                      StreamFixture{"cut_without_output"}, StreamFixture{"error_chunk_first"},
                      StreamFixture{"error_event_after_text"}, StreamFixture{"nameless_call_alone"},
                      StreamFixture{"nameless_call_beside_named"}, StreamFixture{"read_error", StreamEnd::WithReadError},
                      StreamFixture{"error_null_member"}, StreamFixture{"last_block_without_blank_line"},
                      StreamFixture{"done_without_blank_line"}, StreamFixture{"id_less_answer"},
                      StreamFixture{"empty_chunk_ids"}),
    testing::stream_fixture_name);

// The compaction turn is a property of the request, held in the tool context. The stream bytes
// cannot select it, so these fixtures need a suite with its own converter.
class CodexChatCompactionFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(CodexChatCompactionFixtures, SameFramesHoweverTheBytesArrive) {
  const Frames frames =
      testing::expect_stream_fixture(converter(true), "codex_chat/testdata/codex_chat_stream", GetParam());
  expect_well_formed(frames);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CodexChatCompactionFixtures,
                         ::testing::Values(StreamFixture{"compaction_with_summary"},
                                           StreamFixture{"compaction_without_summary"},
                                           StreamFixture{"compaction_cut_by_length"}),
                         testing::stream_fixture_name);

// The blank line closes the event, so feed() can handle it at once. A test that wants an open last
// block appends raw text instead.
std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The mended "error": null: such a chunk is an ordinary chunk; only a non-null "error" fails.
TEST(ChatToResponses, OnlyANonNullErrorMemberFailsTheStream) {
  const Frames kept = convert(data(R"({"id":"c","error":null,"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") +
                              data("[DONE]"));
  EXPECT_EQ(event_of(kept.back()), "response.completed");
  EXPECT_EQ(data_of(kept.back()).at("response").at("output").as_array().size(), 1u);

  const Frames failed = convert(data(R"({"id":"c","error":{"message":"m","code":{"n":1}}})"));
  ASSERT_EQ(failed.size(), 1u) << "no start events before an error chunk";
  // The chunk names no type, so "upstream_error" is filled in, and the object under "code" becomes
  // the string of its JSON. Comparing written text instead of values pins the member order too.
  EXPECT_EQ(formats::json::write_compact(data_of(failed[0]).at("response").at("error")).value(),
            R"({"message":"m","type":"upstream_error","code":"{\"n\":1}","param":null})");
}

// The mended unterminated tail: a finish reason or "[DONE]" there still ends the answer whole.
TEST(ChatToResponses, ALastBlockWithoutItsBlankLineIsRead) {
  // The second block bypasses data() and lacks its blank line, so it waits in the buffer until
  // finish() reads it. If it were lost, there would be text without a finish reason and the status
  // would be "incomplete".
  const Frames frames = convert(data(R"({"id":"c","choices":[{"delta":{"content":"a"}}]})") +
                                R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const json::value response = data_of(frames.back()).at("response");
  EXPECT_EQ(response.at("status"), json::value("completed")) << "not taken for a cut-off answer";
}

// The mended cap: an event that never ends fails the stream once, and nothing is read after.
TEST(ChatToResponses, AnEventPastTheCapFailsTheStreamOnce) {
  // The cap has to let the first event through, 59 bytes with its "data: " and blank line, and
  // stop the second, whose 300 x's alone exceed 200.
  ChatToResponsesState state(tools(), std::string(kFixedId), 200);
  Frames out = state.feed(data(R"({"id":"c","choices":[{"delta":{"content":"kept"}}]})"));
  EXPECT_EQ(out.size(), 5u);  // created, in progress, added, part added, delta
  out = state.feed("data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(300, 'x'));
  // The message item opened above has had no done event, and the failure does not add one: it is
  // the sole frame.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(state.ended());
  const json::value response = data_of(out[0]).at("response");
  EXPECT_EQ(response.at("status"), json::value("failed"));
  EXPECT_EQ(formats::json::write_compact(response.at("error")).value(),
            R"({"message":"Stream error: upstream event larger than 200 bytes","type":"stream_error"})");
  // These bytes would have completed the oversized event as valid JSON, so an empty result shows
  // that the state has stopped reading.
  EXPECT_TRUE(state.feed("\"}}]}\n\n").empty());
  EXPECT_TRUE(state.finish().empty());
  EXPECT_TRUE(state.fail("late").empty());
}

// The mended shared ids: two id-less streamed answers never share a response id or a call id,
// and each answer keeps one id from "response.created" to its end, also when every chunk carries
// an empty "id".
TEST(ChatToResponses, IdLessStreamsGetFreshIdsAndCallIdsOfTheirOwn) {
  // The member is spliced in behind the opening brace, so the second round sends
  // {"id":"","choices":...}. Doubled braces in the formats below stand for literal ones.
  for (const std::string_view id_member : {"", R"("id":"",)"}) {
    SCOPED_TRACE(id_member);
    const std::string call = fmt::format(
        R"({{{}"choices":[{{"delta":{{"tool_calls":[{{"index":0,"function":{{"name":"shell"}}}}]}}}}]}})", id_member);
    const std::string finish = fmt::format(R"({{{}"choices":[{{"delta":{{}},"finish_reason":"tool_calls"}}]}})", id_member);
    const std::string in = data(std::string_view(call)) + data(std::string_view(finish)) + data("[DONE]");
    std::set<std::string> ids;
    std::set<std::string> call_ids;
    for (int i = 0; i < 2; ++i) {
      ChatToResponsesState state(tools());
      Frames frames = state.feed(in);
      ASSERT_EQ(event_of(frames.front()), "response.created");
      const json::value response = data_of(frames.back()).at("response");
      const std::string id(response.at("id").as_string());
      EXPECT_TRUE(std::regex_match(id, std::regex("resp_[0-9a-f]{32}"))) << id;
      EXPECT_EQ(data_of(frames.front()).at("response").at("id"), json::value(id));
      const std::string call_id(response.at("output").at(0).at("call_id").as_string());
      // Cutting the 5 characters of "resp_" leaves the 32 hex digits, and 0 is the call's index in
      // the chunk. Call ids thus differ between answers because response ids do.
      EXPECT_EQ(call_id, "call_" + id.substr(5) + "_0");
      ids.insert(id);
      call_ids.insert(call_id);
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(call_ids.size(), 2u);
  }
}

// The call has arguments but neither name nor id, so it cannot be announced and is dropped at the
// end. Its "{}" gives args_bytes=2, and a count of 1 rules out a second log line. The capture must
// exist before convert() runs.
TEST(ChatToResponses, DroppedCallsAreLogged) {
  testing::LogCapture logs;
  convert(data(R"({"id":"c","model":"m","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"));
  EXPECT_EQ(logs.count("proxy::providers::streaming_codex_chat", spdlog::level::warn,
                       "[Codex] dropped streaming tool call: model=m chat_index=0 call_id_empty=true args_bytes=2 "
                       "finish_reason=tool_calls tools_total=1"),
            1);
}

// "[DONE]" alone makes the difference. Without it an empty stream is one failure with no start
// events; with it the empty answer still gets created, in progress and completed, hence 3 frames.
TEST(ChatToResponses, EndsWithoutAnyChunk) {
  const Frames nothing = convert("");
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_EQ(formats::json::write_compact(data_of(nothing[0]).at("response").at("error")).value(),
            R"({"message":"Upstream Chat Completions stream ended before sending finish_reason","type":"stream_truncated"})");
  const Frames done = convert(data("[DONE]"));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(event_of(done[2]), "response.completed");
}

// A whole answer replayed as a stream carries the same items, with a done event for each, and
// completes with the answer itself.
TEST(ResponsesSseReplay, AWholeAnswerReplaysAsItsStream) {
  // The declarations are needed here because the three calls look alike in Chat form; the item
  // type comes from the kind of the declared tool.
  auto response = transform_codex_chat::chat_completion_to_response_with_context(
      formats::json::parse(R"({"id":"c","model":"m","choices":[{"message":{"content":"Hi","reasoning_content":"r",
        "tool_calls":[{"id":"a","function":{"name":"shell","arguments":"{}"}},
        {"id":"b","function":{"name":"apply_patch","arguments":"x"}},
        {"id":"s","function":{"name":"tool_search","arguments":"{}"}}]}}],
        "usage":{"prompt_tokens":3,"completion_tokens":2}})")
          .value(),
      tools());
  ASSERT_TRUE(response.has_value());
  const Frames frames = codex_responses_sse::responses_sse_events_from_response(response->as_object());
  expect_well_formed(frames);
  std::vector<std::string> events;
  for (const auto& f : frames) events.push_back(event_of(f));
  // 2 start events, 6 for the reasoning, 6 for the message, 4 for the function call, 4 for the
  // custom tool call, 2 for the tool search, which has no delta, and the terminal one make 25
  // frames.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "response.created", "response.in_progress",
                        "response.output_item.added", "response.reasoning_summary_part.added",
                        "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
                        "response.reasoning_summary_part.done", "response.output_item.done",
                        "response.output_item.added", "response.content_part.added", "response.output_text.delta",
                        "response.output_text.done", "response.content_part.done", "response.output_item.done",
                        "response.output_item.added", "response.function_call_arguments.delta",
                        "response.function_call_arguments.done", "response.output_item.done",
                        "response.output_item.added", "response.custom_tool_call_input.delta",
                        "response.custom_tool_call_input.done", "response.output_item.done",
                        "response.output_item.added", "response.output_item.done", "response.completed"}));
  EXPECT_EQ(data_of(frames.back()).at("response"), *response);
  const json::array& output = response->at("output").as_array();
  // Items are matched by value, so one whose done event differs from the final output in a single
  // member counts 0.
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::size_t done = 0;
    for (const auto& f : frames) {
      if (event_of(f) == "response.output_item.done" && data_of(f).at("item") == output[i]) ++done;
    }
    EXPECT_EQ(done, 1u) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The pulled stream.

class StoredUpstream : public BodyStream {
 public:
  StoredUpstream(std::vector<BodyRead> reads, int* taken) : reads_(reads.begin(), reads.end()), taken_(taken) {}
  boost::asio::awaitable<BodyRead> next() override {
    ++*taken_;
    if (reads_.empty()) co_return BodyRead(std::nullopt);
    BodyRead r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<BodyRead> reads_;
  int* taken_;
};

// The pointer is taken by value, so the coroutine's frame keeps the stream alive while it is
// suspended.
boost::asio::awaitable<Frames> drain(std::shared_ptr<BodyStream> stream) {
  Frames out;
  for (;;) {
    BodyRead r = co_await stream->next();
    // EXPECT and not ASSERT, because a fatal assertion uses a plain return, which a coroutine does
    // not allow. The next line therefore stops on an error itself.
    EXPECT_TRUE(r.has_value()) << "the converted stream never yields an error";
    if (!r || !*r) co_return out;
    out.push_back(std::move(**r));
  }
}

TEST(ChatToResponsesStream, AReadErrorFailsTheAnswerAndNothingIsReadAfterTheEnd) {
  testing::IoRunner io(1);
  int taken = 0;
  // The "[DONE]" behind the error is there to be left alone: reading on after the failure would
  // raise taken above 2.
  auto upstream = std::make_shared<StoredUpstream>(
      std::vector<BodyRead>{BodyRead(std::optional<std::string>(data(R"({"id":"c","choices":[{"delta":{"content":"a"}}]})"))),
                            BodyRead(std::unexpected(std::string("connection reset"))),
                            BodyRead(std::optional<std::string>(data("[DONE]")))},
      &taken);
  const Frames frames = io.run(drain(create_responses_sse_stream_from_chat_with_context(upstream, tools())));
  EXPECT_EQ(taken, 2);
  expect_well_formed(frames);
  EXPECT_EQ(formats::json::write_compact(data_of(frames.back()).at("response").at("error")).value(),
            R"({"message":"Stream error: connection reset","type":"stream_error"})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_codex_chat
