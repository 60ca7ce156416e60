// Hosted web searches and cited text through the stream driver, as golden fixtures: the same
// frames whether the upstream bytes come whole, split at any byte or one byte at a time. Every
// fixture's client declared the web-search tool; over every fixture no text and no url citation
// reaches the client twice, and no result block comes before its search.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/claude_responses/stream_driver.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace web_search_fixtures_test {
namespace {

namespace json = boost::json;
using testing::StreamFixture;

constexpr const char* kFixtures = "claude_responses/testdata/responses_stream";

const testing::StreamConvert kDeclared =
    testing::push_parser_convert([] { return ResponsesToAnthropicConverter("web_search", std::nullopt); });
const testing::StreamConvert kOneUse =
    testing::push_parser_convert([] { return ResponsesToAnthropicConverter("web_search", 1); });

// The text of every text block, in the order the blocks started; the link destinations in them.
void expect_nothing_twice(const testing::StreamFrames& frames) {
  std::map<std::uint64_t, std::string> text_by_block;
  std::vector<std::uint64_t> order;
  std::set<std::string> search_ids;
  for (const std::string& frame : frames) {
    const std::optional<json::value> event = anthropic_event_value(frame);
    ASSERT_TRUE(event.has_value()) << frame;
    const json::string* type = string_member(*event, "type");
    const std::optional<std::uint64_t> index = index_member(*event, "index");
    if (type == nullptr || !index) continue;
    if (*type == "content_block_start") {
      const json::value& block = *value_member(*event, "content_block");
      const std::string_view block_type = *string_member(block, "type");
      if (block_type == "text") {
        text_by_block[*index];
        order.push_back(*index);
      } else if (block_type == "server_tool_use") {
        search_ids.emplace(*string_member(block, "id"));
      } else if (block_type == "web_search_tool_result") {
        EXPECT_TRUE(search_ids.contains(std::string(*string_member(block, "tool_use_id"))))
            << "a result block before its search: " << frame;
      }
    } else if (*type == "content_block_delta") {
      const json::value& delta = *value_member(*event, "delta");
      if (const json::string* text = string_member(delta, "text"); text != nullptr && text_by_block.contains(*index)) {
        text_by_block[*index] += std::string_view(*text);
      }
    }
  }
  std::set<std::string> texts;
  std::map<std::string, int> links;
  for (const std::uint64_t index : order) {
    const std::string& text = text_by_block[index];
    EXPECT_TRUE(texts.insert(text).second) << "a text sent twice: " << text;
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
      const std::size_t end = text.find(')', at);
      ++links[text.substr(at + 2, end - at - 2)];
    }
  }
  for (const auto& [url, count] : links) EXPECT_EQ(count, 1) << "a citation sent twice: " << url;
}

struct Fixture {
  StreamFixture fixture;
  const testing::StreamConvert* convert;
};

class ResponsesWebSearchFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(ResponsesWebSearchFixtures, SameFramesHoweverTheBytesArriveAndNothingTwice) {
  const testing::StreamFrames frames = testing::expect_stream_fixture(*GetParam().convert, kFixtures, GetParam().fixture);
  expect_nothing_twice(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ResponsesWebSearchFixtures,
    ::testing::Values(Fixture{{"ws_held_text_links"}, &kDeclared},
                      Fixture{{"ws_text_released_at_second_search"}, &kDeclared},
                      Fixture{{"ws_max_uses_end"}, &kOneUse}, Fixture{{"ws_max_uses_open_tool"}, &kOneUse},
                      Fixture{{"ws_failed_search"}, &kDeclared},
                      Fixture{{"ws_keyed_snapshot_late_citation"}, &kDeclared},
                      Fixture{{"ws_never_finished"}, &kDeclared}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.fixture.name); });

}  // namespace
}  // namespace web_search_fixtures_test
}  // namespace vevodaz::proxy::providers::streaming_responses
