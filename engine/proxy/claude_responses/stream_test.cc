/*
 * Checks three free helpers of the Responses stream on small inputs, without building a stream
 * state: merging web search results, recognising a response that hit its output limit before any
 * work was done, and stopping open web search blocks. The first and the last change a container
 * passed in by the caller, so their tests check that container after the call as well as any
 * frames returned.
 */
#include "engine/proxy/claude_responses/stream.h"

#include <map>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

TEST(StreamingResponsesHelpers, AppendUniqueWebSearchResults) {
  json::array results = parse(R"([{"url":"https://a","title":"https://a","page_age":null}])").as_array();
  // Results are matched by url. The existing entry, whose title is just its url, takes the title
  // and page_age of the later one; for the new url the first title, B, stays. Entries without a
  // string url are dropped.
  append_unique_web_search_results(
      results, parse(R"([{"url":"https://a","title":"A","page_age":"1d"},{"url":"https://b","title":"B"},
                         {"url":"https://b","title":"B2"},{"title":"no url"},{"url":7}])")
                   .as_array());
  EXPECT_EQ(*formats::json::write_compact(json::value(results)),
            R"([{"url":"https://a","title":"A","page_age":"1d"},{"url":"https://b","title":"B"}])");
}

TEST(StreamingResponsesHelpers, UnprocessedMaxOutputRejection) {
  struct Case {
    std::string_view response;
    std::optional<std::string_view> status;
    bool rejected;
  };
  // Zero usage counts as unprocessed, while a single input token is enough to make it false.
  // Absent details and usage do not speak against a rejection, so {} is one, but the status must
  // be "incomplete".
  const Case cases[] = {
      {R"({"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":0,"output_tokens":0}})",
       "incomplete", true},
      {R"({"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":1,"output_tokens":0}})",
       "incomplete", false},
      {R"({"incomplete_details":{"reason":"max_tokens"},"usage":{"output_tokens":3}})", "incomplete", false},
      {R"({"incomplete_details":{"reason":"content_filter"}})", "incomplete", false},
      {R"({"usage":{"input_tokens":0,"output_tokens":0}})", "completed", false},
      {R"({})", "incomplete", true},
      {R"({})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unprocessed_max_output_rejection(parse(c.response), c.status), c.rejected) << c.response;
  }
}

TEST(StreamingResponsesHelpers, TakeOpenWebSearchBlockStops) {
  // Of the open blocks 2, 5 and 7, the map names 2 and 7: these get stop frames in ascending order
  // and leave the set. Block 9 is not open, so it gets none.
  std::set<std::uint32_t> open = {7, 2, 5};
  const std::map<std::uint32_t, json::value> web_search_blocks = {{2, json::value()}, {7, json::value()}, {9, json::value()}};
  const auto frames = take_open_web_search_block_stop_events(open, web_search_blocks);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n");
  EXPECT_EQ(frames[1], "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":7}\n\n");
  EXPECT_EQ(open, (std::set<std::uint32_t>{5}));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_responses
