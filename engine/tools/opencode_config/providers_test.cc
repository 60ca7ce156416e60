// OpenCode's provider sections: the listing, the V2 field checks, the cut of stored settings down
// to one entry, and writes and removals that leave the user's other text alone.

#include "engine/tools/opencode_config/providers.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/tools/opencode_config/document.h"
#include "testing/temp_home.h"

namespace vevodaz::opencode_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::read_file;
using Format = OpenCodeConfigFormat;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

class OpenCodeProvidersTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path path() const { return home_.path() / ".config/opencode/opencode.json"; }
  void write(std::string_view bytes) { home_.write(".config/opencode/opencode.json", bytes); }
};

TEST(OpenCodeNativeCheck, FirstInvalidFieldIsNamed) {
  struct Case {
    std::string entry;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {R"({"name":"N","package":"@ai-sdk/x","env":["K"],"models":{}})", std::nullopt},
      {R"([1])", ""},
      {R"({"name":1})", "name"},
      {R"({"env":["a",1]})", "env"},
      {R"({"settings":{"timeout":false}})", std::nullopt},
      {R"({"settings":{"timeout":true}})", "settings"},
      {R"({"settings":{"timeout":30,"chunkTimeout":1.5,"transport":"websocket"}})", std::nullopt},
      {R"({"settings":{"transport":"grpc"}})", "settings"},
      {R"({"settings":{"compaction":{}}})", "settings"},
      {R"({"headers":{"a":"b","c":1}})", "headers"},
      {R"({"body":[]})", "body"},
      {R"({"name":1,"headers":[]})", "name"},  // table order decides
      {R"({"models":{"m":1}})", "models.m"},
      {R"({"models":{"m":{"limit":{"context":200000.5}}}})", "models.m.limit"},
      {R"({"models":{"m":{"limit":{"context":-1,"output":9007199254740991}}}})", std::nullopt},
      {R"({"models":{"m":{"limit":{"output":9007199254740992}}}})", "models.m.limit"},
      {R"({"models":{"m":{"cost":[]}}})", std::nullopt},
      {R"({"models":{"m":{"cost":[{"input":1,"output":2},{"input":1,"output":2,"tier":{"type":"context","size":1000}}]}}})",
       std::nullopt},
      {R"({"models":{"m":{"cost":[{"input":1,"output":2},{"input":1}]}}})", "models.m.cost"},
      {R"({"models":{"m":{"cost":{"input":1,"output":2,"tier":{"type":"other","size":1}}}}})", "models.m.cost"},
      {R"({"models":{"m":{"cost":{"input":1,"output":2,"cache":{"read":"x"}}}}})", "models.m.cost"},
      {R"({"models":{"m":{"compatibility":{"maxTokensField":"max_tokens"}}}})", std::nullopt},
      {R"({"models":{"m":{"compatibility":{"maxTokensField":"maxTokens"}}}})", "models.m.compatibility"},
      {R"({"models":{"m":{"capabilities":{"tools":true,"input":["text"]}}}})", "models.m.capabilities"},
      {R"({"models":{"m":{"capabilities":{"tools":true,"input":["text"],"output":["text"]}}}})", std::nullopt},
      {R"({"models":{"m":{"variants":[{"id":"v","settings":{"compaction":{"type":"native"}}}]}}})", std::nullopt},
      {R"({"models":{"m":{"variants":[{"settings":{}}]}}})", "models.m.variants"},
      {R"({"models":{"ok":{},"bad":{"disabled":"no"}}})", "models.bad.disabled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_provider_problem(parse(c.entry)), c.problem) << c.entry;
  }
}

TEST(OpenCodeNativeCheck, ValidationNamesTheProviderAndTheField) {
  auto not_object = validate_native_provider("p", parse("[1]"));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().key(), "provider.opencode.native_not_object");
  EXPECT_EQ(not_object.error().to_string(),
            "OpenCode 原生供应商「p」必须是 JSON 对象 (Native OpenCode provider 'p' must be a JSON object)");
  auto field = validate_native_provider("p", parse(R"({"models":{"m":{"limit":{"context":1.5}}}})"));
  ASSERT_FALSE(field.has_value());
  EXPECT_EQ(field.error().to_string(),
            "OpenCode 原生供应商「p」的字段 models.m.limit 不符合 OpenCode V2 配置格式 "
            "(Native OpenCode provider 'p' has an invalid field: models.m.limit)");
}

TEST(OpenCodeFragment, StoredSettingsAreCutDownToTheProvidersEntry) {
  struct Case {
    std::string name;
    std::string settings;
    std::optional<Format> recorded;
    std::string entry;  // JSON of the expected entry
    Format format;
  };
  const std::vector<Case> cases = {
      {"plain v1", R"({"npm":"x","models":{}})", std::nullopt, R"({"npm":"x","models":{}})", Format::V1},
      {"plain v2 by keys", R"({"package":"x"})", std::nullopt, R"({"package":"x"})", Format::V2},
      {"canonical", R"({"canonical":"x"})", std::nullopt, R"({"canonical":"x"})", Format::V2},
      {"v1 keys win", R"({"options":{},"settings":{}})", std::nullopt, R"({"options":{},"settings":{}})", Format::V1},
      {"recorded format", R"({"npm":"x"})", Format::V2, R"({"npm":"x"})", Format::V2},
      {"schema only", R"({"$schema":"s","npm":"x"})", Format::V2, R"({"$schema":"s","npm":"x"})", Format::V2},
      {"whole, both, V2 valid", R"({"provider":{"p":{"npm":"a"}},"providers":{"p":{"package":"b"}}})", Format::V1,
       R"({"package":"b"})", Format::V2},
      {"whole, both, V2 invalid", R"({"provider":{"p":{"npm":"a"}},"providers":{"p":{"name":1}}})", std::nullopt,
       R"({"npm":"a"})", Format::V1},
      {"whole, v1 only", R"({"$schema":"s","provider":{"p":{"npm":"a"}}})", Format::V2, R"({"npm":"a"})", Format::V1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value settings = parse(c.settings);
    auto fragment = provider_fragment("p", settings, c.recorded);
    ASSERT_TRUE(fragment.has_value()) << fragment.error().to_string();
    EXPECT_EQ(*fragment->first, parse(c.entry));
    EXPECT_EQ(fragment->second, c.format);
  }
  const json::value missing = parse(R"({"provider":{"q":{}}})");
  auto refused = provider_fragment("p", missing, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "OpenCode 配置中没有供应商「p」 (OpenCode config does not contain provider 'p')");
}

TEST_F(OpenCodeProvidersTest, ListingKeepsFileOrderAndPrefersValidNativeEntries) {
  write(R"({
  "provider": {"a": {"npm": "x"}, "b": {"npm": "y"}},
  "providers": {"b": {"package": "pb"}, "bad": {"name": 1}, "odd": 3, "c": {"package": "pc"}}
})");
  auto listed = get_providers_with_format();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::pair<std::string, Format>> got;
  for (const auto& p : *listed) got.emplace_back(p.id, p.format);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Format>>{{"a", Format::V1}, {"b", Format::V2}, {"c", Format::V2}}));
  EXPECT_EQ((*listed)[1].entry, parse(R"({"package":"pb"})"));
}

TEST_F(OpenCodeProvidersTest, WritesGoToTheirSectionAndKeepTheRest) {
  write("{\n  // mine\n  \"provider\": {\n    \"a\": {\"npm\": \"x\"}\n  }\n}\n");
  ASSERT_TRUE(set_provider_with_format("b", parse(R"({"npm":"y"})"), Format::V1).has_value());
  ASSERT_TRUE(set_provider_with_format("n", parse(R"({"package":"z"})"), Format::V2).has_value());
  ASSERT_TRUE(set_provider_with_format("a", parse(R"({"npm":"x2"})"), Format::V1).has_value());
  EXPECT_EQ(read_file(path()),
            "{\n  // mine\n  \"provider\": {\n    \"a\": {\"npm\": \"x2\"},\n    \"b\": {\n      \"npm\": \"y\"\n    }\n"
            "  },\n  \"providers\": {\n    \"n\": {\n      \"package\": \"z\"\n    }\n  }\n}\n");
}

TEST_F(OpenCodeProvidersTest, RefusedWritesLeaveTheFileAsItWas) {
  struct Case {
    std::string name;
    std::string file;
    std::string id;
    std::string entry;
    Format format;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"v1 over a valid native entry", R"({"providers":{"p":{"package":"z"}}})", "p", R"({"npm":"x"})", Format::V1,
       "provider.opencode.native_shadows_legacy"},
      {"native into a non-object section", R"({"providers":[1]})", "p", R"({"package":"z"})", Format::V2,
       "provider.opencode.providers_not_object"},
      {"invalid native entry", R"({"x":1})", "p", R"({"models":{"m":1}})", Format::V2,
       "provider.opencode.native_invalid_field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    auto r = set_provider_with_format(c.id, parse(c.entry), c.format);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key(), c.key);
    EXPECT_EQ(read_file(path()), c.file);
  }
  // An invalid native entry does not block a v1 write; a v1 section of the wrong type is replaced.
  write(R"({"provider":"junk","providers":{"p":{"name":1}}})");
  ASSERT_TRUE(set_provider_with_format("p", parse(R"({"npm":"x"})"), Format::V1).has_value());
  EXPECT_EQ(read_opencode_config_from_path(path()).value(),
            parse(R"({"provider":{"p":{"npm":"x"}},"providers":{"p":{"name":1}}})"));
}

TEST_F(OpenCodeProvidersTest, RemovalTakesBothSectionsButSparesAnInvalidNativeTwin) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"both valid", R"({"provider":{"p":{"npm":"x"},"q":{}},"providers":{"p":{"package":"z"}}})",
       R"({"provider":{"q":{}},"providers":{}})"},
      {"invalid twin stays", R"({"provider":{"p":{"npm":"x"}},"providers":{"p":{"name":1}}})",
       R"({"provider":{},"providers":{"p":{"name":1}}})"},
      {"native alone goes whatever it holds", R"({"providers":{"p":7,"q":{}}})", R"({"providers":{"q":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    ASSERT_TRUE(remove_provider("p").has_value());
    EXPECT_EQ(read_opencode_config_from_path(path()).value(), parse(c.after));
  }
  const std::string untouched = "{\"provider\": {\"q\": {}}} // mine\n";
  write(untouched);
  ASSERT_TRUE(remove_provider("p").has_value());
  EXPECT_EQ(read_file(path()), untouched);
}

TEST(OpenCodePluginMatch, PrefixThenNothingOrAVersion) {
  const std::vector<std::string_view> omo{"oh-my-opencode"};
  EXPECT_TRUE(matches_any_plugin_prefix("oh-my-opencode", omo));
  EXPECT_TRUE(matches_any_plugin_prefix("oh-my-opencode@1.2.3", omo));
  EXPECT_FALSE(matches_any_plugin_prefix("oh-my-opencode-slim", omo));
  EXPECT_FALSE(matches_any_plugin_prefix("oh-my-opencode-slim@latest", omo));
  EXPECT_FALSE(matches_any_plugin_prefix("oh-my-opencode", {}));
  EXPECT_TRUE(matches_any_plugin_prefix("oh-my-openagent@latest", {"x", "oh-my-openagent"}));
}

}  // namespace
}  // namespace vevodaz::opencode_config
