#include "engine/proxy/providers/codex_responses_arguments.h"

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::codex_responses_arguments {
namespace {

namespace json = boost::json;

json::value body_with(const json::value& item) {
  json::object body{{"model", "m"}, {"input", json::array{item}}};
  return body;
}

json::value call_with(std::string_view arguments) {
  return json::object{{"type", "function_call"}, {"name", "shell"}, {"arguments", arguments}, {"call_id", "c1"}};
}

// One replayed call's arguments: what they become (empty: left as sent) and whether the item counts.
TEST(DedupeDuplicateArgumentKeys, MergesRepeatsLastValueWinsAndLeavesTheRest) {
  const struct {
    std::string_view arguments;
    std::string_view expected;  // empty: unchanged
  } cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"z":0, "x":{"b":1,"b":[2]}})", R"({"x":{"b":[2]},"z":0})"},
      {R"({"list":[{"c":1,"c":2}],"a":true})", R"({"a":true,"list":[{"c":2}]})"},
      {R"( {"a":"x","\u0061":"y"} )", R"({"a":"y"})"},
      // No repeats: byte for byte, even when not canonical.
      {R"({"b": 1,  "a": 2})", ""},
      // Not JSON, trailing text, whitespace only.
      {R"({"a":1,"a":2)", ""},
      {R"({"a":1,"a":2} x)", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases) {
    json::value body = body_with(call_with(c.arguments));
    const std::size_t merged = dedupe_duplicate_argument_keys(body);
    const json::value& arguments = body.at("input").at(0).at("arguments");
    if (c.expected.empty()) {
      EXPECT_EQ(merged, 0u) << c.arguments;
      EXPECT_EQ(arguments.as_string(), c.arguments);
    } else {
      EXPECT_EQ(merged, 1u) << c.arguments;
      EXPECT_EQ(arguments.as_string(), c.expected);
    }
  }
}

TEST(DedupeDuplicateArgumentKeys, NestingPastTheReadersLimitIsLeftAlone) {
  std::string deep = R"({"a":1,"a":)" + std::string(127, '[') + std::string(127, ']') + "}";
  json::value body = body_with(call_with(deep));
  EXPECT_EQ(dedupe_duplicate_argument_keys(body), 0u);
  EXPECT_EQ(body.at("input").at(0).at("arguments").as_string(), deep);
}

// Only "function_call" items with string arguments are read; each rewritten item keeps its members
// in place and counts once; the warning names the position, the name ("unknown" when it has none)
// and the repeats.
TEST(DedupeDuplicateArgumentKeys, TouchesOnlyFunctionCallArgumentsAndCountsItems) {
  auto body = formats::json::parse(R"({"input":[
    {"type":"message","role":"user","content":"{\"a\":1,\"a\":2}"},
    {"type":"function_call_output","call_id":"c0","output":"{\"a\":1,\"a\":2}"},
    {"type":"custom_tool_call","call_id":"c1","input":"{\"a\":1,\"a\":2}","arguments":"{\"a\":1,\"a\":2}"},
    {"type":"function_call","arguments":{"a":1},"call_id":"c2"},
    {"type":"function_call","arguments":"{\"k\":1,\"k\":2,\"k\":3}","call_id":"c3","status":"completed"},
    {"type":"function_call","name":"shell","arguments":"{\"a\":1,\"a\":2}","call_id":"c4"}
  ]})").value();
  const json::value before = body;
  testing::LogCapture logs;
  EXPECT_EQ(dedupe_duplicate_argument_keys(body), 2u);

  const auto& input = body.at("input").as_array();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(input[i], before.at("input").at(i)) << i;
  EXPECT_EQ(formats::json::write_compact(input[4]).value(),
            R"({"type":"function_call","arguments":"{\"k\":3}","call_id":"c3","status":"completed"})");
  EXPECT_EQ(input[5].at("arguments").as_string(), R"({"a":2})");
  const std::string_view target = "proxy::providers::codex_responses_arguments";
  EXPECT_EQ(logs.count(target, spdlog::level::warn,
                       "[Codex] input[4] function_call 'unknown' repeated 2 JSON key(s) in its arguments; merged "
                       "them with last-value-wins before forwarding"),
            1);
  EXPECT_EQ(logs.count(target, spdlog::level::warn,
                       "[Codex] input[5] function_call 'shell' repeated 1 JSON key(s) in its arguments; merged "
                       "them with last-value-wins before forwarding"),
            1);
}

TEST(DedupeDuplicateArgumentKeys, BodiesWithoutAnInputListPassUnchanged) {
  for (std::string_view text : {R"({"input":"{\"a\":1,\"a\":2}"})", R"({"model":"m"})", R"({"input":[]})", "[]"}) {
    json::value body = formats::json::parse(text).value();
    const json::value before = body;
    EXPECT_EQ(dedupe_duplicate_argument_keys(body), 0u) << text;
    EXPECT_EQ(body, before) << text;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_responses_arguments
