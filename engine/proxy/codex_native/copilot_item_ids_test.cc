#include "engine/proxy/codex_native/copilot_item_ids.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::copilot_responses {
namespace {

using testing::FrameForm;
using testing::StreamEnd;
using testing::StreamFixture;

constexpr std::size_t kSmallCap = 256;

class CopilotItemIdFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(CopilotItemIdFixtures, SameFramesHoweverTheBytesArrive) {
  const auto filter = testing::push_filter_convert([] { return StableItemIdFilter(kSmallCap); });
  testing::expect_stream_fixture(filter, "codex_native/testdata/copilot_item_ids", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CopilotItemIdFixtures,
                         ::testing::Values(StreamFixture{"ids", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"no_blank_line", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"read_error", StreamEnd::WithReadError, FrameForm::Blocks},
                                           StreamFixture{"over_cap_event", StreamEnd::Normally, FrameForm::Blocks}),
                         testing::stream_fixture_name);

std::string rewritten(ItemIds& ids, std::string_view block) {
  auto bytes = ItemIds::rewrite_block(ids, block);
  EXPECT_TRUE(bytes.has_value()) << block;
  return bytes.value_or("");
}

// Each case: index 0 is first known as "A" (an added event), then the probe block is rewritten.
TEST(CopilotItemIds, WhatIsRewrittenOnceAnIndexIsKnown) {
  struct Case {
    const char* name;
    const char* probe;
    const char* expected;  // nullptr: passes through as received
  };
  const Case cases[] = {
      {"delta with another item id", R"(data: {"type":"response.output_text.delta","output_index":0,"item_id":"B"})",
       "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"item_id\":\"A\"}\n\n"},
      {"empty item id is replaced", R"(data: {"type":"x","output_index":0,"item_id":""})",
       "data: {\"type\":\"x\",\"output_index\":0,\"item_id\":\"A\"}\n\n"},
      {"item id that is a number", R"(data: {"type":"x","output_index":0,"item_id":5})", nullptr},
      {"negative index", R"(data: {"type":"x","output_index":-1,"item_id":"B"})", nullptr},
      {"fractional index", R"(data: {"type":"x","output_index":1.5,"item_id":"B"})", nullptr},
      {"index as text", R"(data: {"type":"x","output_index":"0","item_id":"B"})", nullptr},
      {"no index", R"(data: {"type":"x","item_id":"B"})", nullptr},
      {"unknown index", R"(data: {"type":"x","output_index":3,"item_id":"B"})", nullptr},
      {"same id", R"(data: {"type":"x","output_index":0,"item_id":"A"})", nullptr},
      {"type from the event line",
       "event: response.output_item.done\ndata: {\"output_index\":0,\"item\":{\"id\":\"C\"}}",
       "event: response.output_item.done\ndata: {\"output_index\":0,\"item\":{\"id\":\"A\"}}\n\n"},
      {"empty item id of a done item", R"(data: {"type":"response.output_item.done","output_index":0,"item":{"id":""}})",
       nullptr},
      {"data split over lines, other lines kept in place",
       "event: response.output_text.done\r\nid: 4\r\ndata: {\"type\":\"x\",\r\n: note\r\ndata: \"output_index\":0,\"item_id\":\"Z\"}\r\ndata",
       "event: response.output_text.done\nid: 4\ndata: {\"type\":\"x\",\"output_index\":0,\"item_id\":\"A\"}\n: note\ndata\n\n"},
      {"done", "data: [DONE]", nullptr},
      {"comment only", ": ping", nullptr},
      {"data not an object", "data: [1,2]", nullptr},
      {"spacing of an unchanged event", "data: { \"type\" : \"x\" , \"output_index\" : 0 , \"item_id\" : \"A\" }", nullptr},
      {"response output by position",
       R"(data: {"type":"response.completed","response":{"output":[{"id":"X"},{"id":"Y"},{"type":"message"}]}})",
       "data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"id\":\"A\"},{\"id\":\"Y\"},{\"type\":\"message\"}]}}\n\n"},
  };
  for (const Case& c : cases) {
    ItemIds ids;
    const std::string added = R"(data: {"type":"response.output_item.added","output_index":0,"item":{"id":"A"}})";
    EXPECT_EQ(rewritten(ids, added), added + "\n\n") << c.name;
    const std::string expected = c.expected ? c.expected : std::string(c.probe) + "\n\n";
    EXPECT_EQ(rewritten(ids, c.probe), expected) << c.name;
  }
}

TEST(CopilotItemIds, FirstIdWinsAndACreatedEventForgetsThem) {
  ItemIds ids;
  const std::string output = R"(data: {"type":"response.completed","response":{"output":[{"id":"X"},{"id":"Y"}]}})";
  EXPECT_EQ(rewritten(ids, output), output + "\n\n") << "ids seen first are recorded";
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(rewritten(ids, R"(data: {"type":"x","output_index":1,"item_id":"Q"})"),
            "data: {\"type\":\"x\",\"output_index\":1,\"item_id\":\"Y\"}\n\n");
  EXPECT_EQ(rewritten(ids, "event: response.created\ndata: {}"), "event: response.created\ndata: {}\n\n");
  EXPECT_EQ(ids.size(), 0u) << "the event line names the created event";
  const std::string fresh = R"(data: {"type":"x","output_index":1,"item_id":"Q"})";
  EXPECT_EQ(rewritten(ids, fresh), fresh + "\n\n");
}

TEST(CopilotItemIds, DataThatIsNotJsonPassesWithAWarning) {
  testing::LogCapture logs;
  ItemIds ids;
  EXPECT_EQ(rewritten(ids, "data: {\"type\":"), "data: {\"type\":\n\n");
  EXPECT_EQ(logs.count("proxy::providers::copilot_responses", spdlog::level::warn,
                       "[Copilot/Responses] Invalid SSE JSON: EOF while parsing a value at line 1 column 8"),
            1);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::copilot_responses
