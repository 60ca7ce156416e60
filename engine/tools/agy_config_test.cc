/*
 * Checks the reading of Antigravity settings and the projection of provider keys. The file tests
 * write settings.json under a temporary home and compare the value read back, while the projection
 * test works on JSON literals and needs no file.
 */
#include "engine/tools/agy_config.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::agy_config {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

class AgyConfigTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(AgyConfigTest, ReadsTheModelAsProviderSettings) {
  EXPECT_EQ(agy_dir(), home_.path() / ".gemini" / "antigravity-cli");
  EXPECT_EQ(customizations_dir(), home_.path() / ".gemini" / "config");
  struct Case {
    std::string file;
    std::string settings;
    bool managed;
  };
  // The rows cover a usable model, an absent one, a blank string, an object and a root that is no
  // object. The last four read without error yet count as not managed.
  const std::vector<Case> cases = {
      {R"({"model":"gemini-3-pro","theme":"dark"})", R"({"env":{},"config":{"model":{"name":"gemini-3-pro"}}})", true},
      {R"({"theme":"dark"})", R"({"env":{},"config":{"model":{"name":null}}})", false},
      {R"({"model":"   "})", R"({"env":{},"config":{"model":{"name":"   "}}})", false},
      {R"({"model":{"id":"x"}})", R"({"env":{},"config":{"model":{"name":{"id":"x"}}}})", false},
      {R"([1])", R"({"env":{},"config":{"model":{"name":null}}})", false},
  };
  for (const auto& c : cases) {
    home_.write(".gemini/antigravity-cli/settings.json", c.file);
    auto s = read_live_settings();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    // Comparing the written text also pins the key order, env before config.
    EXPECT_EQ(formats::json::write_compact(*s).value(), c.settings) << c.file;
    EXPECT_EQ(has_managed_content(*s), c.managed) << c.file;
  }
}

TEST_F(AgyConfigTest, MissingAndInvalidFiles) {
  // This read must come before the write below, while the temporary home still has no settings
  // file.
  auto missing = read_live_settings();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key(), "agy.config.missing");
  // The file can now be looked up and read, so the lone brace fails in the parser.
  home_.write(".gemini/antigravity-cli/settings.json", "{");
  auto bad = read_live_settings();
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, because the rest is the parser's own message.
  EXPECT_TRUE(bad.error().to_string().starts_with("配置错误: Invalid agy settings.json: ")) << bad.error().to_string();
}

TEST(AgyProjectionTest, KeysFromEnvAndConfig) {
  auto only_url = AgyProjection::of(parse(R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://x"}})"));
  EXPECT_EQ(only_url.base_url, "https://x");
  EXPECT_TRUE(has_managed_content(parse(R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://x"}})")));
  // The name 5 is no string, so GEMINI_MODEL supplies the model with its spaces kept, while the
  // blank key counts as absent.
  auto fallback = AgyProjection::of(parse(R"({"env":{"GEMINI_MODEL":" g ","GEMINI_API_KEY":" "},"config":{"model":{"name":5}}})"));
  EXPECT_EQ(fallback.model, " g ");
  EXPECT_FALSE(fallback.api_key.has_value());
  EXPECT_FALSE(has_managed_content(parse(R"({"env":{"GEMINI_API_KEY":""}})")));
}

}  // namespace
}  // namespace vevodaz::agy_config
