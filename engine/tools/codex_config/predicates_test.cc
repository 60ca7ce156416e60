/*
 * Runs the predicates and the strip functions over tables of inputs with the expected answer
 * beside each one. Most tests loop over a local Case struct and print the input or its name on
 * failure, so a new case is usually just one more row. The rows are mostly near misses: a name
 * with one different separator, a host that appears in the wrong place, a table with one key too
 * many.
 */
#include "engine/tools/codex_config/predicates.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/tomldoc/document.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;
using Profile = CodexCatalogToolProfile;

// Both predicates run on each row, so a name from one list is also shown not to match the other.
// "openai-chat-completions" is false for both because names are compared whole, and "anthropic
// messages" because a space inside the text is not a separator the list knows.
TEST(CodexPredicatesTest, WireApiNames) {
  struct Case {
    std::string text;
    bool chat;
    bool anthropic;
  };
  for (const auto& c : std::vector<Case>{{" Chat-Completions\t", true, false},
                                         {"openai_chat_completions", true, false},
                                         {"openai-chat-completions", false, false},
                                         {"OPENAI-CHAT", true, false},
                                         {"responses", false, false},
                                         {"", false, false},
                                         {" Anthropic_Messages ", false, true},
                                         {"claude", false, true},
                                         {"anthropic messages", false, false}}) {
    EXPECT_EQ(is_chat_wire_api(c.text), c.chat) << c.text;
    EXPECT_EQ(is_anthropic_wire_api(c.text), c.anthropic) << c.text;
  }
}

TEST(CodexPredicatesTest, WebSearchRefusals) {
  struct ModelCase {
    std::string model;
    bool rejects;
  };
  // The last two rows mark the edges: "gl" has two characters and falls under the minimum length,
  // and in "glm/gpt-5" the family name stands in the vendor segment, which is cut off before the
  // comparison. "qwen3-max" is false because only the longer prefix "qwen3-coder" is listed.
  for (const auto& c : std::vector<ModelCase>{{"vendor/MiniMax-M2.5", true},
                                              {" GLM-4.6 ", true},
                                              {"qwen/qwen3-coder-plus", true},
                                              {"qwen3-max", false},
                                              {"gpt-5.5", false},
                                              {"openai/gpt-5-mini", false},
                                              {"gl", false},
                                              {"glm/gpt-5", false}}) {
    EXPECT_EQ(codex_model_rejects_web_search(c.model), c.rejects) << c.model;
  }

  struct TextCase {
    std::string text;
    bool rejects;
  };
  // The first row shows that upper case and a trailing dot in the host still match. A listed host
  // that is only the beginning of a longer host, or part of the path, does not. The relay.example
  // rows hold the gateway answer at false, so the model, or its absence, decides the result.
  for (const auto& c : std::vector<TextCase>{
           {"model_provider = \"c\"\n[model_providers.c]\nbase_url = \"https://API.MiniMaxi.com./v1\"\n", true},
           {"base_url = \"https://open.bigmodel.cn/api/paas/v4\"\n", true},
           {"base_url = \"https://open.bigmodel.cn.evil.example/v1\"\n", false},
           {"base_url = \"https://proxy.example/open.bigmodel.cn/v1\"\n", false},
           {"base_url = \"https://relay.example/v1\"\nmodel = \"mimo-v2\"\n", true},
           {"base_url = \"https://relay.example/v1\"\nmodel = \"gpt-5.5\"\n", false},
           {"base_url = \"https://relay.example/v1\"\n", false},
           {"not toml = = =", false},
       }) {
    EXPECT_EQ(codex_native_gateway_rejects_web_search(c.text), c.rejects) << c.text;
  }
}

TEST(CodexPredicatesTest, WebSearchIsDisabledPerProfile) {
  // This text would be refused twice over, by its host and by its model, while `plain` is refused
  // by neither. Any difference between rows that share a text therefore comes from the profile or
  // the catalog.
  const std::string gateway = "base_url = \"https://api.z.ai/api/paas/v4\"\nmodel = \"glm-4.6\"\n";
  const std::string plain = "base_url = \"https://relay.example/v1\"\nmodel = \"gpt-5.5\"\n";
  auto with_catalog = formats::json::parse(R"({"auth": {}, "modelCatalog": {"models": [{"model": "glm-4.6"}]}})");
  auto without_catalog = formats::json::parse(R"({"auth": {}})");
  // Has to stop the test here, since the table below dereferences both parse results.
  ASSERT_TRUE(with_catalog && without_catalog);
  struct Case {
    Profile profile;
    const json::value* settings;
    const std::string* text;
    bool disabled;
  };
  // The second and third rows differ only in the settings, which shows that Native needs catalog
  // entries before the gateway counts. The NoOfficial rows use the settings and the text least
  // likely to disable anything and still expect true. The pointers refer to locals that outlive
  // the loop.
  for (const auto& c : std::vector<Case>{{Profile::Classic, &*with_catalog, &gateway, false},
                                         {Profile::Native, &*with_catalog, &gateway, true},
                                         {Profile::Native, &*without_catalog, &gateway, false},
                                         {Profile::Native, &*with_catalog, &plain, false},
                                         {Profile::ClassicNoOfficial, &*without_catalog, &plain, true},
                                         {Profile::NativeNoOfficial, &*without_catalog, &plain, true}}) {
    // The profile is cast to int because a scoped enum has no stream output of its own.
    EXPECT_EQ(codex_disables_web_search(*c.settings, *c.text, c.profile), c.disabled)
        << static_cast<int>(c.profile) << " " << *c.text;
  }
}

TEST(CodexPredicatesTest, ProxyBaseUrls) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool matches;
  };
  // The row ending in "/v1/" is false because this function compares exactly and leaves trimming
  // to its callers. With port 0 the digits are free but must exist and be decimal, so "40123"
  // passes while an empty port and "4x" fail.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:15721/v1", "127.0.0.1", 15721, true},
                                         {"http://127.0.0.1:15721/v1", "0.0.0.0", 15721, true},
                                         {"http://[::1]:8080/v1", "::", 8080, true},
                                         {"http://[::1]:8080/v1", "[::1]", 8080, true},
                                         {"http://127.0.0.1:15722/v1", "127.0.0.1", 15721, false},
                                         {"https://127.0.0.1:15721/v1", "127.0.0.1", 15721, false},
                                         {"http://127.0.0.1:15721/v1/", "127.0.0.1", 15721, false},
                                         {"http://127.0.0.1:15721", "127.0.0.1", 15721, false},
                                         {"http://127.0.0.1:40123/v1", "127.0.0.1", 0, true},
                                         {"http://127.0.0.1:/v1", "127.0.0.1", 0, false},
                                         {"http://127.0.0.1:4x/v1", "127.0.0.1", 0, false}}) {
    EXPECT_EQ(is_proxy_base_url(c.url, c.host, c.port), c.matches) << c.url << " " << c.host << ":" << c.port;
  }
}

TEST(CodexPredicatesTest, OfficialRoutesToTheProxy) {
  struct Case {
    std::string name;
    std::string text;
    bool routes;
  };
  // The first row has spaces around the URL and two trailing slashes, so it passes only if both
  // are removed before the comparison. The inline-table row expects true here, whereas the strip
  // function leaves the same style of table alone.
  for (const auto& c : std::vector<Case>{
           {"openai_base_url without a provider", "openai_base_url = \" http://127.0.0.1:15721/v1// \"\n", true},
           {"openai_base_url with model_provider openai",
            "model_provider = \"openai\"\nopenai_base_url = \"http://127.0.0.1:15721/v1\"\n", true},
           {"openai_base_url elsewhere", "openai_base_url = \"https://api.openai.com/v1\"\n", false},
           {"custom requiring the official login",
            "model_provider = \"custom\"\n[model_providers.custom]\nrequires_openai_auth = true\n"
            "base_url = \"http://127.0.0.1:15721/v1/\"\n",
            true},
           {"custom not requiring it",
            "model_provider = \"custom\"\n[model_providers.custom]\nrequires_openai_auth = false\n"
            "base_url = \"http://127.0.0.1:15721/v1\"\n",
            false},
           {"custom as an inline table",
            "model_provider = \"custom\"\nmodel_providers = { custom = { requires_openai_auth = true, base_url = "
            "\"http://127.0.0.1:15721/v1\" } }\n",
            true},
           {"another provider", "model_provider = \"relay\"\nopenai_base_url = \"http://127.0.0.1:15721/v1\"\n", false},
           {"not TOML", "openai_base_url = ", false},
       }) {
    EXPECT_EQ(codex_config_routes_official_to_proxy(c.text, "127.0.0.1", 15721), c.routes) << c.name;
  }

  // The three refusals fail at different steps: the id appears only in a comment, the string is
  // never closed so the text does not parse, and the id is not mentioned at all.
  EXPECT_TRUE(codex_config_has_official_proxy_route("model_provider = \"vevodaz-official\"\n"));
  EXPECT_FALSE(codex_config_has_official_proxy_route("model_provider = \"custom\" # vevodaz-official\n"));
  EXPECT_FALSE(codex_config_has_official_proxy_route("model_provider = \"vevodaz-official\n"));
  EXPECT_FALSE(codex_config_has_official_proxy_route("model_provider = \"custom\"\n"));
}

// An empty `stripped` means that the text must come back unchanged, which saves repeating the long
// inputs. It cannot express an expected empty result; that case is checked through the settings
// further down.
TEST(CodexPredicatesTest, StripsOnlyTheUnifiedOfficialTable) {
  const std::string unified =
      "name = \"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = true\nwire_api = \"responses\"\n";
  struct Case {
    std::string name;
    std::string text;
    std::string stripped;
  };
  // The first two rows are the ones that change. In the first, the blank line before the removed
  // section goes with it and the user's comment stays; in the second, the other provider's table
  // keeps its own leading blank line. The last row does not parse, yet succeeds because
  // model_provider is not mentioned in it.
  for (const auto& c : std::vector<Case>{
           {"the only provider table", "# mine\nmodel = \"gpt-5.5\"\nmodel_provider = \"custom\"\n\n[model_providers.custom]\n" + unified,
            "# mine\nmodel = \"gpt-5.5\"\n"},
           {"beside a table of the user's",
            "model_provider = \"custom\"\n\n[model_providers.mine]\nname = \"Mine\"\n\n[model_providers.custom]\n" + unified,
            "\n[model_providers.mine]\nname = \"Mine\"\n"},
           {"a fifth key", "model_provider = \"custom\"\n[model_providers.custom]\n" + unified + "base_url = \"https://x\"\n",
            ""},
           {"an inline table",
            "model_provider = \"custom\"\nmodel_providers = { custom = { name = \"OpenAI\", requires_openai_auth = true, "
            "supports_websockets = true, wire_api = \"responses\" } }\n",
            ""},
           {"websockets off", "model_provider = \"custom\"\n[model_providers.custom]\nname = \"OpenAI\"\n"
                              "requires_openai_auth = true\nsupports_websockets = false\nwire_api = \"responses\"\n",
            ""},
           {"another provider selected", "model_provider = \"mine\"\n[model_providers.custom]\n" + unified, ""},
           {"no model_provider at all and not TOML", "= = =", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto out = strip_codex_unified_session_bucket(c.text);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(*out, c.stripped.empty() ? c.text : c.stripped);
  }

  // This text does name the key, so it reaches the parser and gives the error, unlike "= = ="
  // above.
  auto bad = strip_codex_unified_session_bucket("model_provider = ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("Invalid Codex config.toml: ")) << bad.error().to_string();

  json::value settings = json::object{{"auth", json::object()},
                                      {"config", "model_provider = \"custom\"\n[model_providers.custom]\n" + unified}};
  ASSERT_TRUE(strip_codex_unified_session_bucket_from_settings(settings).has_value());
  // Everything in the text belonged to the unified provider, so an empty string remains and the
  // "config" key itself is kept.
  EXPECT_EQ(settings.at("config").as_string(), "");
  json::value broken = json::object{{"config", "model_provider = "}};
  // Taken before the failing call, so that the last check can prove the settings were not touched.
  const json::value copy = broken;
  EXPECT_FALSE(strip_codex_unified_session_bucket_from_settings(broken).has_value());
  EXPECT_EQ(broken, copy);
}

}  // namespace
}  // namespace vevodaz::codex_config
