/*
 * Checks the web-search bridge by feeding it small JSON texts and comparing what comes back,
 * mostly as compact JSON. Because whole texts are compared, key order, nulls and kept empty
 * strings are tested along with the values. Two tests walk tables of requests or failed calls; the
 * other two build results and merge metadata on fixed input. The tests share only the two helpers
 * below and can run in any order.
 */
#include "engine/proxy/claude_responses/web_search_bridge.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::web_search_bridge {
namespace {

namespace json = boost::json;

// Bad JSON in a test row records a failure and yields null, so the test goes on instead of
// dereferencing an empty result.
json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// value() throws if writing fails, which fails the test at that point.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// The two readers need not agree on a tool: in the second row the name "a" comes from the first
// tool, while the limit 3 comes from the second, as the smaller of 5 and 3.
TEST(WebSearchBridge, ReadsTheDeclaredToolNameAndLimit) {
  struct Case {
    const char* request;
    std::optional<std::string> name;
    std::optional<std::uint64_t> max_uses;
  };
  const Case cases[] = {
      {R"({"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":5}]})", "web_search", 5},
      {R"({"tools":[{"type":"web_search","name":"a","max_uses":5},{"type":"web_search_x","name":"b","max_uses":3}]})", "a", 3},
      // A named tool choice narrows both readers to the tool it names.
      {R"({"tool_choice":{"type":"tool","name":"a"},"tools":[{"type":"web_search","name":"b","max_uses":3},)"
       R"({"type":"web_search","name":"a","max_uses":5}]})",
       "a", 5},
      // A tool choice naming a function tool is ignored.
      {R"({"tool_choice":{"type":"tool","name":"f"},"tools":[{"name":"f"},{"type":"web_search","name":"w","max_uses":2}]})", "w", 2},
      // Zero, negative, fractional and missing limits do not count.
      {R"({"tools":[{"type":"web_search","name":"w","max_uses":0},{"type":"web_search","max_uses":-1},)"
       R"({"type":"web_search","max_uses":2.0},{"type":"web_search"}]})",
       "w", std::nullopt},
      // Only the first web-search tool's name is read; an unnamed first tool gives none.
      {R"({"tools":[{"type":"web_search","max_uses":4},{"type":"web_search","name":"later"}]})", std::nullopt, 4},
      {R"({"tools":[{"type":"web_search","name":""}]})", std::nullopt, std::nullopt},
      {R"({"tools":[{"type":"web_searcher","name":"x","max_uses":1},{"type":"function","name":"f"}]})", std::nullopt, std::nullopt},
      {R"({"tools":{"type":"web_search","name":"x","max_uses":1}})", std::nullopt, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows run through the same two assertions, so the request text is what tells which row
    // failed.
    SCOPED_TRACE(c.request);
    const json::value request = parse(c.request);
    EXPECT_EQ(anthropic_web_search_tool_name(request), c.name);
    EXPECT_EQ(anthropic_web_search_max_uses(request), c.max_uses);
  }
}

TEST(WebSearchBridge, BuildsTheSearchInputAndResults) {
  // The action lists "queries" before "query", yet the expected text has them the other way round,
  // which pins the fixed key order. The null survives, while "type" and "sources" are left out.
  EXPECT_EQ(compact(web_search_action_input(parse(
                R"({"action":{"type":"search","sources":[],"queries":null,"query":"rust"}})"))),
            R"({"query":"rust","queries":null})");
  EXPECT_EQ(compact(web_search_action_input(parse(R"({"action":{"pattern":"p","url":"u"}})"))),
            R"({"url":"u","pattern":"p"})");
  // An action that is a string rather than an object gives an empty input.
  EXPECT_EQ(compact(web_search_action_input(parse(R"({"action":"search"})"))), "{}");

  EXPECT_EQ(compact(web_search_results_from_action(parse(
                R"({"action":{"sources":[{"url":"https://a","title":"A","page_age":""},{"url":"https://b","title":""},)"
                R"({"url":"https://a","title":"again"},{"url":""},{"title":"no url"},7]}})"))),
            R"([{"type":"web_search_result","url":"https://a","title":"A","encrypted_content":"","page_age":""},)"
            R"({"type":"web_search_result","url":"https://b","title":"https://b","encrypted_content":"","page_age":null}])");
  EXPECT_EQ(compact(web_search_results_from_action(parse(R"({"action":{"sources":{}}})"))), "[]");

  // Citations of a message, once per url; a bare output_text part; other items give nothing.
  const json::value message = parse(
      R"({"type":"message","content":[{"type":"output_text","annotations":[{"type":"url_citation","url":"https://a","title":"A"},)"
      R"({"type":"url_citation","url":"https://a","title":"A2"},{"type":"file_citation","url":"https://f"}]},)"
      R"({"type":"refusal","annotations":[{"type":"url_citation","url":"https://b"}]}]})");
  // The file citation is skipped although it has a url, while the citation on the refusal part
  // counts.
  EXPECT_EQ(compact(web_search_results_from_output_item(message)),
            R"([{"type":"web_search_result","url":"https://a","title":"A","encrypted_content":"","page_age":null},)"
            R"({"type":"web_search_result","url":"https://b","title":"https://b","encrypted_content":"","page_age":null}])");
  EXPECT_EQ(web_search_results_from_output_item(
                parse(R"({"type":"output_text","annotations":[{"type":"url_citation","url":"https://c"}]})"))
                .size(),
            1u);
  // The item's type decides, not the presence of a content array.
  EXPECT_TRUE(web_search_results_from_output_item(parse(R"({"type":"web_search_call","content":[]})")).empty());

  json::array repeated;
  collect_web_search_results_from_content(message.at("content"), repeated);
  EXPECT_EQ(repeated.size(), 3u);
}

TEST(WebSearchBridge, MergesMetadataIntoTheFirstTargetOfEachUrl) {
  json::array targets = parse(
      R"([{"url":"https://a","title":"https://a","page_age":null},{"url":"https://a","title":"https://a"},)"
      R"({"url":"https://b","title":"Kept","page_age":"2 days"},{"url":"https://c"}])").get_array();
  const json::array sources = parse(
      R"([{"url":"https://a","title":"Title A","page_age":"1 day"},{"url":"https://b","title":"New","page_age":"3 days"},)"
      R"({"url":"https://c","title":"https://c","page_age":""},{"url":"https://z","title":"Z"}])").get_array();
  merge_web_search_result_metadata(targets, sources);
  EXPECT_EQ(compact(targets),
            R"([{"url":"https://a","title":"Title A","page_age":"1 day"},{"url":"https://a","title":"https://a"},)"
            R"({"url":"https://b","title":"Kept","page_age":"2 days"},{"url":"https://c"}])");
}

// Covers the choice between success and failure first, then the mapping from error text to code,
// including upper-case text, an error given as a plain string and a message that fits two codes.
TEST(WebSearchBridge, ErrorCodesOfFailedCalls) {
  struct Case {
    const char* call;
    const char* code;  // null: the call succeeded
  };
  const Case cases[] = {
      {R"({"status":"completed"})", nullptr},
      {R"({"status":"completed","error":null})", nullptr},
      {R"({})", nullptr},
      {R"({"status":7})", nullptr},
      {R"({"status":"failed"})", "unavailable"},
      {R"({"status":"completed","error":{}})", "unavailable"},
      {R"({"status":"failed","error":{"message":"Rate limit reached"}})", "too_many_requests"},
      {R"({"status":"failed","error":{"message":"invalid request: query too long"}})", "query_too_long"},
      {R"({"error":{"code":"max_uses"}})", "max_uses_exceeded"},
      {R"({"error":{"type":"TOO_MANY_REQUESTS"}})", "too_many_requests"},
      {R"({"error":"Request_Too_Large"})", "request_too_large"},
      {R"({"status":"incomplete","error":{"code":"invalid_input"}})", "invalid_tool_input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const auto error = web_search_tool_result_error(parse(c.call));
    if (c.code == nullptr) {
      EXPECT_FALSE(error.has_value());
      // A successful call has no error content, so the checks below must not run for it.
      continue;
    }
    // ASSERT leaves the test here when there is no error, which keeps the dereference below from
    // touching an empty optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(compact(*error), std::string(R"({"type":"web_search_tool_result_error","error_code":")") + c.code + "\"}");
  }
  EXPECT_EQ(compact(web_search_max_uses_exceeded_error()),
            R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::web_search_bridge
