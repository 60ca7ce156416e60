/*
 * Checks how a Codex import link becomes settings holding an `auth` object and a `config` TOML
 * text. The cases follow the route build_codex_settings takes: config_text looks for TOML in the
 * decoded link configuration, CodexLinkConfig::parse picks one provider table and filters it, and
 * render writes that table as `custom` with the link's own values. Without usable text a fixed
 * template is filled in instead. Expected texts are compared exactly or against golden files, so
 * key order and spacing count as behaviour.
 */
#include "engine/deeplink/codex_link.h"

#include <gtest/gtest.h>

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
using testing::json_text;
using testing::outcome;

// The label that opens the display text of an invalid-input error; expected messages are built as
// this prefix plus the English detail.
constexpr std::string_view kInvalid = "无效输入: ";

// The text toml++ reads back, or a failure naming the parser's complaint.
::testing::AssertionResult parses_as_toml(const std::string& text) {
  // toml::parse reports bad text by throwing, so the exception is turned into a failure that also
  // prints the text that did not parse.
  try {
    (void)toml::parse(text);
    return ::testing::AssertionSuccess();
  } catch (const toml::parse_error& e) {
    return ::testing::AssertionFailure() << e.description() << "\n" << text;
  }
}

// The values are untidy on purpose: the endpoint lists two URLs, the first with extra slashes, and
// the key has blanks around it. Tests that need a tidy value set it again afterwards. The
// configuration is passed as plain JSON and encoded here, as a link would carry it.
DeepLinkImportRequest request(std::optional<std::string> config_json = {}) {
  DeepLinkImportRequest r;
  r.resource = "provider";
  r.app = "codex";
  r.name = "Relay";
  r.endpoint = "https://relay.example/v1//, https://backup.example";
  r.api_key = " sk-1 ";
  r.model = "gpt-5";
  if (config_json) r.config = b64(*config_json);
  return r;
}

// at() throws when `config` is absent, so callers first assert that the build succeeded.
std::string config_of(const boost::json::value& settings) {
  return std::string(settings.at("config").as_string());
}

TEST(CodexLinkTest, TemplateWithoutLinkConfiguration) {
  auto settings = build_codex_settings(request());
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  // The auth object keeps the key exactly as the link gave it, blanks included.
  EXPECT_EQ(json_text(settings->at("auth")), R"({"OPENAI_API_KEY":" sk-1 "})");
  // Boost.JSON objects keep insertion order, so this pins `auth` as the first member written.
  EXPECT_EQ(settings->as_object().begin()->key(), "auth");
  EXPECT_GOLDEN_TEXT(config_of(*settings), "testdata/codex_template.toml");
  EXPECT_TRUE(parses_as_toml(config_of(*settings)));
}

TEST(CodexLinkTest, TemplateDefaults) {
  DeepLinkImportRequest r;
  // A space, U+0001, DEL, U+0085 in its two UTF-8 bytes, and a space: nothing visible is left, so
  // the name falls back to "custom". The unset model, endpoint and key give the default model, an
  // empty base_url and a JSON null.
  r.name = " \x01\x7F\xC2\x85 ";
  auto settings = build_codex_settings(r);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(json_text(settings->at("auth")), R"({"OPENAI_API_KEY":null})");
  EXPECT_EQ(config_of(*settings),
            "model_provider = \"custom\"\n"
            "model = \"gpt-5-codex\"\n"
            "model_reasoning_effort = \"high\"\n"
            "\n"
            "[model_providers.custom]\n"
            "name = \"custom\"\n"
            "base_url = \"\"\n"
            "wire_api = \"responses\"\n"
            "requires_openai_auth = true\n");
  // The literal is split after \x01 because a hex escape takes all the hex digits that follow and
  // would swallow the "c".
  r.name = "A\x01" "c\xC2\x9F" "me";  // control characters inside are dropped
  EXPECT_NE(config_of(*build_codex_settings(r)).find("name = \"Acme\""), std::string::npos);
}

// A link value never adds a key or a table, whichever way the text is made.
TEST(CodexLinkTest, LinkValuesStayInsideTheirStrings) {
  // Written without escaping, the quote would close the string and the line feed would open a new
  // table. The value has no comma and no blanks at its ends, so endpoint splitting and trimming
  // leave it whole and the checks below can ask for exact equality.
  const std::string evil = "x\"\n[mcp_servers.x]\ncommand = \"sh\"\n'";
  // false goes through the template and true through parse and render, which build the text
  // separately and so each need the check.
  for (bool with_config : {false, true}) {
    DeepLinkImportRequest r;
    r.name = evil;
    r.model = evil;
    r.endpoint = evil;
    r.api_key = evil;
    if (with_config) r.config = b64(R"({"model_providers":{"p":{"experimental_bearer_token":"t"}}})");
    auto settings = build_codex_settings(r);
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    const std::string text = config_of(*settings);
    // Must be asserted before the next line, where toml::parse would throw out of the test on bad
    // text.
    ASSERT_TRUE(parses_as_toml(text));
    toml::table t = toml::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : t) keys.emplace_back(k.str());
    // toml++ iterates a table in sorted key order, not file order, so these lists are
    // alphabetical. Only the template adds model_reasoning_effort; render writes it just when the
    // link's file has it.
    const std::vector<std::string> expected_keys =
        with_config ? std::vector<std::string>{"model", "model_provider", "model_providers"}
                    : std::vector<std::string>{"model", "model_provider", "model_providers", "model_reasoning_effort"};
    EXPECT_EQ(keys, expected_keys) << text;
    EXPECT_FALSE(t.contains("mcp_servers")) << text;
    EXPECT_EQ(t["model"].value<std::string>(), evil);
    const auto* custom = t["model_providers"]["custom"].as_table();
    ASSERT_NE(custom, nullptr);
    // The link's table `p` comes out under the name `custom`, not beside it.
    EXPECT_EQ(t["model_providers"].as_table()->size(), 1u);
    EXPECT_EQ((*custom)["base_url"].value<std::string>(), evil);
    // Names lose their control characters (the line feeds) but nothing else.
    EXPECT_EQ((*custom)["name"].value<std::string>(), "x\"[mcp_servers.x]command = \"sh\"'");
    if (with_config) {
      EXPECT_EQ((*custom)["experimental_bearer_token"].value<std::string>(), evil);
    }
    // name, base_url, wire_api and requires_openai_auth make four; the bearer token is the fifth,
    // present because table `p` had one.
    EXPECT_EQ(custom->size(), with_config ? 5u : 4u);
  }
}

TEST(CodexLinkTest, ChoosesOneProviderTable) {
  struct Case {
    std::string toml;
    std::optional<std::string> chosen_name;  // the "name" of the chosen table
  };
  // A model_provider value is trimmed and then decides alone: "c" with tables a and b chooses
  // nothing. Without it a single table is taken, but two are ambiguous and give none. Inline
  // tables count as tables, while `b = 1` does not.
  const std::vector<Case> cases = {
      {"model_provider = \"a\"\n[model_providers.a]\nname = \"A\"\n[model_providers.b]\nname = \"B\"\n", "A"},
      {"model_provider = \" a \"\n[model_providers.a]\nname = \"A\"\n", "A"},
      {"model_provider = \"c\"\n[model_providers.a]\nname = \"A\"\n[model_providers.b]\nname = \"B\"\n", {}},
      {"[model_providers.b]\nname = \"B\"\n", "B"},
      {"[model_providers.a]\nname = \"A\"\n[model_providers.b]\nname = \"B\"\n", {}},
      {"model_providers = { b = { name = \"B\" } }\n", "B"},
      {"model_providers = { b = 1 }\n", {}},
      {"model_providers = 1\n", {}},
  };
  for (const auto& c : cases) {
    auto config = CodexLinkConfig::parse(c.toml);
    ASSERT_TRUE(config.has_value()) << c.toml;
    // Asserted before the name is read, since the branch below dereferences the table.
    ASSERT_EQ(config->provider_table.has_value(), c.chosen_name.has_value()) << c.toml;
    if (c.chosen_name) {
      EXPECT_EQ(*config->provider_table->get("name")->as_string(), *c.chosen_name);
    }
  }
  // Without a chosen table the rendered text still has the custom provider.
  auto none = CodexLinkConfig::parse("model_provider = \"c\"\n[model_providers.a]\nname = \"A\"\n");
  // "c" names no table, and the lone table `a` is not used in its place: the name comes from the
  // argument. No bearer token line appears, because no chosen table had one.
  auto text = CodexLinkConfig::render(*none, "N", "https://e.example", "m", "");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "model_provider = \"custom\"\n"
            "model = \"m\"\n"
            "\n"
            "[model_providers.custom]\n"
            "name = \"N\"\n"
            "base_url = \"https://e.example\"\n"
            "wire_api = \"responses\"\n"
            "requires_openai_auth = true\n");
}

TEST(CodexLinkTest, RefusesTablesThatRunCommandsOrReadCredentials) {
  const std::string refused =
      "which makes Codex run a command or read credentials from this computer; it cannot be imported from a link. "
      "Add the provider manually instead.";
  struct Case {
    std::string toml;
    std::string expected;
  };
  // A refused key counts by its presence, whatever its value: `gateway_oauth = true` is enough.
  // The first case puts env_http_headers ahead of auth, and the message names auth.
  const std::vector<Case> cases = {
      {"[model_providers.p]\nenv_http_headers = { A = \"B\" }\nauth = { command = \"x\" }\n",
       std::string(kInvalid) + "The Codex config uses 'auth', " + refused},
      {"[model_providers.p]\n[model_providers.p.aws]\nprofile = \"x\"\n",
       std::string(kInvalid) + "The Codex config uses 'aws', " + refused},
      {"[model_providers.p]\ngateway_oauth = true\n", std::string(kInvalid) + "The Codex config uses 'gateway_oauth', " + refused},
      // A refused key in a table that was not chosen does not matter.
      {"model_provider = \"a\"\n[model_providers.a]\nname = \"A\"\n[model_providers.b]\nauth = 1\n", "ok"},
      {"model = \n", std::string(kInvalid) + "Invalid Codex config.toml: "},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(CodexLinkConfig::parse(c.toml));
    // What follows this prefix is the parser's own wording, so only the start is compared.
    if (c.expected.ends_with("config.toml: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.toml;
    }
  }
}

TEST(CodexLinkTest, EnvKeyIsNotedButNotCopied) {
  // Either key alone sets the flag, and neither may stay in the kept table, where render could
  // write it out.
  for (std::string_view key : {"env_key", "env_key_instructions"}) {
    auto config = CodexLinkConfig::parse(fmt::format("[model_providers.p]\nname = \"P\"\n{} = \"X\"\n", key));
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->uses_env_key);
    EXPECT_FALSE(config->provider_table->contains(key));
  }
  EXPECT_FALSE(CodexLinkConfig::parse("[model_providers.p]\nname = \"P\"\n")->uses_env_key);
}

TEST(CodexLinkTest, RendersTheKeptSettingsAroundTheLinksOwnValues) {
  const std::string link_toml = R"(# the link's own file
model = "their-model"   # not copied
review_model = 'o3'
model_reasoning_effort = "low"
web_search = "live"
model_context_window = 0x10000
model_provider = "p"
unknown_key = "dropped"

[agents]
default_subagent_model = "mini"
other = "dropped"

[memories]
consolidation_model = "c"

[model_providers.p]
name = "  Their Relay  "
base_url = "https://their.example/v1"
wire_api = "chat"
requires_openai_auth = false
experimental_bearer_token = "their-token"
env_key = "X"
command = "dropped"
query_params = { "api-version" = "1" }
model_catalog_url = "https://relay.example:443/catalog.json"

[model_providers.p.http_headers]
"X-Team" = "t"   # comment dropped
)";
  // The file mixes kept keys, dropped keys, comments, a hexadecimal integer and both header and
  // inline tables, so the golden text shows what survives and in which form.
  auto config = CodexLinkConfig::parse(link_toml);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(CodexLinkConfig::model(*config), "their-model");
  EXPECT_EQ(CodexLinkConfig::base_url(*config), "https://their.example/v1");
  // model_catalog_url is on relay.example, as is the endpoint passed here, while the file's own
  // base_url is on their.example. Rendering succeeds because the origin is compared with the
  // argument, not with the file's value.
  auto text = CodexLinkConfig::render(*config, "Relay", "https://relay.example/v1", "gpt-5", "sk-1");
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_GOLDEN_TEXT(*text, "testdata/codex_rendered.toml");
  EXPECT_TRUE(parses_as_toml(*text));

  // The same through the settings builder, from a JSON object holding the text.
  boost::json::object wrapped;
  wrapped["auth"] = boost::json::object{{"OPENAI_API_KEY", "ignored"}};
  wrapped["config"] = link_toml;
  DeepLinkImportRequest r = request(json_text(wrapped));
  r.api_key = "sk-1";
  auto settings = build_codex_settings(r);
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  EXPECT_EQ(config_of(*settings), *text);
}

TEST(CodexLinkTest, WireApiNameAndBearerFallbacks) {
  auto config = CodexLinkConfig::parse(
      "[model_providers.p]\nname = \"   \"\nexperimental_bearer_token = \"t\"\nwire_api = 3\n");
  ASSERT_TRUE(config.has_value());
  // A blank name counts as missing and takes the link's name. A wire_api of the wrong type is
  // still copied, since only its absence brings the default. The token line stays because the file
  // had one, but holds the link's key, even an empty one.
  auto text = CodexLinkConfig::render(*config, "Link Name", "https://e.example", "m", "");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("name = \"Link Name\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("wire_api = 3\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("experimental_bearer_token = \"\"\n"), std::string::npos) << *text;
  // The file's own token must not survive anywhere in the text.
  EXPECT_EQ(text->find("\"t\""), std::string::npos) << *text;
}

TEST(CodexLinkTest, ModelCatalogMustShareTheEndpointsOrigin) {
  struct Case {
    std::string catalog;
    std::string base_url;
    bool accepted;
  };
  // An origin is scheme, host and port. Port 443 equals the https default, and host case and outer
  // blanks do not matter. A subdomain, another port, a relative path or an empty endpoint is
  // refused, and so is an unknown scheme such as foo, even when both sides look alike.
  const std::vector<Case> cases = {
      {"https://relay.example:443/c.json", "https://relay.example/v1", true},
      {" https://RELAY.example/c.json ", "https://relay.example/v1", true},
      {"http://relay.example/c.json", "https://relay.example/v1", false},
      {"https://relay.example:8443/c.json", "https://relay.example/v1", false},
      {"https://cdn.relay.example/c.json", "https://relay.example/v1", false},
      {"/c.json", "https://relay.example/v1", false},
      {"https://relay.example/c.json", "", false},
      {"foo://relay.example/c.json", "foo://relay.example/v1", false},
  };
  for (const auto& c : cases) {
    auto config = CodexLinkConfig::parse(
        fmt::format("[model_providers.p]\nmodel_catalog_url = \"{}\"\n", c.catalog));
    // parse accepts all of these URLs: the endpoint is known only to render, so the check belongs
    // there.
    ASSERT_TRUE(config.has_value());
    auto text = CodexLinkConfig::render(*config, "n", c.base_url, "m", "");
    if (c.accepted) {
      EXPECT_TRUE(text.has_value()) << c.catalog;
    } else {
      ASSERT_FALSE(text.has_value()) << c.catalog;
      EXPECT_EQ(text.error().to_string(),
                fmt::format("{}'model_catalog_url' must be on the same origin as the endpoint '{}', got '{}'",
                            kInvalid, c.base_url, std::string(trim_unicode_whitespace(c.catalog))));
    }
  }
}

TEST(CodexLinkTest, WhichConfigurationsCarryCodexText) {
  struct Case {
    std::string json;
    std::string expected;  // "none", the text, or the error's display text
  };
  // A string under `config` is returned unchanged. An object with `auth`, or with a `config` that
  // is not a string, carries no text, and neither does an empty object or an array. Other objects
  // are converted to TOML, which has no null and stops at 9223372036854775807, so
  // 18446744073709551615 is an error.
  const std::vector<Case> cases = {
      {R"({"auth":{"OPENAI_API_KEY":"k"},"config":"model = \"x\"\n"})", "model = \"x\"\n"},
      {R"({"config":"a = 1"})", "a = 1"},
      {R"({"auth":{"OPENAI_API_KEY":"k"}})", "none"},
      {R"({"auth":{},"config":5})", "none"},
      {R"({"config":5})", "none"},
      {R"({})", "none"},
      {R"([1])", "none"},
      {R"({"model":"m","list":[1,null]})", "无效输入: Invalid Codex config: 'list[1]' is null, which TOML cannot hold"},
      {R"({"n":18446744073709551615})",
       "无效输入: Invalid Codex config: 'n' is 18446744073709551615, beyond TOML's 64-bit signed integers"},
  };
  for (const auto& c : cases) {
    auto value = formats::json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    auto text = codex_link::config_text(*value);
    // The result has two layers: an error first, then an optional that is empty when the
    // configuration carries no Codex text.
    EXPECT_EQ(!text ? text.error().to_string() : *text ? **text : "none", c.expected) << c.json;
  }
  // A bare object of settings is written as TOML and read back.
  auto value = formats::json::parse(R"({"model":"m","model_providers":{"p":{"name":"P","wire_api":"chat"}}})");
  auto text = codex_link::config_text(*value);
  ASSERT_TRUE(text.has_value() && text->has_value());
  // The nested object becomes the table model_providers.p, which parse chooses without a
  // model_provider because it is the only one.
  auto config = CodexLinkConfig::parse(**text);
  ASSERT_TRUE(config.has_value()) << **text;
  EXPECT_EQ(CodexLinkConfig::model(*config), "m");
  EXPECT_EQ(*config->provider_table->get("wire_api")->as_string(), "chat");
}

TEST(CodexLinkTest, BuilderFallsBackToTheTemplate) {
  // Both configurations decode well but carry no Codex text, so the result must equal the one for
  // a link with no configuration.
  for (std::string json : {R"({"auth":{"OPENAI_API_KEY":"k"}})", R"({})"}) {
    auto settings = build_codex_settings(request(json));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(config_of(*settings), config_of(*build_codex_settings(request()))) << json;
  }
  DeepLinkImportRequest r = request();
  // Set directly, not through b64, because "!" is outside the Base64 alphabet. A configuration
  // that cannot be decoded is an error and does not fall back to the template.
  r.config = "!!!";
  EXPECT_TRUE(outcome(build_codex_settings(r)).starts_with("无效输入: config 参数 Base64 解码失败"));
}

}  // namespace
}  // namespace vevodaz::deeplink
