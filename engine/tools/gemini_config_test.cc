/*
 * Runs the path, .env and validation functions of gemini_config against a temporary home and
 * literal JSON. The fixture's tests write .gemini/.env under that home and read it back through
 * the public functions, while the validation test needs no files and compares error keys from a
 * table.
 */
#include "engine/tools/gemini_config.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::gemini_config {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

class GeminiConfigTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(GeminiConfigTest, PathsFollowTheHome) {
  EXPECT_EQ(get_gemini_dir(), home_.path() / ".gemini");
  EXPECT_EQ(get_gemini_env_path(), home_.path() / ".gemini" / ".env");
  EXPECT_EQ(get_gemini_settings_path(), home_.path() / ".gemini" / "settings.json");
}

TEST_F(GeminiConfigTest, ReadsEnvLinesAsGeminiCliDoes) {
  // The lines that must vanish are the comment, the blank one, "FOO-BAR" for its hyphen, "=1" for
  // its empty key and the bare "export" for lacking "=". The others cover trimming, kept quotes, a
  // second "=", a repeated key and non-ASCII letters.
  home_.write(".gemini/.env",
              "# comment\r\n\r\nexport GEMINI_API_KEY=sk-1\r\nGEMINI_MODEL = gemini-pro\r\nQUOTED=\"a b\"\r\n"
              "FOO-BAR=1\r\n=1\r\nFOO=a=b\r\nexportX=1\r\nexport\r\nDUP=1\r\nDUP=2\r\nÉTÉ=1\r\n");
  auto env = read_gemini_env();
  ASSERT_TRUE(env.has_value()) << env.error().to_string();
  // Comparing the whole map also proves that the skipped lines added no entry.
  EXPECT_EQ(*env, (EnvMap{{"GEMINI_API_KEY", "sk-1"},
                          {"GEMINI_MODEL", "gemini-pro"},
                          {"QUOTED", "\"a b\""},
                          {"FOO", "a=b"},
                          {"exportX", "1"},
                          {"DUP", "2"},
                          {"ÉTÉ", "1"}}));
  EXPECT_EQ(formats::json::write_compact(env_to_json({{"A", "1"}})).value(), R"({"env":{"A":"1"}})");
}

TEST_F(GeminiConfigTest, MissingEnvIsEmptyAndANonUtf8OneIsAnIoError) {
  auto none = read_gemini_env();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The byte 0xFF cannot occur in UTF-8, so the file exists but its text is refused.
  home_.write(".gemini/.env", "A=\xff\n");
  auto bad = read_gemini_env();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<AppError::Io>()) << bad.error().to_string();
}

TEST(GeminiValidationTest, PlainAndStrictChecks) {
  struct Case {
    std::string settings;
    std::string plain;   // expected key, "" for success
    std::string strict;
  };
  // The rows where the two results differ matter most: an "env" with text but no accepted key
  // fails only the strict check. {"N":1} passes both since it holds no text, and the empty
  // GOOGLE_GENAI_USE_VERTEXAI shows that presence is enough.
  const std::vector<Case> cases = {
      {R"({"config":null})", "", ""},
      {R"({"config":"text"})", "gemini.validation.invalid_config", "gemini.validation.invalid_config"},
      {R"({"env":[1]})", "gemini.validation.invalid_env", "gemini.validation.invalid_env"},
      {R"({})", "", ""},
      {R"({"env":{}})", "", ""},
      {R"({"env":{"N":1}})", "", ""},
      {R"({"env":{"GEMINI_MODEL":"g"}})", "", "gemini.validation.missing_api_key"},
      {R"({"env":{"GOOGLE_GENAI_USE_VERTEXAI":""}})", "", ""},
      {R"({"env":{"GOOGLE_API_KEY":"k","X":"y"}})", "", ""},
      {R"("not an object")", "", ""},
  };
  for (const auto& c : cases) {
    auto plain = validate_gemini_settings(parse(c.settings));
    EXPECT_EQ(plain ? "" : std::string(plain.error().key()), c.plain) << c.settings;
    auto strict = validate_gemini_settings_strict(parse(c.settings));
    EXPECT_EQ(strict ? "" : std::string(strict.error().key()), c.strict) << c.settings;
  }
  // The full text of a localized error is the Chinese message followed by the English one in
  // parentheses.
  EXPECT_EQ(validate_gemini_settings_strict(parse(R"({"env":{"GEMINI_MODEL":"g"}})")).error().to_string(),
            "Gemini 配置缺少必需字段: GEMINI_API_KEY (Gemini config missing required field: GEMINI_API_KEY)");
}

}  // namespace
}  // namespace vevodaz::gemini_config
