#include "engine/mcp/hermes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::mcp::hermes {
namespace {

boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

TEST(HermesMerge, UsersHermesKeysSurviveAndLeadTheEntry) {
  struct Case {
    std::string existing;
    std::string spec;
    std::string merged;
  };
  const std::vector<Case> cases = {
      // The user's own keys come first, in Hermes' order; the engine's keys replace the rest.
      {R"({"command":"old","description":"d","timeout":60,"enabled":false,"tools":{"include":["a"]}})",
       R"({"command":"new","enabled":true})",
       R"({"enabled":false,"timeout":60,"tools":{"include":["a"]},"command":"new"})"},
      // All seven keys, written in another order, come back in Hermes' order.
      {R"({"auth":"oauth","roots":[1],"sampling":{},"tools":{},"connect_timeout":5,"timeout":9,"enabled":true,"x":1})",
       R"({"url":"U","auth":"none"})",
       R"({"enabled":true,"timeout":9,"connect_timeout":5,"tools":{},"sampling":{},"roots":[1],"auth":"oauth","url":"U"})"},
      // An existing entry that is not an object is replaced whole.
      {R"("text")", R"({"command":"npx","args":["-y","p"],"enabled":true})",
       R"({"command":"npx","args":["-y","p"],"enabled":true})"},
      {R"({"enabled":false})", R"("not an object")", R"({"enabled":false})"},
      {R"(null)", R"({"url":"U","headers":{"A":"1"},"enabled":true})", R"({"url":"U","headers":{"A":"1"},"enabled":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(merge_hermes_spec(parse(c.existing), parse(c.spec))), c.merged) << c.existing << " + " << c.spec;
  }
}

}  // namespace
}  // namespace vevodaz::mcp::hermes
