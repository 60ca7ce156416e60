#include "engine/proxy/codex_native/late_arguments.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::responses_late_arguments {
namespace {

using Frames = std::vector<std::string>;
using testing::FrameForm;
using testing::StreamEnd;
using testing::StreamFixture;

constexpr std::size_t kSmallCap = 256;

class LateArgumentsFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(LateArgumentsFixtures, SameFramesHoweverTheBytesArrive) {
  const auto filter = testing::push_filter_convert([] { return LateArgumentsRepair(kSmallCap); });
  testing::expect_stream_fixture(filter, "codex_native/testdata/late_arguments", GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LateArgumentsFixtures,
    ::testing::Values(StreamFixture{"deltas", StreamEnd::Normally, FrameForm::Blocks},
                      StreamFixture{"completed_arguments", StreamEnd::Normally, FrameForm::Blocks},
                      StreamFixture{"keep_alive_release", StreamEnd::Normally, FrameForm::Blocks},
                      StreamFixture{"done_with_arguments_releases", StreamEnd::Normally, FrameForm::Blocks},
                      StreamFixture{"ends_after_held", StreamEnd::Normally, FrameForm::Blocks},
                      StreamFixture{"unchanged_blocks", StreamEnd::Normally, FrameForm::Blocks},
                      StreamFixture{"read_error", StreamEnd::WithReadError, FrameForm::Blocks},
                      StreamFixture{"over_cap_event", StreamEnd::Normally, FrameForm::Blocks}),
    testing::stream_fixture_name);

std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// Frames of `blocks` pushed one at a time, then the end.
Frames run(const std::vector<std::string>& blocks, LateArgumentsRepair repair = LateArgumentsRepair()) {
  Frames out;
  for (const auto& b : blocks) {
    for (auto& f : repair.feed(b)) out.push_back(std::move(f));
  }
  for (auto& f : repair.finish()) out.push_back(std::move(f));
  return out;
}

TEST(LateArguments, WhatIsHeldAndWhatPasses) {
  struct Case {
    const char* name;
    const char* done;      // the finished-call event
    bool held;             // released only after the next block, with the deltas of fc_A
  };
  const Case cases[] = {
      {"item done, empty", R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_A","arguments":""}})", true},
      {"item done, absent", R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_A"}})", true},
      {"item done, not text", R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_A","arguments":{}}})", true},
      {"item done, with arguments", R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_A","arguments":"{}"}})", false},
      {"item done, id not text", R"({"type":"response.output_item.done","item":{"type":"function_call","id":1,"arguments":""}})", false},
      {"item done, no id", R"({"type":"response.output_item.done","item":{"type":"function_call","arguments":""}})", false},
      {"item done, other item", R"({"type":"response.output_item.done","item":{"type":"message","id":"fc_A"}})", false},
      {"arguments done, empty", R"({"type":"response.function_call_arguments.done","item_id":"fc_A","arguments":""})", true},
      {"arguments done, item id not text", R"({"type":"response.function_call_arguments.done","item_id":null})", false},
      {"arguments done, filled", R"({"type":"response.function_call_arguments.done","item_id":"fc_A","arguments":"[]"})", false},
  };
  const std::string delta = event(R"({"type":"response.function_call_arguments.delta","item_id":"fc_A","delta":"{\"k\":1}"})");
  const std::string next = ": ping\n\n";
  for (const Case& c : cases) {
    LateArgumentsRepair repair;
    EXPECT_EQ(repair.feed(delta).size(), 1u) << c.name << ": a delta passes at once";
    const Frames at_done = repair.feed(event(c.done));
    EXPECT_EQ(at_done.empty(), c.held) << c.name;
    const Frames at_next = repair.feed(next);
    if (c.held) {
      ASSERT_EQ(at_next.size(), 2u) << c.name;
      auto value = formats::json::parse(at_next[0].substr(6)).value();
      const auto& target = value.at("type") == "response.output_item.done" ? value.at("item") : value;
      EXPECT_EQ(target.at("arguments"), "{\"k\":1}") << c.name;
      EXPECT_EQ(at_next[1], next) << c.name;
    } else {
      ASSERT_EQ(at_done.size(), 1u) << c.name;
      EXPECT_EQ(at_done[0], event(c.done)) << c.name << ": passed as received";
      EXPECT_EQ(at_next, Frames{next}) << c.name;
    }
  }
}

TEST(LateArguments, CompletedArgumentsTakesTheFirstMatchingNonEmptyText) {
  const auto completed = formats::json::parse(R"({"type":"response.completed","response":{"output":[
      {"id":"fc_B","arguments":"b"},{"id":"fc_A","arguments":"a1"},{"id":"fc_A","arguments":"a2"},
      {"id":"fc_E","arguments":""},{"id":"fc_N","arguments":3}]}})")
                             .value();
  EXPECT_EQ(completed_arguments(completed, "fc_A"), "a1");
  EXPECT_EQ(completed_arguments(completed, "fc_E"), std::nullopt);
  EXPECT_EQ(completed_arguments(completed, "fc_N"), std::nullopt);
  EXPECT_EQ(completed_arguments(completed, "fc_Z"), std::nullopt);
  EXPECT_EQ(completed_arguments(formats::json::parse(R"({"response":{"output":{}}})").value(), "fc_A"), std::nullopt);
}

// Held blocks and deltas past the bound go out unchanged and the rest passes unrepaired.
TEST(LateArguments, PastTheHeldBoundTheStreamPassesThroughWithAWarning) {
  testing::LogCapture logs;
  const std::string held = event(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_A","arguments":""}})");
  const std::string delta = event(R"({"type":"response.function_call_arguments.delta","item_id":"fc_A","delta":"{\"long\":\"xxxxxxxxxxxxxxxx\"}"})");
  const std::string held_again = event(R"({"type":"response.function_call_arguments.done","item_id":"fc_A","arguments":""})");
  const std::string completed = event(R"({"type":"response.completed","response":{"output":[{"id":"fc_A","arguments":"{}"}]}})");
  const Frames frames = run({held, delta, held_again, completed}, LateArgumentsRepair(kSmallCap, 120));
  EXPECT_EQ(frames, (Frames{delta, held, held_again, completed}));
  EXPECT_EQ(logs.count("proxy::providers::responses_late_arguments", spdlog::level::warn,
                       "[Codex] late argument repair holds more than 120 bytes; passing the rest of the stream through"),
            1);
}

class StoredUpstream : public BodyStream {
 public:
  explicit StoredUpstream(std::vector<BodyRead> reads) : reads_(reads.begin(), reads.end()) {}
  boost::asio::awaitable<BodyRead> next() override {
    if (reads_.empty()) co_return BodyRead(std::nullopt);
    BodyRead r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<BodyRead> reads_;
};

// The pulled body hands out the held blocks, then the upstream's failure as its own read error.
TEST(LateArgumentsStream, AReadErrorComesAfterTheHeldBlocks) {
  testing::IoRunner io(1);
  const std::string held = event(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_A","arguments":""}})");
  auto upstream = std::make_shared<StoredUpstream>(std::vector<BodyRead>{
      BodyRead(std::optional<std::string>(held)), BodyRead(std::unexpected(std::string("connection reset"))),
      BodyRead(std::optional<std::string>(": never read\n\n"))});
  auto body = create_late_arguments_repair_stream(upstream);
  const auto reads = io.run([](std::shared_ptr<BodyStream> body) -> boost::asio::awaitable<std::vector<BodyRead>> {
    std::vector<BodyRead> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await body->next());
    co_return out;
  }(body));
  ASSERT_TRUE(reads[0].has_value());
  EXPECT_EQ(reads[0].value(), std::optional<std::string>(held));
  ASSERT_FALSE(reads[1].has_value());
  EXPECT_EQ(reads[1].error(), "connection reset");
  ASSERT_TRUE(reads[2].has_value());
  EXPECT_EQ(reads[2].value(), std::nullopt) << "the body ends after the error";
}

}  // namespace
}  // namespace vevodaz::proxy::providers::responses_late_arguments
