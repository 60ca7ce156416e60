#include "engine/proxy/codex_native/kimi_history.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_responses_kimi_history {
namespace {

namespace json = boost::json;

// Items in short form: "u" user, "A"/"B" assistant text, "cN" call, "oN" output of call N.
json::value item(std::string_view code) {
  if (code == "u") return json::object{{"role", "user"}, {"content", "q"}};
  if (code == "r") return json::object{{"role", "assistant"}, {"type", "reasoning"}};
  if (code == "e") return json::object{{"role", "assistant"}, {"content", ""}};
  if (code == "E") {
    return json::object{{"role", "assistant"},
                        {"content", json::array{json::object{{"type", "output_text"}, {"text", ""}}}}};
  }
  if (code == "K") return json::object{{"role", "assistant"}, {"content", json::array{}}};
  if (code == "N") return json::object{{"role", "assistant"}, {"type", "message"}};
  if (code == "c_") return json::object{{"type", "custom_tool_call"}};
  if (code.size() == 2 && code[0] == 'c') {
    return json::object{{"type", "function_call"}, {"call_id", std::string("c") + code[1]}};
  }
  if (code.size() == 2 && code[0] == 'o') {
    return json::object{{"type", "function_call_output"}, {"call_id", std::string("c") + code[1]}};
  }
  return json::object{{"role", "assistant"}, {"content", std::string(code)}};
}

json::value body_of(std::initializer_list<std::string_view> codes) {
  json::array input;
  for (auto c : codes) input.push_back(item(c));
  return json::object{{"input", std::move(input)}};
}

TEST(RepairToolHistory, MovesAssistantMessagesOutOfOpenGroupsAndDropsEmptyOnes) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> in;
    std::initializer_list<std::string_view> out;
    bool changed;
  };
  const Case cases[] = {
      {"one group", {"u", "c1", "A", "o1", "B"}, {"u", "A", "c1", "o1", "B"}, true},
      {"two messages keep their order", {"c1", "A", "B", "o1"}, {"A", "B", "c1", "o1"}, true},
      {"a group open until every call answered", {"c1", "c2", "o1", "A", "o2"}, {"A", "c1", "c2", "o1", "o2"}, true},
      {"an unanswered call keeps its group open", {"c1", "u", "A"}, {"A", "c1", "u"}, true},
      {"empty messages dropped anywhere", {"e", "c1", "E", "o1"}, {"c1", "o1"}, true},
      {"empty array or no content kept", {"K", "N"}, {"K", "N"}, false},
      {"reasoning is no assistant message", {"c1", "r", "o1", "A"}, {"c1", "r", "o1", "A"}, false},
      {"a call without id opens nothing", {"c_", "A"}, {"c_", "A"}, false},
      {"already in order", {"u", "A", "c1", "o1", "B"}, {"u", "A", "c1", "o1", "B"}, false},
  };
  for (const Case& c : cases) {
    json::value body = body_of(c.in);
    EXPECT_EQ(repair_tool_history(body), c.changed) << c.name;
    EXPECT_EQ(formats::json::write_compact(body).value(), formats::json::write_compact(body_of(c.out)).value())
        << c.name;
  }
  json::value no_assistant = body_of({"u", "c1", "o1"});
  const json::value before = no_assistant;
  EXPECT_FALSE(repair_tool_history(no_assistant));
  EXPECT_EQ(no_assistant, before);
  json::value no_input = formats::json::parse(R"({"input":"text"})").value();
  EXPECT_FALSE(repair_tool_history(no_input));
}

TEST(RepairToolHistory, OnlyTheRejectingDomainsAndTheirHostsAreRepaired) {
  struct Case {
    const char* url;
    bool rejects;
  };
  const Case cases[] = {
      {"https://api.moonshot.cn/v1", true}, {"https://MOONSHOT.AI", true},      {"https://api.kimi.com/coding", true},
      {"https://api.deepseek.com", true},   {"https://notkimi.com/v1", false},  {"https://api.openai.com", false},
      {"not a url", false},                 {"file:///deepseek.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(upstream_rejects_messages_inside_tool_calls(c.url), c.rejects) << c.url;
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_responses_kimi_history
