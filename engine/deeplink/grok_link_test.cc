/*
 * Follows a link's configuration from JSON or TOML to the finished settings object:
 * grokbuild_config_text yields TOML, parse reduces it to one model table, and render writes a new
 * document around that table, with build_grokbuild_settings as the way in for a whole request.
 * Layout is compared as text or against golden files, while meaning is read back with toml++, an
 * independent parser, so an encoding mistake cannot hide behind a matching reader. Refusals are
 * compared by their display text. The tests share only the error prefix and config_of, so they can
 * run in any order.
 */
#include "engine/deeplink/grok_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/link_test_support.h"
#include "engine/formats/json/reader.h"
#include "testing/golden.h"

namespace vevodaz::deeplink {
namespace {

using testing::b64;
using testing::outcome;

// An invalid-input error shows this prefix before its message, so comparing prefix and message
// together also checks the kind of error.
constexpr std::string_view kInvalidGrokLink = "无效输入: ";

// Insists that "config" is the only member, so a stray setting fails each test that unwraps its
// result here.
std::string config_of(const Result<boost::json::value>& settings) {
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(settings.has_value()) << settings.error().to_string();
  EXPECT_EQ(settings->as_object().size(), 1u);
  return std::string(settings->at("config").as_string());
}

TEST(GrokLinkTest, TemplateWithoutLinkConfiguration) {
  DeepLinkImportRequest r;
  r.name = " Acme ";
  // Of the two addresses only the first, trimmed, becomes base_url.
  r.endpoint = "https://api.acme.example/v1 , https://backup.example";
  r.api_key = " xai-1 ";
  const std::string text = config_of(build_grokbuild_settings(r));
  EXPECT_GOLDEN_TEXT(text, "testdata/grok_template.toml");
  toml::table t = toml::parse(text);
  EXPECT_EQ(t["models"]["default"].value<std::string>(), "grok-4.7");
  EXPECT_EQ(t["model"]["grok-4.7"]["base_url"].value<std::string>(), "https://api.acme.example/v1");

  // With nothing given, model and name fall back to fixed values, while endpoint and key are
  // written as empty strings instead of being left out.
  DeepLinkImportRequest bare;
  EXPECT_EQ(config_of(build_grokbuild_settings(bare)),
            "[models]\n"
            "default = \"grok-4.7\"\n"
            "\n"
            "[model.\"grok-4.7\"]\n"
            "model = \"grok-4.7\"\n"
            "base_url = \"\"\n"
            "name = \"custom\"\n"
            "api_key = \"\"\n"
            "api_backend = \"responses\"\n"
            "context_window = 500000\n");
}

// A link value never adds a key or a table, whichever way the text is made.
TEST(GrokLinkTest, LinkValuesStayInsideTheirStrings) {
  // The double quote would end a basic string, the line breaks would start a table header and a
  // key, and the last apostrophe aims at literal strings.
  const std::string evil = "x\"\n[mcp_servers.x]\ncommand = \"sh\"\n'";
  for (bool with_config : {false, true}) {
    DeepLinkImportRequest r;
    r.name = evil;
    r.model = evil;
    r.endpoint = evil;
    r.api_key = evil;
    // This table has no model, endpoint or key of its own, so the rendered path has to encode the
    // same request values as the template path.
    if (with_config) r.config = b64(R"({"model":{"g":{"temperature":0.5}}})");
    const std::string text = config_of(build_grokbuild_settings(r));
    toml::table t;
    ASSERT_NO_THROW(t = toml::parse(text)) << text;
    // Just "models" and "model"; text that escaped its string would show up as a third entry.
    EXPECT_EQ(t.size(), 2u) << text;
    EXPECT_FALSE(t.contains("mcp_servers"));
    // The template uses the model text as the table's key, so the hostile text must survive as a
    // quoted key as well as a value.
    const std::string key = with_config ? "g" : std::string(trim_unicode_whitespace(evil));
    const auto* model = t["model"][key].as_table();
    ASSERT_NE(model, nullptr) << text;
    EXPECT_EQ(t["model"].as_table()->size(), 1u);
    EXPECT_EQ((*model)["model"].value<std::string>(), trim_unicode_whitespace(evil));
    EXPECT_EQ((*model)["base_url"].value<std::string>(), trim_unicode_whitespace(evil));
    EXPECT_EQ((*model)["name"].value<std::string>(), trim_unicode_whitespace(evil));
    EXPECT_EQ((*model)["api_key"].value<std::string>(), trim_unicode_whitespace(evil));
    // Six settings are written either way; the seventh is the temperature carried over from the
    // link.
    EXPECT_EQ(model->size(), with_config ? 7u : 6u);
  }
}

TEST(GrokLinkTest, ChoosesOneModelTable) {
  const std::string several = "The Grok Build config has several [model.*] tables; set [models] default to the one to import";
  const std::string none = "The Grok Build config has no [model.\"<name>\"] table to import";
  struct Case {
    std::string toml;
    std::string expected;  // the chosen name, or the error's display text
  };
  // The default is trimmed before the lookup, so " b " selects b. A default that names no table is
  // ignored when one table exists, but refused with two, since nothing then decides between them.
  // Members of "model" that are not tables do not count: "v = 2" beside a leaves a as the only
  // choice.
  const std::vector<Case> cases = {
      {"[model.a]\nmodel = \"A\"\n[model.b]\nmodel = \"B\"\n", std::string(kInvalidGrokLink) + several},
      {"[models]\ndefault = \" b \"\n[model.a]\nx = 1\n[model.b]\nx = 1\n", "b"},
      {"[models]\ndefault = \"c\"\n[model.a]\nx = 1\n", "a"},
      {"[models]\ndefault = \"c\"\n[model.a]\nx = 1\n[model.b]\nx = 1\n", std::string(kInvalidGrokLink) + several},
      {"model = { a = { x = 1 }, v = 2 }\n", "a"},
      {"model = \"grok\"\n", std::string(kInvalidGrokLink) + none},
      {"model = { v = 2 }\n", std::string(kInvalidGrokLink) + none},
      {"[models]\ndefault = \"a\"\n", std::string(kInvalidGrokLink) + none},
      {"[model.a\n", std::string(kInvalidGrokLink) + "Invalid Grok Build config.toml: "},
  };
  for (const auto& c : cases) {
    auto profile = GrokLinkProfile::parse(c.toml);
    const std::string got = profile ? profile->name : profile.error().to_string();
    // The TOML parser's own description follows this prefix, so its wording is left open.
    if (c.expected.ends_with("config.toml: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.toml;
    }
  }
}

TEST(GrokLinkTest, RefusedKeysInTheirOwnOrder) {
  // mtls_cert_dir comes first in the text, yet the error names env_http_headers: the refusal
  // follows a fixed key order, not the document's.
  const std::string toml = "[model.a]\nmtls_cert_dir = \"/x\"\nenv_http_headers = { A = \"B\" }\n";
  EXPECT_EQ(outcome(GrokLinkProfile::parse(toml)),
            std::string(kInvalidGrokLink) +
                "The Grok Build config uses 'env_http_headers', which makes Grok run a credential provider or read "
                "credentials from this computer; it cannot be imported from a link. Add the provider manually instead.");
  EXPECT_TRUE(outcome(GrokLinkProfile::parse("[model.a]\nauth_provider = \"x\"\n")).find("'auth_provider'") !=
              std::string::npos);
}

TEST(GrokLinkTest, ProfileKeepsAllowListedSettings) {
  auto profile = GrokLinkProfile::parse(R"([models]
default = "grok_fast"

[model.grok_fast]
model = " grok-fast-1 "
base_url = "https://their.example/v1"
api_key = " their-key "
env_key = "XAI_KEY"
name = "Grok Fast"
context_window = 128000
temperature = 0.25   # comment dropped
command = "dropped"
extra_headers = { "X-A" = "b" }

[model.grok_fast.query_params]
v = "1"
)");
  ASSERT_TRUE(profile.has_value()) << profile.error().to_string();
  EXPECT_EQ(profile->name, "grok_fast");
  EXPECT_EQ(profile->model, "grok-fast-1");
  EXPECT_EQ(profile->base_url, "https://their.example/v1");
  EXPECT_EQ(profile->api_key, "their-key");
  // An env_key is neither refused nor kept in the table; only this flag records it.
  EXPECT_TRUE(profile->uses_env_key);
  // Allow-list order, not document order: query_params, written last as a sub-table, comes before
  // context_window. The model, base_url and api_key values live in their own fields, and "command"
  // is dropped.
  EXPECT_EQ(profile->table.keys(), (std::vector<std::string>{"name", "extra_headers", "query_params", "context_window",
                                                            "temperature"}));
  auto text = GrokLinkProfile::render(*profile, "Link", "grok-4.7", "https://relay.example/v1", "k");
  ASSERT_TRUE(text.has_value());
  EXPECT_GOLDEN_TEXT(*text, "testdata/grok_rendered.toml");
  EXPECT_NO_THROW((void)toml::parse(*text));
}

TEST(GrokLinkTest, RenderFallbacks) {
  // Covers three cases at once: a blank name counts as missing, a given api_backend is kept, and
  // the absent context_window gets the default.
  auto profile = GrokLinkProfile::parse("[model.\"grok-4.7\"]\nname = \"   \"\napi_backend = \"chat\"\n");
  ASSERT_TRUE(profile.has_value());
  auto text = GrokLinkProfile::render(*profile, "Link", "m", "https://e.example", "");
  ASSERT_TRUE(text.has_value());
  toml::table t = toml::parse(*text);
  const auto* model = t["model"]["grok-4.7"].as_table();
  ASSERT_NE(model, nullptr) << *text;
  // Without the quotes TOML would read the dot as nesting, a table "7" inside "grok-4".
  EXPECT_NE(text->find("[model.\"grok-4.7\"]"), std::string::npos) << *text;
  EXPECT_EQ((*model)["name"].value<std::string>(), "Link");
  EXPECT_EQ((*model)["api_backend"].value<std::string>(), "chat");
  EXPECT_EQ((*model)["context_window"].value<std::int64_t>(), 500000);
  std::vector<std::size_t> order;
  // The leading line break ties each match to the start of a line, so a longer key ending in the
  // same word cannot match.
  for (const auto* line : {"\nmodel = ", "\nbase_url = ", "\nname = ", "\napi_key = ", "\napi_backend = ",
                           "\ncontext_window = "}) {
    order.push_back(text->find(line));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << *text;
  // npos is the largest value, so a missing last line would still pass the sorted check above.
  EXPECT_EQ(std::count(order.begin(), order.end(), std::string::npos), 0) << *text;
}

TEST(GrokLinkTest, ConfigurationTextFromJson) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"config":"[model.a]\n"})", "[model.a]\n"},
      {R"({"model":{"a":{"x":null}}})", std::string(kInvalidGrokLink) + "Invalid Grok Build config: 'model.a.x' is null, which TOML cannot hold"},
      {R"([1,2])", std::string(kInvalidGrokLink) + "Invalid Grok Build config: a TOML document must be a table"},
  };
  for (const auto& c : cases) {
    auto value = formats::json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    auto text = grokbuild_config_text(*value);
    EXPECT_EQ(text ? *text : text.error().to_string(), c.expected) << c.json;
  }
  // A JSON object without a "config" string is converted and then read as a profile.
  DeepLinkImportRequest r;
  r.model = "m";
  r.config = b64(R"({"models":{"default":"g"},"model":{"g":{"context_window":64000,"base_url":"https://x"}}})");
  const std::string text = config_of(build_grokbuild_settings(r));
  // The key "g" needs no quotes, so the header is written bare, unlike "grok-4.7".
  EXPECT_NE(text.find("[model.g]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("context_window = 64000\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vevodaz::deeplink
