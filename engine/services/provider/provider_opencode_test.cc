// OpenCode through the provider service, with the real OpenCode module and OMO writer in a
// temporary home: adds, switches and deletes change OpenCode's file (and the plugin's files) and
// the database rows together, and the user's own text in the file stays as written.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/opencode_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kOpenCode = AppType::OpenCode;

const char* kOpencodeGateway = R"({"npm":"@ai-sdk/openai-compatible","name":"Gateway",
  "options":{"baseURL":"http://127.0.0.1:8080/v1","apiKey":"sk-gw"},"models":{"gpt-5":{"name":"GPT-5"}}})";
const char* kOpencodeBackup = R"({"npm":"@ai-sdk/anthropic","options":{"apiKey":"sk-bk"},"models":{"claude":{}}})";
const char* kNative = R"({"package":"@ai-sdk/openai","settings":{"timeout":false},"models":{"gpt-5":{"limit":{"context":400000}}}})";

class OpenCodeServiceTest : public ServiceTest {
 protected:
  fs::path dir() const { return home_.path() / ".config/opencode"; }
  fs::path file() const { return dir() / "opencode.json"; }
  boost::json::value live() { return opencode_config::read_opencode_config_from_path(file()).value(); }
  boost::json::value section(std::string_view key) {
    const boost::json::value root = live();
    const auto* v = root.as_object().if_contains(key);
    return v ? *v : boost::json::value();
  }
  std::optional<std::string> omo_file(std::string_view name) { return read_file(dir() / name); }
};

TEST_F(OpenCodeServiceTest, AddSwitchAndDeleteKeepTheFileAndTheRowsTogether) {
  // The user's own configuration, with a comment, is there before the engine comes.
  home_.write(".config/opencode/opencode.json", "{\n  // my theme\n  \"theme\": \"dark\"\n}\n");
  ::chmod(file().c_str(), 0640);

  auto added = ProviderService::add(state_, kOpenCode, make_provider("gw", kOpencodeGateway), /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(section("provider"), parse(std::string("{\"gw\":") + kOpencodeGateway + "}"));
  EXPECT_TRUE(read_file(file())->starts_with("{\n  // my theme\n  \"theme\": \"dark\",\n"));
  EXPECT_EQ(file_mode(file()), 0640u);  // an existing file keeps its mode

  // An add that does not switch writes too: OpenCode holds a catalog.
  ASSERT_TRUE(ProviderService::add(state_, kOpenCode, make_provider("bk", kOpencodeBackup), false).has_value());
  // A native V2 provider goes to "providers".
  Provider native = make_provider("nv", kNative);
  native.meta.emplace().opencode_config_format = OpenCodeConfigFormat::V2;
  ASSERT_TRUE(ProviderService::add(state_, kOpenCode, native, true).has_value());
  EXPECT_EQ(section("providers"), parse(std::string("{\"nv\":") + kNative + "}"));

  auto ids = ProviderService::list(state_, kOpenCode);
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  EXPECT_NE(ids->find("bk"), nullptr);

  auto switched = ProviderService::switch_provider(state_, kOpenCode, "bk");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(section("provider"), parse(std::string("{\"gw\":") + kOpencodeGateway + ",\"bk\":" + kOpencodeBackup + "}"));

  ASSERT_TRUE(ProviderService::delete_provider(state_, kOpenCode, "gw").has_value());
  ASSERT_TRUE(ProviderService::delete_provider(state_, kOpenCode, "nv").has_value());
  EXPECT_EQ(section("provider"), parse(std::string("{\"bk\":") + kOpencodeBackup + "}"));
  EXPECT_EQ(section("providers"), parse("{}"));
  EXPECT_FALSE(row(kOpenCode, "gw").has_value());
  EXPECT_FALSE(row(kOpenCode, "nv").has_value());
  EXPECT_EQ(section("theme"), parse("\"dark\""));
}

TEST_F(OpenCodeServiceTest, InvalidProvidersAreRefusedBeforeAnythingIsStored) {
  Provider bad = make_provider("nv", R"({"package":"x","models":{"m":{"limit":{"context":1.5}}}})");
  bad.meta.emplace().opencode_config_format = OpenCodeConfigFormat::V2;
  auto r = ProviderService::add(state_, kOpenCode, bad, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key(), "provider.opencode.native_invalid_field");
  EXPECT_FALSE(row(kOpenCode, "nv").has_value());
  EXPECT_FALSE(fs::exists(file()));

  // A legacy entry over a native declaration of the same id is refused; the row is not kept.
  home_.write(".config/opencode/opencode.json", R"({"providers":{"nv":{"package":"y"}}})");
  auto shadowed = ProviderService::add(state_, kOpenCode, make_provider("nv", kOpencodeGateway), true);
  ASSERT_FALSE(shadowed.has_value());
  EXPECT_EQ(shadowed.error().key(), "provider.opencode.native_shadows_legacy");
  EXPECT_FALSE(row(kOpenCode, "nv").has_value());
  EXPECT_EQ(read_file(file()), R"({"providers":{"nv":{"package":"y"}}})");
}

TEST_F(OpenCodeServiceTest, PluginProfilesSwitchBetweenVariantsAndLeaveOnDelete) {
  home_.write(".config/opencode/opencode.json", R"({"plugin":["my-plugin"]})");
  ASSERT_TRUE(ProviderService::add(state_, kOpenCode,
                                   make_provider("omo-1", R"({"agents":{"oracle":{"model":"a/b"}}})", "omo"), false)
                  .has_value());
  ASSERT_TRUE(ProviderService::add(state_, kOpenCode,
                                   make_provider("omo-slim-1", R"({"agents":{"fast":{}}})", "omo-slim"), false)
                  .has_value());
  EXPECT_EQ(section("plugin"), parse(R"(["my-plugin"])"));  // adding a profile writes nothing

  auto on = ProviderService::switch_provider(state_, kOpenCode, "omo-1");
  ASSERT_TRUE(on.has_value()) << on.error().to_string();
  EXPECT_TRUE(on->warnings.empty());
  EXPECT_EQ(omo_file("oh-my-openagent.jsonc"), "{\n  \"agents\": {\n    \"oracle\": {\n      \"model\": \"a/b\"\n    }\n  }\n}");
  EXPECT_EQ(section("plugin"), parse(R"(["my-plugin","oh-my-openagent@latest"])"));

  // The other variant takes over: its profile and plugin in, the standard one's out.
  auto slim = ProviderService::switch_provider(state_, kOpenCode, "omo-slim-1");
  ASSERT_TRUE(slim.has_value()) << slim.error().to_string();
  EXPECT_FALSE(fs::exists(dir() / "oh-my-openagent.jsonc"));
  EXPECT_EQ(omo_file("oh-my-opencode-slim.jsonc"), "{\n  \"agents\": {\n    \"fast\": {}\n  }\n}");
  EXPECT_EQ(section("plugin"), parse(R"(["my-plugin","oh-my-opencode-slim@latest"])"));

  // Deleting the current profile removes its file and plugin entry.
  ASSERT_TRUE(ProviderService::delete_provider(state_, kOpenCode, "omo-slim-1").has_value());
  EXPECT_FALSE(fs::exists(dir() / "oh-my-opencode-slim.jsonc"));
  EXPECT_EQ(section("plugin"), parse(R"(["my-plugin"])"));
  EXPECT_FALSE(row(kOpenCode, "omo-slim-1").has_value());
}

}  // namespace
}  // namespace vevodaz::services::provider::test
