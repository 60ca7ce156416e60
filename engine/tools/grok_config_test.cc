/*
 * Covers the strict checks, the lenient extraction, the MCP stripping and the reading of the live
 * file. The first three work on texts held in memory, mostly put together from a shared head and
 * body, while the last runs in a temporary home directory. Error texts are compared in full where
 * the module words them itself, and by their beginning where the parser's own description follows.
 */
#include "engine/tools/grok_config.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::grok_config {
namespace {

namespace json = boost::json;

// Ends with the [model.g] table open, so whatever is appended becomes a member of the model in
// use.
const std::string kHead = "[models]\ndefault = \"g\"\n[model.g]\n";
// Leaves out the key and context_window, which the complete check also requires, so that each case
// can supply its own.
const std::string kBody = "model = \"m\"\nbase_url = \"https://x\"\nname = \"G\"\napi_backend = \"responses\"\n";

TEST(GrokValidationTest, MessagesOfTheCompleteCheck) {
  struct Case {
    std::string text;
    std::string message;  // "" passes
  };
  // The cases pin the order of the checks as well as their wording. The text with just `model` and
  // `name` lacks base_url, api_backend, a key and a window, yet base_url is the one reported. A
  // missing `model` table and a missing entry in it have different messages. An env_key passes on
  // its name alone, with no value set for the variable here.
  const std::vector<Case> cases = {
      {kHead + kBody + "api_key = \"k\"\ncontext_window = 1\n", ""},
      {kHead + kBody + "env_key = \"UNSET_VAR\"\ncontext_window = 1\n", ""},
      {"  \n", "Grok Build 配置缺少 [models] (Grok Build configuration is missing [models])"},
      {"[models]\ndefault = \"  \"\n",
       "Grok Build 配置缺少有效的 default 字段 (Grok Build configuration is missing a valid default field)"},
      {"[models]\ndefault = \"grok\"\n[model.other]\nx = 1\n",
       "Grok Build 配置缺少 [model.\"grok\"] (Grok Build configuration is missing [model.\"grok\"])"},
      {"[models]\ndefault = \"grok\"\n",
       "Grok Build 配置缺少 [model.<name>] (Grok Build configuration is missing [model.<name>])"},
      {kHead + "model = \"m\"\nname = \"G\"\n",
       "Grok Build 配置缺少有效的 base_url 字段 (Grok Build configuration is missing a valid base_url field)"},
      {kHead + kBody + "api_key = \"  \"\ncontext_window = 1\n",
       "Grok Build 配置缺少有效的 api_key 或 env_key 字段 (Grok Build configuration is missing a valid api_key or "
       "env_key field)"},
      {kHead + kBody + "api_key = \"k\"\ncontext_window = 0\n",
       "Grok Build context_window 必须是正整数 (Grok Build context_window must be a positive integer)"},
      {kHead + kBody + "api_key = \"k\"\ncontext_window = -1\n",
       "Grok Build context_window 必须是正整数 (Grok Build context_window must be a positive integer)"},
      {kHead + kBody + "api_key = \"k\"\ncontext_window = \"5\"\n",
       "Grok Build context_window 必须是正整数 (Grok Build context_window must be a positive integer)"},
  };
  for (const auto& c : cases) {
    auto r = validate_config_toml(c.text);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.message) << c.text;
  }
}

TEST(GrokValidationTest, SyntaxCheck) {
  // Blank text passes the syntax check, though the complete check above rejects it for want of
  // [models].
  EXPECT_TRUE(validate_config_toml_syntax("   ").has_value());
  EXPECT_TRUE(validate_config_toml_syntax("a = 1").has_value());
  auto bad = validate_config_toml_syntax("a = ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().key(), "provider.grokbuild.config.invalid_toml");
  EXPECT_TRUE(bad.error().to_string().starts_with("Grok Build config.toml 格式错误: TOML parse error at line 1"))
      << bad.error().to_string();
}

TEST(GrokExtractTest, ModelConfigAndPlaceholder) {
  const std::string text = kHead + "model = \" m \"\nbase_url = \"https://x//\"\nname = \"G\"\napi_backend = \"r\"\n"
                                   "context_window = -3\napi_key = \"PH\"\n";
  auto m = extract_model_config(text);
  ASSERT_TRUE(m.has_value());
  // The values follow the declaration order of GrokModelConfig. Both slashes are gone from the
  // URL, and the window of -3 is kept, which the strict check would refuse.
  EXPECT_EQ(*m, (GrokModelConfig{"g", "m", "https://x", "G", "r", "PH", std::nullopt, -3}));
  EXPECT_TRUE(has_proxy_placeholder(text, "PH"));
  // The placeholder comparison is case-sensitive.
  EXPECT_FALSE(has_proxy_placeholder(text, "ph"));
  EXPECT_FALSE(has_proxy_placeholder("[[", "PH"));
}

// The extra member "other" lets the test see that stripping changes nothing but "config".
json::value with_config(std::string_view text) {
  json::object o;
  o["config"] = text;
  o["other"] = 1;
  return o;
}

TEST(GrokMcpStripTest, RemovesServerListsOnly) {
  struct Case {
    std::string before;
    std::string after;
  };
  // An `mcp` table goes, header included, once `servers` was its last member, but stays while
  // `keep` is in it. The text with "mcp" only in a comment does get parsed and must still come
  // back byte for byte. The last case shows that a comment on a neighbouring line survives.
  const std::vector<Case> cases = {
      {"a = 1\n[mcp]\nservers = []\n", "a = 1\n"},
      {"a = 1\n[mcp]\nkeep = true\nservers = []\n", "a = 1\n[mcp]\nkeep = true\n"},
      {"# mcp is mentioned here only\na = 1\n", "# mcp is mentioned here only\na = 1\n"},
      {"a = 1 # keep\n[[mcp_servers]]\nname = \"x\"\n", "a = 1 # keep\n"},
  };
  for (const auto& c : cases) {
    auto settings = with_config(c.before);
    auto r = strip_grok_mcp_servers_from_settings(settings);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(std::string(settings.at("config").get_string()), c.after) << c.before;
    EXPECT_EQ(settings.at("other"), json::value(1));
  }
  // "[mcp" and "[x" are equally broken TOML; only the first mentions "mcp", so only it is parsed
  // and fails.
  auto broken = with_config("[mcp\n");
  auto r = strip_grok_mcp_servers_from_settings(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Invalid Grok Build config.toml: ")) << r.error().to_string();
  auto untouched = with_config("[x\n");
  EXPECT_TRUE(strip_grok_mcp_servers_from_settings(untouched).has_value());
}

class GrokLiveTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(GrokLiveTest, ReadsTheLiveFile) {
  EXPECT_EQ(get_grok_config_dir(), home_.path() / ".grok");
  // This read has to come before the first write, while the temporary home still has no
  // config.toml.
  auto missing = read_grok_live_settings();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key(), "grokbuild.config.missing");
  home_.write(".grok/config.toml", "a = 1\n");
  auto s = read_grok_live_settings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(formats::json::write_compact(*s).value(), R"({"config":"a = 1\n"})");
  home_.write(".grok/config.toml", "a = \n");
  // A file that exists but does not parse gives the syntax error, not the missing-file one.
  EXPECT_EQ(read_grok_live_settings().error().key(), "provider.grokbuild.config.invalid_toml");
}

}  // namespace
}  // namespace vevodaz::grok_config
