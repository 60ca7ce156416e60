/*
 * Runs the injector on whole request bodies and compares both the resulting JSON and the exact log
 * lines, which name the places that were marked. Most tests start from one full request that has
 * room for all four marks, then add client marks or turn a switch off. The smaller and odd shapes
 * are in a table of their own. Each test that reads the log creates its capture before calling the
 * injector.
 */
#include "engine/proxy/rectifiers/cache_injector.h"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/database/dao/feature_configs.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::cache_injector {
namespace {

namespace json = boost::json;

// The injector reads only the two switches that are on here; the thinking optimizer is off and
// plays no part.
constexpr database::OptimizerConfig kOn{.enabled = true, .thinking_optimizer = false, .cache_injection = true};

// Keeps the lines of the injector's own logger in order, so that records from other code cannot
// disturb an exact comparison. The level is dropped, so a test that cares about it must ask the
// capture itself.
std::vector<std::string> lines_of(const testing::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target == "proxy::cache_injector") lines.push_back(r.message);
  }
  return lines;
}

// Tools, a string system prompt and eight alternating turns with array contents.
json::value full_request() {
  json::array messages;
  // Even turns are the user's, which makes 6 the latest user turn and 4 the one before it. Eight
  // turns are also more than the three up to which no prior user turn is marked.
  for (int i = 0; i < 8; ++i) {
    messages.push_back(json::object{
        {"role", i % 2 == 0 ? "user" : "assistant"},
        {"content", json::array{json::object{{"type", "text"}, {"text", "t" + std::to_string(i)}}}}});
  }
  return json::object{{"tools", json::array{json::object{{"name", "a"}}, json::object{{"name", "b"}}}},
                      {"system", "be brief"},
                      {"messages", std::move(messages)}};
}

// A value that is not an object throws here instead of passing for unmarked.
bool marked(const json::value& v) { return v.as_object().contains("cache_control"); }
// The first block is enough, as full_request gives each message exactly one.
const json::value& block(const json::value& body, std::size_t message) {
  return body.at("messages").at(message).at("content").at(0);
}

// With no marks beforehand the budget of four is used up exactly: tools, system, message 7 and
// message 4. The system prompt must also have turned from a string into a text block, since a
// string cannot carry a mark.
TEST(CacheInjector, FillsTheFourPlacesInOrder) {
  testing::LogCapture logs;
  json::value body = full_request();
  inject(body, kOn);
  EXPECT_EQ(json::serialize(body.at("tools")),
            R"([{"name":"a"},{"name":"b","cache_control":{"type":"ephemeral"}}])");
  EXPECT_EQ(json::serialize(body.at("system")),
            R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])");
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(marked(block(body, i)), i == 7 || i == 4);  // the latest, and the user turn before the last user turn
  }
  EXPECT_EQ(lines_of(logs), std::vector<std::string>{"[OPT] cache: 4bp(tools+system+msgs-latest+msgs-prior-user,5m,pre=0)"});
}

TEST(CacheInjector, CountsTheClientsBreakpoints) {
  testing::LogCapture logs;
  json::value body = full_request();
  // The type "x" shows that a client's mark counts by its presence and keeps its value. One mark
  // leaves a budget of three, which goes to the tools, the system prompt and message 7, so message
  // 4 gets none.
  body.at("messages").at(1).at("content").at(0).as_object()["cache_control"] = json::object{{"type", "x"}};
  inject(body, kOn);
  EXPECT_TRUE(marked(body.at("tools").at(1)));
  EXPECT_TRUE(marked(body.at("system").at(0)));
  EXPECT_TRUE(marked(block(body, 7)));
  EXPECT_FALSE(marked(block(body, 4)));
  EXPECT_EQ(json::serialize(block(body, 1).at("cache_control")), R"({"type":"x"})");
  EXPECT_EQ(lines_of(logs), std::vector<std::string>{"[OPT] cache: 3bp(tools+system+msgs-latest,5m,pre=1)"});
}

TEST(CacheInjector, FourOrMoreExistingLeaveTheBodyAlone) {
  for (int existing : {4, 5}) {
    SCOPED_TRACE(existing);
    testing::LogCapture logs;
    json::value body = full_request();
    for (int i = 0; i < existing; ++i) {
      // The marks sit on the first messages only, leaving the last tool and the system prompt
      // free, so that a missing early return would show up as a changed body.
      body.at("messages").at(i).at("content").at(0).as_object()["cache_control"] = json::object{{"type", "ephemeral"}};
    }
    // Taken after the client marks are added. Comparing the whole text would also reveal a system
    // string turned into a block without being marked.
    const std::string before = json::serialize(body);
    inject(body, kOn);
    EXPECT_EQ(json::serialize(body), before);
    std::vector<std::string> expected;
    if (existing == 5) {
      expected.push_back("[OPT] cache: existing breakpoint count 5 exceeds the supported total of 4; preserving caller input");
      // Checks the level separately, because lines_of compares messages only. With five marks the
      // warning comes first and the no-op line still follows it.
      EXPECT_EQ(logs.count("proxy::cache_injector", spdlog::level::warn, expected.back()), 1);
    }
    expected.push_back("[OPT] cache: no-op(existing=" + std::to_string(existing) + ")");
    EXPECT_EQ(lines_of(logs), expected);
  }
}

// The row with string contents has four messages, so the prior user turn is looked for as well: it
// finds message 0, whose string content cannot be marked, and the log counts 0. In the row with a
// marked tool, one existing mark leaves a budget of three, of which the system prompt takes one
// and the rest goes unused for lack of messages.
TEST(CacheInjector, SmallerShapes) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
    const char* log;
  };
  const Case cases[] = {
      {"the text before a trailing thinking block",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"thinking","thinking":"t"}]}]})",
       "[OPT] cache: 1bp(msgs-latest,5m,pre=0)"},
      {"string contents, no tools, no system",
       R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"},{"role":"assistant","content":"d"}]})",
       R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"},{"role":"assistant","content":"d"}]})",
       "[OPT] cache: 0bp(,5m,pre=0)"},
      {"three messages: no prior user turn",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"text","text":"b"}]},{"role":"user","content":[{"type":"text","text":"c"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"text","text":"b"}]},{"role":"user","content":[{"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]}]})",
       "[OPT] cache: 1bp(msgs-latest,5m,pre=0)"},
      {"a marked last tool counts and takes no budget; an empty system string becomes a block",
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"}}],"system":""})",
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral"}}],"system":[{"type":"text","text":"","cache_control":{"type":"ephemeral"}}]})",
       "[OPT] cache: 1bp(system,5m,pre=1)"},
      {"odd shapes are left alone", R"({"tools":{"a":1},"system":7,"messages":"x"})",
       R"({"tools":{"a":1},"system":7,"messages":"x"})", "[OPT] cache: 0bp(,5m,pre=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so that a row sees only its own log line.
    testing::LogCapture logs;
    json::value body = json::parse(c.body);
    inject(body, kOn);
    // The expected text is parsed and written again, so its spacing and escapes do not matter, but
    // the order of members still does.
    EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.expected)));
    EXPECT_EQ(lines_of(logs), std::vector<std::string>{c.log});
  }
}

// Uses the full request, which would gain four marks with both switches on, so an unchanged body
// shows that either switch alone stops the injector.
TEST(CacheInjector, NeedsBothSwitches) {
  for (const database::OptimizerConfig config :
       {database::OptimizerConfig{.enabled = false, .cache_injection = true},
        database::OptimizerConfig{.enabled = true, .cache_injection = false}}) {
    json::value body = full_request();
    const std::string before = json::serialize(body);
    inject(body, config);
    EXPECT_EQ(json::serialize(body), before);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::cache_injector
