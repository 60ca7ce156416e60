// Golden fixtures for stream converters: an upstream event stream in "<name>.sse", the frames the
// converter makes of it in "<name>.frames", checked however the upstream bytes arrive.
//
//   const auto convert = testing::push_parser_convert([] { return streaming::ChatToAnthropicConverter(); });
//   testing::expect_stream_fixture(convert, "claude_chat/testdata/chat_stream", {"tool_calls", StreamEnd::Normally});
//
// A push parser offers feed(bytes), finish(), fail(cause) and ended(), each call returning the
// frames it completes (engine/proxy/providers/stream_pull.h). The fixture converts the input
// whole, split in two at every byte, and one byte at a time, and expects the same frames each
// time, each frame exactly one "event: ...\n\n" block (a filter's fixture: any one block closed by
// its blank line, since a filter relays blocks as received). VEVODAZ_UPDATE_GOLDEN=1 rewrites the
// golden of the whole conversion (golden.h).
//
//   const auto filter = testing::push_filter_convert([] { return responses_late_arguments::LateArgumentsRepair(); });
//   testing::expect_stream_fixture(filter, "codex_native/testdata/late_arguments", {"deltas", StreamEnd::Normally, FrameForm::Blocks});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::testing {

// How the upstream of a fixture ends.
enum class StreamEnd { Normally, WithReadError };

// The cause a fixture's failing upstream reports.
inline constexpr std::string_view kFixtureReadError = "error reading a body from connection: connection reset";

using StreamFrames = std::vector<std::string>;

// The frames a fresh converter makes of `chunks` fed in order, then the end.
using StreamConvert = std::function<StreamFrames(const std::vector<std::string_view>& chunks, StreamEnd end)>;

// What each output frame must be: an event frame ("event: ...\n\n") of a converter, or any one
// server-sent-event block closed by a blank line, as a filter relays them.
enum class FrameForm { EventFrames, Blocks };

struct StreamFixture {
  const char* name;
  StreamEnd end = StreamEnd::Normally;
  FrameForm form = FrameForm::EventFrames;
};

// How a filter's passed-on read error appears among a fixture's frames (always the last one).
inline std::string error_frame(std::string_view message) {
  return "(read error) " + std::string(message) + "\n\n";
}

// Runs one fixture of `dir` (relative to the test's source folder) through `convert`; returns the
// frames of the whole conversion for further checks of the caller's own.
StreamFrames expect_stream_fixture(const StreamConvert& convert, const std::string& dir, const StreamFixture& fixture);

// A `StreamConvert` over push parsers made by `make`; the parser must have ended at the end.
template <class Make>
StreamConvert push_parser_convert(Make make) {
  return [make](const std::vector<std::string_view>& chunks, StreamEnd end) {
    auto parser = make();
    StreamFrames out;
    for (std::string_view c : chunks) {
      for (auto& f : parser.feed(c)) out.push_back(std::move(f));
    }
    for (auto& f : end == StreamEnd::Normally ? parser.finish() : parser.fail(kFixtureReadError)) {
      out.push_back(std::move(f));
    }
    EXPECT_TRUE(parser.ended());
    return out;
  };
}

// A `StreamConvert` over push filters made by `make`: like `push_parser_convert`, and the error the
// filter passes on once ended (its `take_error()`), if any, as a last `error_frame`.
template <class Make>
StreamConvert push_filter_convert(Make make) {
  return [make](const std::vector<std::string_view>& chunks, StreamEnd end) {
    auto filter = make();
    StreamFrames out;
    for (std::string_view c : chunks) {
      for (auto& f : filter.feed(c)) out.push_back(std::move(f));
    }
    for (auto& f : end == StreamEnd::Normally ? filter.finish() : filter.fail(kFixtureReadError)) {
      out.push_back(std::move(f));
    }
    EXPECT_TRUE(filter.ended());
    if (auto error = filter.take_error()) out.push_back(error_frame(*error));
    return out;
  };
}

// Gtest's name of a fixture parameter.
inline std::string stream_fixture_name(const ::testing::TestParamInfo<StreamFixture>& info) { return info.param.name; }

}  // namespace vevodaz::testing
