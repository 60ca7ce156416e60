/*
 * Pins the conversion of provider settings to DeepSeek Harness nodes and back, and the credential
 * document beside them. native_provider turns settings into a node plus a credentials text,
 * update_provider puts such a node into a profile's YAML, and get_providers reads the profiles
 * back as settings with the key looked up. Most results are compared as exact text, so key order,
 * quoting and kept comments are part of what is checked. Cases that depend on environment
 * variables or files under .dsh use a fixture with its own home.
 */
#include "engine/tools/dsh_config/providers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "engine/formats/json/writer.h"
#include "engine/tools/dsh_config/credentials.h"
#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace bj = boost::json;

// Comparing serialised text makes key order count, which equality of Boost.JSON objects ignores.
// The result is dereferenced unchecked, so pass only values that can be written.
std::string compact(const bj::value& v) { return *formats::json::write_compact(v); }

// One input for many rules: "kind", "enabled" and the top-level "headers" must vanish, the unknown
// "extra" must pass through, and each model carries a different mix of null, malformed and unknown
// values.
const char* kSettings = R"({
  "name": "My GW", "api": "openai-completions", "kind": "x", "enabled": true, "headers": {"ignored": "y"},
  "extra": 1,
  "options": {"baseURL": "https://gw.example.com/v1", "apiKey": "sk-new", "headers": {"X-A": "1"}},
  "models": {
    "m1": {"name": "M1", "limit": {"context": 1000, "output": null},
           "modalities": {"input": ["text", "image"], "output": ["text"]}, "reasoning": true},
    "m2": {"reasoning": false, "input": "bad"},
    "m3": {"reasoningEfforts": {"high": "high", "turbo": "x"}}
  }
})";

TEST(DshProviders, NativeNodeKeepsKeyOrderRulesAndStoresTheKey) {
  auto native = native_provider("my-gw", bj::parse(kSettings), "");
  ASSERT_TRUE(native.has_value()) << native.error().to_string();
  // For m1, limit.context 1000 becomes contextWindow, the null output limit leaves no field, and
  // reasoning true expands to four effort levels. m2 keeps an explicit false and loses its
  // non-list input; m3 loses only the unknown "turbo". Each id is put last in its model, and
  // "models" comes first although the settings list it last. The headers come from options, not
  // from the top level.
  EXPECT_EQ(compact(native->node),
            R"({"models":[{"name":"M1","contextWindow":1000,"input":["text","image"],)"
            R"("reasoningEfforts":{"off":null,"low":"low","medium":"medium","high":"high"},"id":"m1"},)"
            R"({"reasoningEfforts":false,"id":"m2"},{"reasoningEfforts":{"high":"high"},"id":"m3"}],)"
            R"("api":"openai-completions","extra":1,"displayName":"My GW","baseURL":"https://gw.example.com/v1",)"
            R"("headers":{"X-A":"1"},"apiKeyEnv":"VANTREL_DSH_MY_GW"})");
  // An empty credentials text starts a new document, and the key is filed under the same name that
  // the node's apiKeyEnv carries.
  EXPECT_EQ(native->credentials_text,
            "version: 1\n"
            "refs:\n"
            "  VANTREL_DSH_MY_GW: sk-new\n"
            "records: {}\n");
}

TEST(DshProviders, ReferenceNames) {
  // The provider id is put in capitals and its hyphens become underscores, since a hyphen cannot
  // stand in a shell variable name; digits stay.
  EXPECT_EQ(api_key_reference("my-gw-2"), "VANTREL_DSH_MY_GW_2");
  EXPECT_EQ(api_key_reference("a"), "VANTREL_DSH_A");
}

class DshProvidersHomeTest : public testing::TempHomeTest {};

TEST_F(DshProvidersHomeTest, AKeyTheReferenceAlreadyHoldsStaysWhereItIs) {
  bj::value settings = bj::parse(kSettings);
  // The settings bring their own reference, and the environment holds the very key that
  // options.apiKey asks for, so there is nothing to store.
  settings.as_object()["apiKeyEnv"] = "MY_ENV_KEY";
  home_.set_env("MY_ENV_KEY", "sk-new");
  const std::string credentials = "# mine\nversion: 1\nrefs: {OTHER: x}\n";
  auto same = native_provider("my-gw", settings, credentials);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  // Equality down to the comment and the flow-style refs shows that the text is handed back as it
  // came, not parsed and written out again.
  EXPECT_EQ(same->credentials_text, credentials);
  EXPECT_EQ(same->node.at("apiKeyEnv"), "MY_ENV_KEY");

  // The document's own entry counts as well as the environment.
  home_.set_env("MY_ENV_KEY", "something else");
  // The environment value no longer matches, so only the refs entry can account for the text
  // coming back unchanged.
  auto from_refs = native_provider("my-gw", settings, "version: 1\nrefs: {MY_ENV_KEY: sk-new}\n");
  ASSERT_TRUE(from_refs.has_value());
  EXPECT_EQ(from_refs->credentials_text, "version: 1\nrefs: {MY_ENV_KEY: sk-new}\n");

  // A different key goes under the provider's own name; the document is written anew.
  auto changed = native_provider("my-gw", settings, credentials);
  // Neither the environment nor refs gives sk-new for MY_ENV_KEY now. The key therefore moves to
  // the provider's own reference instead of overwriting what MY_ENV_KEY stands for.
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->node.at("apiKeyEnv"), "VANTREL_DSH_MY_GW");
  // Writing the document anew drops the comment and the flow style but keeps the OTHER entry. No
  // "records" line is added, unlike in a document started from empty text.
  EXPECT_EQ(changed->credentials_text, "version: 1\nrefs:\n  OTHER: x\n  VANTREL_DSH_MY_GW: sk-new\n");

  // No key (or a blank one): the credentials are not touched, the reference stays.
  settings.as_object()["options"].as_object()["apiKey"] = "  ";
  // The environment still holds a different value for MY_ENV_KEY, yet without a key to store that
  // mismatch does not move the reference.
  auto keyless = native_provider("my-gw", settings, credentials);
  ASSERT_TRUE(keyless.has_value());
  EXPECT_EQ(keyless->credentials_text, credentials);
  EXPECT_EQ(keyless->node.at("apiKeyEnv"), "MY_ENV_KEY");
}

TEST(DshProviders, NativeProviderRefusesBadSettingsAndUnsupportedCredentials) {
  // The id alone causes this refusal: the same settings and empty credentials are accepted above
  // under "my-gw".
  auto invalid = native_provider("Bad Key", bj::parse(kSettings), "");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is<AppError::InvalidInput>());
  // Here the id is fine and the document's version is not. The conversion fails as a whole rather
  // than returning a node whose key could not be stored.
  auto unsupported = native_provider("gw", bj::parse(kSettings), "version: 2\n");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().to_string(),
            "配置错误: Unsupported DeepSeek Harness credential document; migrate it in DeepSeek Harness first");
}

TEST(DshProviders, ReasoningEffortsNormalise) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: nothing
  };
  // Of the values that are not objects only false survives; true and null give nothing. In an
  // object, unknown levels and non-text values go while a null level stays, and an object left
  // with no entry gives nothing rather than {}. A "false" key is renamed to "off", unless "off" is
  // there already, in which case its own value wins.
  for (const Case& c : {Case{"false", "false"}, Case{"true", nullptr}, Case{"null", nullptr}, Case{"\"high\"", nullptr},
                        Case{"[\"high\"]", nullptr}, Case{"{}", nullptr}, Case{R"({"turbo":"x"})", nullptr},
                        Case{R"({"high":"high","turbo":"x","low":null,"max":3})", R"({"high":"high","low":null})"},
                        Case{R"({"false":null,"low":"l"})", R"({"off":null,"low":"l"})"},
                        Case{R"({"off":"o","false":null})", R"({"off":"o"})"}}) {
    auto out = normalize_reasoning_efforts(bj::parse(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.in;
    } else {
      ASSERT_TRUE(out.has_value()) << c.in;
      EXPECT_EQ(compact(*out), c.out) << c.in;
    }
  }
}

TEST(DshProviders, NodeToSettings) {
  // The list holds the id "a" twice, one model without an id, and one whose efforts are a plain
  // text.
  bj::object node = bj::parse(R"({"api":"anthropic-messages","models":[
      {"id":"a","contextWindow":100,"reasoningEfforts":{"high":"high","turbo":"x"},"input":["text"]},
      {"name":"no id"},
      {"id":"b","maxTokens":5,"reasoningEfforts":"yes"},
      {"id":"a","maxTokens":7}]})")
                      .as_object();
  bj::object settings = node_to_settings("gw", node, "sk");
  // The later "a" replaces the earlier one whole: contextWindow 100 is gone, and only maxTokens 7
  // with its limit.output remains, still in first place. The model without an id is dropped, as is
  // the text "yes". With no displayName the provider key serves as the name, and a missing baseURL
  // is written as null.
  EXPECT_EQ(compact(settings),
            R"({"api":"anthropic-messages","models":{"a":{"id":"a","maxTokens":7,"limit":{"output":7}},)"
            R"("b":{"id":"b","maxTokens":5,"limit":{"output":5}}},"name":"gw",)"
            R"("options":{"baseURL":null,"apiKey":"sk","headers":{}}})");
  // The first "a" on its own, to show what the duplicate replaced above. contextWindow 100 also
  // yields limit.context, the one valid effort level sets reasoning to true, and the output
  // modality is filled in as text.
  bj::object first = node_to_settings("gw", bj::parse(R"({"models":[{"id":"a","contextWindow":100,
      "reasoningEfforts":{"high":"high","turbo":"x"},"input":["text"]}],"displayName":"Shown","headers":{"h":"1"}})")
                                                 .as_object(),
                                     "");
  EXPECT_EQ(compact(first.at("models")),
            R"({"a":{"id":"a","contextWindow":100,"reasoningEfforts":{"high":"high"},"input":["text"],)"
            R"("limit":{"context":100},"reasoning":true,"modalities":{"input":["text"],"output":["text"]}}})");
  EXPECT_EQ(first.at("name"), "Shown");
  EXPECT_EQ(compact(first.at("options")), R"({"baseURL":null,"apiKey":"","headers":{"h":"1"}})");
}

TEST(DshProviders, UpdateProviderEditsTheProvidersMapping) {
  // The providers are written in flow style so that a rewrite of the mapping shows up in the text.
  std::string three =
      "# top\n- id: llm-pi-ai\n  config:\n    providers:\n      a: {api: x}\n      b: {api: y}\n      c: {api: z}\n";
  // A missing node means removal.
  auto removed = update_provider(three, "b", std::nullopt, false);
  ASSERT_TRUE(removed.has_value());
  // The neighbours a and c change to block style but keep their content and order, and the comment
  // at the top survives.
  EXPECT_EQ(*removed,
            "# top\n- id: llm-pi-ai\n  config:\n    providers:\n      a:\n        api: x\n      c:\n        api: z\n");
  auto absent = update_provider(three, "q", std::nullopt, false);
  ASSERT_TRUE(absent.has_value());
  // Removing an id that is not there returns the text as it was, flow style included, so such a
  // call causes no needless rewrite.
  EXPECT_EQ(*absent, three);
  // The last argument demands a new id: the same node is refused here and accepted below, where it
  // is false.
  auto taken = update_provider(three, "a", bj::object{{"api", "w"}}, true);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().to_string(), "并发冲突: DeepSeek Harness provider 'a' already exists");
  auto replaced = update_provider(three, "a", bj::object{{"api", "w"}}, false);
  ASSERT_TRUE(replaced.has_value());
  // The replaced provider keeps its place in front of b. The value y comes out quoted because a
  // plain y is a boolean in YAML 1.1.
  EXPECT_EQ(*replaced,
            "# top\n- id: llm-pi-ai\n  config:\n    providers:\n      a:\n        api: w\n      b:\n        api: \"y\"\n"
            "      c:\n        api: z\n");
}

TEST(DshCredentials, DocumentsAndTheirRefusals) {
  for (std::string_view blank : {"", "  \n\t"}) {
    auto doc = credential_document_from(blank);
    ASSERT_TRUE(doc.has_value());
    // Blank means whitespace only; a text that holds just a comment is refused in the table below.
    EXPECT_EQ(*doc, new_credential_document());
  }
  // The table stores plain char pointers into this string, so it has to live as long as the loop.
  const std::string unsupported =
      "配置错误: Unsupported DeepSeek Harness credential document; migrate it in DeepSeek Harness first";
  struct Case {
    const char* text;
    const char* message;  // nullptr: accepted
  };
  // The version must be the integer 1: the text "1", 1.0, -1 and a missing version are all
  // refused. Tags on the values do no harm, and refs may be null or absent but not a list. A
  // duplicate key already fails as YAML, hence its different message.
  for (const Case& c : {Case{"version: 1\n", nullptr}, Case{"version: 1\nrefs: ~\n", nullptr},
                        Case{"version: !v 1\nrefs: !r {A: b}\n", nullptr}, Case{"# only a comment\n", unsupported.c_str()},
                        Case{"version: 2\n", unsupported.c_str()}, Case{"version: \"1\"\n", unsupported.c_str()},
                        Case{"version: 1.0\n", unsupported.c_str()}, Case{"version: -1\n", unsupported.c_str()},
                        Case{"refs: {}\n", unsupported.c_str()}, Case{"version: 1\nrefs: [a]\n", unsupported.c_str()},
                        Case{"version: 1\nrefs: {a: 1, a: 2}\n", "配置错误: Invalid DeepSeek Harness credentials YAML"}}) {
    auto doc = credential_document_from(c.text);
    if (c.message == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a document that was accepted.
      EXPECT_TRUE(doc.has_value()) << c.text << ": " << doc.error().to_string();
    } else {
      ASSERT_FALSE(doc.has_value()) << c.text;
      EXPECT_EQ(doc.error().to_string(), c.message) << c.text;
    }
  }
}

TEST(DshCredentials, HeadlessProfileGetsItsCredentialsItemOnce) {
  // The reference name is the one field of the node that matters here; it is looked up in the
  // credentials document.
  bj::object node{{"apiKeyEnv", "VANTREL_DSH_GW"}};
  const std::string credentials = "version: 1\nrefs:\n  VANTREL_DSH_GW: sk\n";
  const std::string text = "- id: llm-pi-ai\n";
  auto headless = restore_headless_credentials("/d/profiles/headless/cordis.patch.yml", text, node, credentials);
  ASSERT_TRUE(headless.has_value());
  EXPECT_EQ(*headless, text + "- id: credentials\n  disabled: false\n");
  // Feeding the result back in must change nothing, since each provider write passes the profile
  // through this step again.
  auto again = restore_headless_credentials("/d/profiles/headless/cordis.patch.yml", *headless, node, credentials);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *headless);
  // Same text, node and credentials as above, so the path alone decides that no item is added.
  for (const char* other : {"/d/profiles/web/cordis.patch.yml", "/d/profiles/acp/cordis.patch.yml"}) {
    auto out = restore_headless_credentials(other, text, node, credentials);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
  }
  // The user's own item stays, even when it disables the plugin.
  const std::string disabled = "- id: credentials\n  disabled: true\n";
  auto kept = restore_headless_credentials("/d/profiles/headless/cordis.patch.yml", disabled, node, credentials);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, disabled);
  // A key that is not held in the document (or a document that does not read) adds nothing.
  for (std::string_view creds : {std::string_view("version: 1\nrefs: {}\n"), std::string_view("version: [")}) {
    // The second text is broken YAML, and even that is no error here: the profile comes back
    // unchanged.
    auto out = restore_headless_credentials("/d/profiles/headless/cordis.patch.yml", text, node, creds);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
  }
}

class DshListingTest : public testing::TempHomeTest {
 protected:
  // The given lines go in verbatim below "providers:", so each must bring its own indentation,
  // deeper than the four spaces of that key.
  void profile(std::string_view name, std::string_view providers_yaml) const {
    home_.write(".dsh/profiles/" + std::string(name) + "/cordis.patch.yml",
                "- id: llm-pi-ai\n  config:\n    providers:\n" + std::string(providers_yaml));
  }
};

TEST_F(DshListingTest, ListsEveryProfileWithTheAuthoritativeCopyFirst) {
  // gw stands in both profiles with different base URLs, which makes it visible whose copy is
  // listed.
  profile("web", "      gw: {api: openai-completions, baseURL: 'http://web', apiKeyEnv: VANTREL_DSH_GW,"
                 " models: [{id: m, contextWindow: 8}]}\n");
  // solo finds its key in the environment, while the reference of none leads nowhere.
  profile("headless", "      gw: {api: openai-completions, baseURL: 'http://headless'}\n"
                      "      solo: {apiKeyEnv: FROM_ENV}\n      none: {apiKeyEnv: NOWHERE}\n");
  home_.write(".dsh/.credentials.yaml", "version: 1\nrefs:\n  VANTREL_DSH_GW: sk-gw\n");
  home_.set_env("FROM_ENV", "sk-env");
  auto providers = get_providers();
  ASSERT_TRUE(providers.has_value()) << providers.error().to_string();
  std::vector<std::string> keys;
  for (const auto& kv : *providers) keys.emplace_back(kv.key());
  // Web's providers come first, then those found only in headless; gw is not listed a second time.
  EXPECT_EQ(keys, (std::vector<std::string>{"gw", "solo", "none"}));
  // The web copy wins. The native fields stay beside the "options" derived from them, and the key
  // is read from the credentials file.
  EXPECT_EQ(compact(providers->at("gw")),
            R"({"api":"openai-completions","baseURL":"http://web","apiKeyEnv":"VANTREL_DSH_GW",)"
            R"("models":{"m":{"id":"m","contextWindow":8,"limit":{"context":8}}},"name":"gw",)"
            R"("options":{"baseURL":"http://web","apiKey":"sk-gw","headers":{}}})");
  EXPECT_EQ(providers->at("solo").at("options").at("apiKey"), "sk-env");
  // A reference that resolves to nothing gives an empty key, not an error, so the provider stays
  // listed.
  EXPECT_EQ(providers->at("none").at("options").at("apiKey"), "");

  // solo is absent from the web profile, so the check has to look at the other profiles too.
  auto exists = provider_key_exists("solo");
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  EXPECT_FALSE(*provider_key_exists("other"));
}

TEST_F(DshListingTest, ABrokenProfileIsSkippedUnlessItIsAuthoritative) {
  profile("web", "      gw: {api: x}\n");
  // A second mapping value on one line is not valid YAML, so this profile cannot be parsed.
  home_.write(".dsh/profiles/acp/cordis.patch.yml", "- id: a\n  b: c: d\n");
  auto providers = get_providers();
  ASSERT_TRUE(providers.has_value()) << providers.error().to_string();
  EXPECT_EQ(providers->size(), 1u);

  // A list used as a mapping key cannot be a provider id, although the YAML itself parses.
  home_.write(".dsh/profiles/web/cordis.patch.yml", "- id: llm-pi-ai\n  config:\n    providers:\n      ? [a]\n      : b\n");
  auto broken = get_providers();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "配置错误: Invalid DeepSeek Harness provider id");

  // The same kind of key one level deeper: the id is readable, so the message can name the
  // provider.
  home_.write(".dsh/profiles/web/cordis.patch.yml", "- id: llm-pi-ai\n  config:\n    providers:\n      gw:\n        ? [a]\n        : b\n");
  broken = get_providers();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "配置错误: Provider 'gw' contains dynamic YAML; edit it in DeepSeek Harness");

  // Here the provider's value is a list where a mapping is needed.
  home_.write(".dsh/profiles/web/cordis.patch.yml", "- id: llm-pi-ai\n  config: {providers: {gw: [1]}}\n");
  broken = get_providers();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "配置错误: Invalid DeepSeek Harness provider 'gw'");

  home_.write(".dsh/profiles/web/cordis.patch.yml", "- id: a\n  b: c: d\n");
  broken = get_providers();
  ASSERT_FALSE(broken.has_value());
  auto web = home_.path() / ".dsh/profiles/web/cordis.patch.yml";
  // The text that was skipped in acp stops the listing in web. Column 7 is the second colon of "
  // b: c: d", counted from 1, and the path tells the user which profile to mend.
  EXPECT_EQ(broken.error().to_string(),
            "配置错误: Invalid DeepSeek Harness profile YAML: illegal map value at line 2 column 7 (" + web.string() + ")");

  // The byte 0xFF never occurs in UTF-8, so this counts as a failed read (Io) and not as a
  // configuration error.
  home_.write(".dsh/profiles/web/cordis.patch.yml", "- id: \xff\n");
  broken = get_providers();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<AppError::Io>()) << broken.error().to_string();
}

}  // namespace
}  // namespace vevodaz::dsh_config
