/*
 * Checks the event rewrite in two ways: whole streams from fixture files run through
 * XaiNativeStreamRewrite, and a single block goes directly to rewrite_xai_native_sse_block with an
 * empty map.
 */
#include "engine/proxy/providers/transform_codex_responses_xai_sanitize.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/providers/transform_codex_responses_namespace.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize {
namespace {

using testing::FrameForm;
using testing::StreamEnd;
using testing::StreamFixture;

// Builds the map from a tools list through namespace_restore_map, so the tests follow the
// flattened names that function produces instead of repeating them by hand.
codex::NamespaceRestoreMap restore_map() {
  return transform_codex_responses_namespace::namespace_restore_map(formats::json::parse(
      R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})").value());
}

class XaiNativeStreamFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(XaiNativeStreamFixtures, SameFramesHoweverTheBytesArrive) {
  // The factory makes a new rewrite on each call, because one that has ended accepts no more
  // bytes. The cap of 256 bytes keeps an oversized event small enough for a fixture.
  const auto filter = testing::push_filter_convert([] { return XaiNativeStreamRewrite(restore_map(), 256); });
  testing::expect_stream_fixture(filter, "providers/testdata/xai_native_stream", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XaiNativeStreamFixtures,
                         ::testing::Values(StreamFixture{"restored_names", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"read_error", StreamEnd::WithReadError, FrameForm::Blocks},
                                           StreamFixture{"over_cap_event", StreamEnd::Normally, FrameForm::Blocks}),
                         testing::stream_fixture_name);

TEST(XaiNativeStream, WithoutARestoreMapEveryBlockLeavesAsReceived) {
  // The data contains "function_call" and so would pass the text test; the empty map alone is what
  // returns it untouched.
  const std::string block =
      R"(data: {"type":"response.output_item.done","item":{"type":"function_call","name":"mcp__search"}})";
  EXPECT_EQ(rewrite_xai_native_sse_block(block, {}), block + "\n\n");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize
