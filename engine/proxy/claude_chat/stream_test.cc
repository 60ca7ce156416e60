#include "engine/proxy/claude_chat/stream.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/counting_upstream.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

using Frames = std::vector<std::string>;
using testing::StreamEnd;
using testing::StreamFixture;

constexpr std::string_view kReadError = testing::kFixtureReadError;

const testing::StreamConvert kConvert = testing::push_parser_convert([] { return ChatToAnthropicConverter(); });

// The frames of `chunks` fed one after another, then the end.
Frames convert(const std::vector<std::string_view>& chunks, StreamEnd end = StreamEnd::Normally) {
  return kConvert(chunks, end);
}

class ChatStreamFixtures : public ::testing::TestWithParam<StreamFixture> {};

// Every fixture gives its golden frames whether the upstream bytes come whole, split at any one
// byte or one byte at a time.
TEST_P(ChatStreamFixtures, SameFramesHoweverTheBytesArrive) {
  testing::expect_stream_fixture(kConvert, "claude_chat/testdata/chat_stream", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChatStreamFixtures,
                         ::testing::Values(StreamFixture{"text_usage_last"}, StreamFixture{"reasoning_crlf"},
                                           StreamFixture{"think_tags"}, StreamFixture{"tool_calls"},
                                           StreamFixture{"tool_call_without_id"},
                                           StreamFixture{"read_error", StreamEnd::WithReadError},
                                           StreamFixture{"truncated"}, StreamFixture{"last_block_without_blank_line"},
                                           StreamFixture{"odd_members"}, StreamFixture{"done_first"},
                                           StreamFixture{"arguments_after_finish"}),
                         testing::stream_fixture_name);

// ---------------------------------------------------------------------------------------------
// Exact sequences, written out.

std::string sse_frame(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

const std::string kMessageStop = sse_frame("message_stop", R"({"type":"message_stop"})");

TEST(ChatToAnthropic, PlainAnswer) {
  const std::string in = data(R"({"id":"c1","model":"m","choices":[{"delta":{"content":"Hel"}}]})") +
                         data(R"({"id":"c2","model":"n","choices":[{"delta":{"content":"lo"}}]})") +
                         data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})") +
                         data("[DONE]");
  EXPECT_EQ(convert({in}),
            (Frames{
                sse_frame("message_start",
                      R"({"type":"message_start","message":{"id":"c1","type":"message","role":"assistant","model":"m","usage":{"input_tokens":0,"output_tokens":0}}})"),
                sse_frame("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
                sse_frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
                sse_frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
                sse_frame("content_block_stop", R"({"type":"content_block_stop","index":0})"),
                sse_frame("message_delta",
                      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":12,"output_tokens":3}})"),
                kMessageStop,
            }));
}

TEST(ChatToAnthropic, MessageStartUsageFromTheFirstChunkWithOutputZero) {
  const std::string in =
      data(R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":50,"completion_tokens":9,"cache_read_input_tokens":10}})");
  const Frames out = convert({in});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], sse_frame("message_start",
                          R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant","model":"","usage":{"input_tokens":40,"output_tokens":0,"cache_read_input_tokens":10}}})"));
}

TEST(ChatToAnthropic, TheFirstFinishReasonStandsAndLaterUsageReplacesTheHeldUsage) {
  const std::string in = data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})") +
                         data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                         data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":8}})") +
                         data("[DONE]");
  const Frames out = convert({in});
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2],
            sse_frame("message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":7,"output_tokens":8}})"));
}

TEST(ChatToAnthropic, TwoDataLinesInOneBlockAreTwoChunks) {
  const std::string in = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
                         "id: 5\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n\n";
  const Frames out = convert({in});
  EXPECT_EQ(out[2], sse_frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"));
  EXPECT_EQ(out[3], sse_frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})"));
  EXPECT_EQ(out.back(), kMessageStop);
}

TEST(ChatToAnthropic, DoneMayComeInTheSameBlockAndEndsEverything) {
  const std::string in = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n";
  ChatToAnthropicConverter converter;
  const Frames out = converter.feed(in);
  EXPECT_TRUE(converter.ended());
  EXPECT_EQ(out.size(), 5u);  // start, block start, delta "a", block stop, message_stop
  EXPECT_EQ(out.back(), kMessageStop);
  EXPECT_TRUE(converter.feed(data(R"({"choices":[{"delta":{"content":"c"}}]})")).empty());
  EXPECT_TRUE(converter.finish().empty());
}

// The mended cut-off answer: before, the client got no closing event at all and the cut answer
// looked whole; an empty 200 stream is a cut answer too.
TEST(ChatToAnthropic, AnAnswerCutBeforeAnyFinishEndsWithStreamTruncated) {
  const std::string truncated = sse_frame(
      "error",
      R"({"type":"error","error":{"type":"stream_truncated","message":"Chat Completions upstream stream ended before a finish reason or [DONE]"}})");
  EXPECT_EQ(convert({}), (Frames{truncated}));
  const Frames out = convert({data(R"({"choices":[{"delta":{"content":"a"}}]})")});
  EXPECT_EQ(out.back(), truncated);
  EXPECT_EQ(out.size(), 4u);  // message_start, block start, delta, error: the block is not closed
}

// The mended unterminated last event: "[DONE]" there is still the end marker.
TEST(ChatToAnthropic, DoneInALastEventWithoutItsBlankLineStillEndsTheMessage) {
  const Frames out = convert({data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: [DONE]\n"});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3], sse_frame("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  EXPECT_EQ(out[4], kMessageStop);
}

// The mended 64 MiB cap (small here): an event that never ends no longer grows without bound.
TEST(ChatToAnthropic, AnEventPastTheCapEndsWithStreamErrorAndStopsReading) {
  ChatToAnthropicConverter converter(200);
  Frames out = converter.feed(data(R"({"choices":[{"delta":{"content":"<think>kept"}}]})"));
  EXPECT_EQ(out.size(), 3u);
  const std::string endless = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(300, 'x');
  out = converter.feed(endless);
  EXPECT_TRUE(converter.ended());
  EXPECT_EQ(out, (Frames{sse_frame("error",
                               R"({"type":"error","error":{"type":"stream_error","message":"Stream error: upstream event larger than 200 bytes"}})")}));
  EXPECT_TRUE(converter.feed("\"}}]}\n\n").empty());
  EXPECT_TRUE(converter.finish().empty());

  // Events up to the cap pass, however they are read: 150 complete events in one read.
  ChatToAnthropicConverter many(200);
  std::string reads;
  for (int i = 0; i < 150; ++i) reads += data(R"({"choices":[{"delta":{"content":"y"}}]})");
  EXPECT_EQ(many.feed(reads).size(), 152u);
  EXPECT_FALSE(many.ended());
}

TEST(ChatToAnthropic, UnknownFinishReasonEndsTurnWithAWarning) {
  testing::LogCapture logs;
  const Frames out = convert({data(R"({"choices":[{"delta":{},"finish_reason":"odd"}]})")});
  EXPECT_EQ(out[out.size() - 2],
            sse_frame("message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"));
  EXPECT_EQ(logs.count("proxy::providers::streaming", spdlog::level::warn,
                       "[Claude/OpenRouter] Unknown finish_reason in streaming: odd"),
            1);
}

// ---------------------------------------------------------------------------------------------
// The adapter over a body stream.

using testing::body_bytes;
using testing::CountingUpstream;
using testing::take_frame;

TEST(AnthropicSseStream, ReadsTheUpstreamOnlyAsFramesAreTaken) {
  testing::IoRunner io(1);
  int taken = 0;
  bool released = false;
  auto upstream = std::make_shared<CountingUpstream>(
      std::vector<BodyRead>{body_bytes(data(R"({"choices":[{"delta":{"content":"a"}}]})")),  // 3 frames
                            body_bytes(data(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})")),
                            body_bytes(data("[DONE]")), body_bytes("data: never read\n\n")},
      &taken, &released);
  auto stream = create_anthropic_sse_stream(std::move(upstream));
  EXPECT_EQ(taken, 0) << "nothing is read before the first pull";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(io.run(take_frame(stream)).has_value());
    EXPECT_EQ(taken, 1) << "frame " << i;
  }
  ASSERT_TRUE(io.run(take_frame(stream)).has_value());  // delta "b" needs the second read
  EXPECT_EQ(taken, 2);
  ASSERT_TRUE(io.run(take_frame(stream)).has_value());  // block stop, from the same read
  EXPECT_EQ(taken, 2);
  Frames rest;
  while (auto f = io.run(take_frame(stream))) rest.push_back(*f);
  EXPECT_EQ(taken, 3) << "the read after [DONE] never happens";
  EXPECT_TRUE(released) << "the upstream is let go at [DONE]";
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.back(), kMessageStop);
  EXPECT_FALSE(io.run(take_frame(stream)).has_value()) << "an ended stream stays ended";
}

TEST(AnthropicSseStream, TakesOnlyFramesAlreadyConvertedWithoutReading) {
  testing::IoRunner io(1);
  int taken = 0;
  bool released = false;
  auto upstream = std::make_shared<CountingUpstream>(
      std::vector<BodyRead>{body_bytes(data(R"({"choices":[{"delta":{"content":"a"}}]})")),  // 3 frames
                            body_bytes(data(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})")),
                            body_bytes(data("[DONE]"))},
      &taken, &released);
  auto stream = create_anthropic_sse_stream(std::move(upstream));
  EXPECT_FALSE(stream->take_ready().has_value()) << "nothing is converted before the first pull";
  EXPECT_EQ(taken, 0);
  auto first = io.run(take_frame(stream));
  ASSERT_TRUE(first.has_value());
  Frames ready;
  while (auto f = stream->take_ready()) ready.push_back(*f);
  EXPECT_EQ(ready.size(), 2u) << "the rest of the first read's frames";
  EXPECT_EQ(taken, 1) << "taking never reads the upstream";
  Frames all{*first};
  all.insert(all.end(), ready.begin(), ready.end());
  while (auto f = io.run(take_frame(stream))) all.push_back(*f);
  EXPECT_EQ(all, convert({data(R"({"choices":[{"delta":{"content":"a"}}]})"),
                          data(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})"),
                          data("[DONE]")}))
      << "the same frames in the same order as pulling each";
}

TEST(AnthropicSseStream, AReadErrorBecomesAStreamErrorEventAndTheEnd) {
  testing::IoRunner io(1);
  int taken = 0;
  bool released = false;
  auto upstream = std::make_shared<CountingUpstream>(
      std::vector<BodyRead>{body_bytes(data(R"({"choices":[{"delta":{"content":"<think>abc\n"}}]})")),
                            BodyRead(std::unexpected(std::string(kReadError)))},
      &taken, &released);
  auto stream = create_anthropic_sse_stream(std::move(upstream));
  Frames out;
  while (auto f = io.run(take_frame(stream))) out.push_back(*f);
  EXPECT_TRUE(released);
  ASSERT_GE(out.size(), 2u);
  // The splitter's held line break comes out as reasoning before the error.
  EXPECT_EQ(out[out.size() - 2],
            sse_frame("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"\n"}})"));
  EXPECT_EQ(out.back(),
            sse_frame("error",
                  R"({"type":"error","error":{"type":"stream_error","message":"Stream error: error reading a body from connection: connection reset"}})"));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming
