#include "engine/proxy/claude_responses/list_rules.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::responses_list_rules {
namespace {

namespace json = boost::json;

json::array parse_array(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value() && v->is_array()) << text;
  return v && v->is_array() ? v->get_array() : json::array();
}

std::string compact(const json::array& v) { return formats::json::write_compact(json::value(v)).value(); }

TEST(ResponsesListRules, ToolResultImagesBecomeInputImages) {
  json::array out = parse_array(R"([{"type":"input_text","text":"t"}])");
  append_responses_image_inputs(
      parse_array(R"([{"type":"image_url","image_url":{"url":" https://a/1.png","detail":null}},)"
                  R"({"type":"image_url","image_url":{"url":"  \t"}},{"type":"image_url","image_url":{"url":7}},)"
                  R"({"type":"image_url","image_url":"https://a/flat.png"},)"
                  R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}},)"
                  R"({"type":"image_url","image_url":{"url":"https://a/2.png"}}])"),
      out);
  EXPECT_EQ(compact(out),
            R"([{"type":"input_text","text":"t"},{"type":"input_image","image_url":" https://a/1.png","detail":null},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"high"},)"
            R"({"type":"input_image","image_url":"https://a/2.png"}])");
}

TEST(ResponsesListRules, ToolsAndResultLists) {
  json::array tools = parse_array(R"([{"type":"function","name":"f"},{"type":"web_search"},{"type":"web_search_preview"},{}])");
  keep_only_hosted_web_search_tools(tools);
  EXPECT_EQ(compact(tools), R"([{"type":"web_search"}])");

  json::array results = parse_array(R"([{"url":"A","title":"1"},{"url":"B"},{"url":"A","title":"2"},{"title":"x"},{"url":"C"}])");
  dedupe_web_search_results_by_url(results);
  EXPECT_EQ(compact(results), R"([{"url":"A","title":"1"},{"url":"B"},{"url":"C"}])");

  const UrlSet seen{"A"};
  json::array outside = parse_array(R"([{"url":"A"},{"url":"B"},{"url":5},{"url":"a"}])");
  drop_web_search_results_in(outside, seen);
  EXPECT_EQ(compact(outside), R"([{"url":"B"},{"url":"a"}])");
  json::array all = parse_array(R"([{"url":"A"},{"url":"B"}])");
  drop_web_search_results_in(all, UrlSet{});
  EXPECT_EQ(all.size(), 2u);

  UrlSet urls{"Z"};
  collect_web_search_result_urls(parse_array(R"([{"url":"A"},{"url":5},"B",{"url":"A"}])"), urls);
  EXPECT_EQ(urls, (UrlSet{"A", "Z"}));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::responses_list_rules
