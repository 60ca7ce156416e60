#include "engine/mcp/hermes.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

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

TEST(HermesEntry, OnlyTheTransportKeysOfTheSpecReachHermes) {
  struct Case {
    std::string spec;
    std::string entry_or_error;
  };
  const std::vector<Case> cases = {
      {R"({"command":"npx","args":["-y","p"],"env":{},"cwd":"/tmp"})", R"({"command":"npx","args":["-y","p"],"enabled":true})"},
      {R"({"command":7,"args":[],"env":{"K":"V"},"description":"d"})", R"({"command":7,"env":{"K":"V"},"enabled":true})"},
      {R"({"type":"sse","url":"U","headers":{"A":"1"}})", R"({"url":"U","headers":{"A":"1"},"enabled":true})"},
      {R"({"type":"http","url":"U","headers":{}})", R"({"url":"U","enabled":true})"},
      // Without a command the transport is http, whatever "type" says.
      {R"({"type":"stdio","url":"U"})", R"({"url":"U","enabled":true})"},
      // No further validation: a local spec without a command gives an entry without one.
      {R"({"args":["a"]})", R"({"args":["a"],"enabled":true})"},
      {R"({"type":"streamable-http","url":"U"})", "MCP 校验失败: Unknown MCP type: streamable-http"},
      {R"("text")", "MCP 校验失败: MCP spec must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto entry = hermes_entry(parse(c.spec));
    EXPECT_EQ(entry ? compact(*entry) : entry.error().to_string(), c.entry_or_error) << c.spec;
  }
}

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

class HermesSyncTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path config() const { return home_.path() / ".hermes/config.yaml"; }
};

TEST_F(HermesSyncTest, WithoutHermesNothingIsCreated) {
  EXPECT_TRUE(sync_single_server_to_hermes("files", parse(R"({"command":"npx"})")).has_value());
  EXPECT_TRUE(remove_server_from_hermes("files").has_value());
  EXPECT_FALSE(fs::exists(home_.path() / ".hermes"));
}

TEST_F(HermesSyncTest, RefusedSpecLeavesTheFileAlone) {
  const std::string before = "# mine\nmcp_servers:\n  files:\n    command: old\n";
  home_.write(".hermes/config.yaml", before);
  auto r = sync_single_server_to_hermes("files", parse(R"({"type":"streamable-http","url":"U"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "MCP 校验失败: Unknown MCP type: streamable-http");
  EXPECT_EQ(read_file(config()), before);
}

// A hand-made file: the user's comments, other sections, own servers and Hermes keys. A write
// changes only the engine's entry; a removal takes it out again; removing an absent server
// writes nothing.
TEST_F(HermesSyncTest, GoldenWriteAndRemoval) {
  const fs::path source = "testdata/hermes/config.yaml";
  home_.write(".hermes/config.yaml", *read_file(source));
  ASSERT_TRUE(sync_single_server_to_hermes("files", parse(R"({"command":"npx","args":["-y","files"],"env":{"TOKEN":"t"}})"))
                  .has_value());
  ASSERT_TRUE(sync_single_server_to_hermes("docs", parse(R"({"type":"http","url":"https://docs.example/mcp","cwd":"/x"})"))
                  .has_value());
  EXPECT_GOLDEN(config(), "testdata/hermes/config.after_write.yaml", std::nullopt);
  ASSERT_TRUE(remove_server_from_hermes("files").has_value());
  EXPECT_GOLDEN(config(), "testdata/hermes/config.after_remove.yaml", std::nullopt);
  const auto settled = read_file(config());
  ASSERT_TRUE(remove_server_from_hermes("files").has_value());
  EXPECT_EQ(read_file(config()), settled);
}

}  // namespace
}  // namespace vevodaz::mcp::hermes
