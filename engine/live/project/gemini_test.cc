#include "engine/live/project/gemini.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

std::string applied(const JsonPatch& patch, std::string_view settings) {
  json::value doc = parse(settings);
  auto r = patch.apply_to("settings.json", doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return compact(doc);
}

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(GeminiProjectionTest, TakesOnlyProviderOwnedStringVariables) {
  auto p = GeminiProjection::of(
      parse(R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_CLOUD_PROJECT":5,"MY_VAR":"x","GEMINI_MODEL":"g"},
                "config":{"model":{"name":"gemini-3"}}})"),
      false);
  EXPECT_EQ(p.env, (Env{{"GEMINI_API_KEY", "k"}, {"GEMINI_MODEL", "g"}}));
  EXPECT_EQ(compact(*p.model), R"("gemini-3")");
  EXPECT_EQ(p.auth_type, "gemini-api-key");
  EXPECT_EQ(GeminiProjection::of(parse("{}"), true).auth_type, "oauth-personal");
}

TEST(GeminiProjectionTest, NullOrMissingModelRemovesTheModelName) {
  for (std::string_view settings : {R"({"config":{"model":{"name":null}}})", R"({"env":{}})", R"("text")"}) {
    auto p = GeminiProjection::of(parse(settings), false);
    EXPECT_FALSE(p.model.has_value()) << settings;
    EXPECT_EQ(applied(p.settings_patch(), R"({"model":{"name":"old","x":1},"ui":{"theme":"dark"}})"),
              R"({"model":{"x":1},"ui":{"theme":"dark"},"security":{"auth":{"selectedType":"gemini-api-key"}}})")
        << settings;
  }
}

TEST(GeminiProjectionTest, SettingsPatchWritesBothKeysAndKeepsTheRest) {
  auto p = GeminiProjection::of(parse(R"({"config":{"model":{"name":{"id":"x"}}}})"), true);
  EXPECT_EQ(applied(p.settings_patch(), R"({"security":{"auth":{"selectedType":"x","other":1}},"a":1})"),
            R"({"security":{"auth":{"selectedType":"oauth-personal","other":1}},"a":1,"model":{"name":{"id":"x"}}})");
  GeminiProjection none;
  EXPECT_EQ(applied(none.settings_patch(), R"({"security":{"auth":{"selectedType":"x"}},"model":{"name":"m"}})"),
            R"({"security":{"auth":{}},"model":{}})");
}

TEST(GeminiProjectionTest, ProxyContractKeepsOnlyTheModelVariable) {
  auto p = GeminiProjection::of(
      parse(R"({"env":{"GEMINI_MODEL":"g","GEMINI_API_KEY":"k","GOOGLE_GENAI_USE_VERTEXAI":"true"},
                "config":{"model":{"name":"m"}}})"),
      true);
  auto proxy = p.proxy_contract("http://127.0.0.1:1", "PLACEHOLDER");
  EXPECT_EQ(proxy.env, (Env{{"GEMINI_MODEL", "g"}, {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:1"},
                            {"GEMINI_API_KEY", "PLACEHOLDER"}}));
  EXPECT_EQ(proxy.auth_type, "gemini-api-key");
  EXPECT_EQ(compact(proxy.to_value()),
            R"({"env":[["GEMINI_MODEL","g"],["GOOGLE_GEMINI_BASE_URL","http://127.0.0.1:1"],)"
            R"(["GEMINI_API_KEY","PLACEHOLDER"]],"selectedType":"gemini-api-key","modelName":"m"})");
  EXPECT_EQ(compact(GeminiProjection{}.to_value()), R"({"env":[],"selectedType":null,"modelName":null})");
}

}  // namespace
}  // namespace vevodaz::live::project
