// Whole upstream event scripts through the Responses-to-Anthropic state, against golden frames.
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/stream_test_support.h"
#include "testing/golden.h"

namespace vevodaz::proxy::providers::streaming_responses::test {
namespace {

constexpr const char* kScriptDir = "claude_responses/testdata/responses_stream/";

class TextScriptTest : public ::testing::TestWithParam<const char*> {};

// Text, refusals, deltas keyed in turn by item id and by output index, and an upstream error
// while a text block is open, text of one part around a function call: golden frames, and the
// rules of every stream.
TEST_P(TextScriptTest, GivesItsGoldenFrames) {
  const std::string name = GetParam();
  const std::vector<ScriptEvent> events = read_responses_script(kScriptDir + name + ".sse");
  ResponsesToAnthropicState state("web_search", std::nullopt, false);
  const Frames frames = run_responses_script(state, events);
  expect_frame_invariants(frames);
  EXPECT_GOLDEN_TEXT(join_frames(frames), kScriptDir + name + ".frames");
}

INSTANTIATE_TEST_SUITE_P(ResponsesStream, TextScriptTest,
                         ::testing::Values("text_and_refusal", "keyed_deltas", "error_open_block",
                                           "text_around_function_call"),
                         [](const auto& info) { return std::string(info.param); });

// The rules themselves catch what they promise to: a checker that passes everything checks nothing.
TEST(FrameInvariantsTest, CatchBrokenStreams) {
  const std::string start = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n";
  const auto block = [](const char* name, int index) {
    return std::string("event: ") + name + "\ndata: {\"type\":\"" + name + "\",\"index\":" + std::to_string(index) +
           "}\n\n";
  };
  const std::string error = anthropic_error_sse("boom", "upstream_error");
  const std::vector<Frames> broken = {
      {start, start},                                                              // two message starts
      {block("content_block_start", 0)},                                           // block before message_start
      {start, block("content_block_stop", 0)},                                     // stop before start
      {start, block("content_block_start", 0), block("content_block_stop", 0), block("content_block_stop", 0)},
      {start, block("content_block_start", 0), block("content_block_stop", 0), block("content_block_start", 0)},
      {start, block("content_block_start", 1), block("content_block_stop", 1), block("content_block_delta", 1)},
      {start, error, anthropic_ping_sse()},                                        // a frame after an error
      {"event: ping\ndata: {\"type\":\"message_stop\"}\n\n"},                      // name differs from type
  };
  for (const Frames& frames : broken) {
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      expect_frame_invariants(frames);
    }
    EXPECT_GT(failures.size(), 0) << join_frames(frames);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses::test
