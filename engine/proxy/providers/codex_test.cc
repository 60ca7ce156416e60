/*
 * Runs tables of providers through the Codex routing functions and checks which route each one
 * takes. A provider is built from JSON settings, an optional category and optional metadata, so a
 * case shows which of these sources decides the answer. The tables cover who counts as official,
 * whether the upstream speaks Chat Completions or Anthropic Messages, when tool namespaces are
 * flattened, which catalog profile applies, when web search is refused and which model name goes
 * upstream. The config text is TOML held inside a JSON string, so it is unescaped once by the JSON
 * parser before the routing functions read it.
 */
#include "engine/proxy/providers/codex.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers::codex {
namespace {

using Profile = codex_config::CodexCatalogToolProfile;

// A Codex provider: `settings` is its settings object as JSON text.
Provider codex_provider(std::string id, std::string_view settings, std::optional<std::string> category = std::nullopt,
                  std::optional<ProviderMeta> meta = std::nullopt) {
  // A parse failure is recorded without ending the test, so the settings fall back to a JSON null
  // below and an empty result is not dereferenced.
  auto parsed = formats::json::parse(settings);
  EXPECT_TRUE(parsed.has_value()) << settings;
  Provider p;
  p.id = std::move(id);
  // Reads the member, not the parameter, because `id` was moved from on the line before.
  p.name = p.id;
  p.settings_config = parsed ? *parsed : boost::json::value();
  p.category = std::move(category);
  p.meta = std::move(meta);
  return p;
}

// Bad metadata text fails the test but still gives a default ProviderMeta, so the case tables can
// be built to the end.
ProviderMeta meta_of(std::string_view json) {
  auto m = ProviderMeta::from_json_text(json);
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : ProviderMeta{};
}

// The raw strings keep \" and \n as two characters each, so this is TOML already escaped for use
// inside a JSON string. It can be put between quotes as it stands; the JSON parser then makes real
// quotes and line breaks of it. Unescaping it here would break the JSON that the test joins around
// it.
constexpr std::string_view kUnified =
    R"(model_provider = \"custom\"\n[model_providers.custom]\nname = \"OpenAI\"\nrequires_openai_auth = true\n)"
    R"(supports_websockets = true\nwire_api = \"responses\"\n)";

// The seeded id or the category "official" is only a start: contents of `auth` and `config` can
// still take the status away. With category "official", a key of two blanks counts as no key,
// while "sk" makes the provider an ordinary one. With the seeded id, a custom base URL, a bearer
// token or the model_provider "relay" does the same.
TEST(CodexRoutingTest, OfficialProvider) {
  // This binding alone makes a provider official: its case has the plain id "p", no category and
  // the key "sk", which would otherwise speak against it.
  const ProviderMeta bound = meta_of(R"({"authBinding": {"source": "managed_account", "authProvider": "codex_oauth",
                                          "accountId": "acc-1"}})");
  struct Case {
    std::string name;
    Provider p;
    bool official;
  };
  // The unified mirror is the exception among the configs that name another model_provider: it
  // says "custom", yet stays official, whereas "relay" does not. The seeded id also needs an
  // `auth` object when no category is given, so `{"config": ""}` is refused and `{"auth": {}}`
  // accepted.
  const std::vector<Case> cases = {
      {"the seeded id and category, whatever auth holds", codex_provider("codex-official", R"({"auth": "x"})", "official"),
       true},
      {"the seeded id without an auth object", codex_provider("codex-official", R"({"config": ""})"), false},
      {"the seeded id with an empty login", codex_provider("codex-official", R"({"auth": {}})"), true},
      {"category official with a blank key", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "  "}})", "official"), true},
      {"category official with a key", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "sk"}})", "official"), false},
      {"config that is not text", codex_provider("codex-official", R"({"auth": {}, "config": 3})"), false},
      {"model_provider openai stays official",
       codex_provider("codex-official", R"({"auth": {}, "config": "model_provider = \"openai\"\nmodel = \"gpt-5.5\""})"), true},
      {"another model_provider", codex_provider("codex-official", R"({"auth": {}, "config": "model_provider = \"relay\""})"),
       false},
      {"a top-level base_url", codex_provider("codex-official", R"({"auth": {}, "config": "base_url = \"https://x\""})"),
       false},
      {"a bearer token", codex_provider("codex-official", R"({"auth": {}, "config": "experimental_bearer_token = \"t\""})"),
       false},
      {"a settings base URL", codex_provider("codex-official", R"({"auth": {}, "baseURL": "https://x"})"), false},
      {"the unified mirror is the official provider",
       codex_provider("codex-official", std::string(R"({"auth": {}, "config": ")") + std::string(kUnified) + "\"}"), true},
      {"a managed ChatGPT binding even with a key",
       codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "sk"}})", std::nullopt, bound), true},
      {"an ordinary provider", codex_provider("p", R"({"auth": {}})"), false},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(is_codex_official_provider(c.p), c.official) << c.name;
}

// The two flags are checked side by side because a provider may be neither: with nothing declared
// both are false and the request needs no conversion to Anthropic.
TEST(CodexRoutingTest, WireFormats) {
  struct Case {
    std::string name;
    Provider p;
    bool chat;
    bool anthropic;
  };
  // Explicit declarations come before URL guesses: apiFormat "openai_chat" gives chat although the
  // URL ends in /v1/responses. Where the URL does decide, letter case and a closing slash do not
  // matter. The key `base_url` hides `baseURL` by being present, so the number 1 there leaves the
  // provider without a usable URL, and the chat URL under `baseURL` is not consulted.
  const std::vector<Case> cases = {
      {"declared chat beats a Responses URL",
       codex_provider("p", R"({"auth": {}, "base_url": "https://x/v1/responses"})", std::nullopt,
                meta_of(R"({"apiFormat": "openai_chat"})")),
       true, false},
      {"settings api_format", codex_provider("p", R"({"auth": {}, "api_format": "Anthropic"})"), false, true},
      {"wire_api of the active provider",
       codex_provider("p", R"({"auth": {}, "config": "model_provider = \"c\"\n[model_providers.c]\nwire_api = \"chat\""})"),
       true, false},
      {"a chat completions URL in upper case with a slash",
       codex_provider("p", R"({"auth": {}, "baseURL": "https://X/V1/CHAT/COMPLETIONS/"})"), true, false},
      {"base_url wins over baseURL even when it is not a string",
       codex_provider("p", R"({"auth": {}, "base_url": 1, "baseURL": "https://x/chat/completions"})"), false, false},
      {"the config's base URL",
       codex_provider("p", R"({"auth": {}, "config": "base_url = \"https://x/v1/chat/completions\""})"), true, false},
      {"messages wire_api", codex_provider("p", R"({"auth": {}, "config": "wire_api = \"messages\""})"), false, true},
      {"nothing declared", codex_provider("p", R"({"auth": {}})"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_provider_uses_chat_completions(c.p), c.chat) << c.name;
    EXPECT_EQ(codex_provider_uses_anthropic(c.p), c.anthropic) << c.name;
    // Conversion needs both an Anthropic provider and a Responses endpoint. The query "?x=1" must
    // not hide the endpoint, and the chat path below is refused whatever the provider.
    EXPECT_EQ(should_convert_codex_responses_to_anthropic(c.p, "/v1/responses?x=1"), c.anthropic) << c.name;
    EXPECT_FALSE(should_convert_codex_responses_to_anthropic(c.p, "/v1/chat/completions")) << c.name;
  }
  // The value comes back as written, with blanks and capitals, so a caller that compares it has to
  // normalise it first.
  EXPECT_EQ(extract_codex_wire_api_from_toml("wire_api = \" Chat \""), " Chat ");
  // TOML that does not parse gives no value, not an empty string.
  EXPECT_EQ(extract_codex_wire_api_from_toml("wire_api = "), std::nullopt);
}

TEST(CodexRoutingTest, UrlsAndPaths) {
  // The URL has to end in /chat/completions once closing slashes are dropped, so "//" at the end
  // still matches while a further segment "/v1" does not.
  for (const auto& [url, chat] : std::vector<std::pair<std::string, bool>>{{"/chat/completions", true},
                                                                          {"/chat/completion", false},
                                                                          {"https://x/chat/completions//", true},
                                                                          {"https://x/chat/completions/v1", false}}) {
    EXPECT_EQ(is_chat_completions_url(url), chat) << url;
  }
  // Here the path is stricter than the URL above: the query is cut off, but a closing slash makes
  // "/v1/responses/" a different path.
  for (const auto& [path, responses] : std::vector<std::pair<std::string, bool>>{{"/v1/responses?stream=1", true},
                                                                                {"/responses/compact", true},
                                                                                {"/v1/responses/", false},
                                                                                {"/v2/responses", false},
                                                                                {"/v1/responses/compact?x", true}}) {
    EXPECT_EQ(is_codex_responses_endpoint(path), responses) << path;
  }
}

TEST(CodexRoutingTest, NamespaceFlattening) {
  const ProviderMeta copilot = meta_of(R"({"providerType": "github_copilot"})");
  struct Case {
    std::string name;
    Provider p;
    // These views point at string literals, which outlive the table; a view of a temporary string
    // would dangle by the time the loop runs.
    std::optional<std::string_view> model;
    bool flatten;
  };
  // For xAI the host and the wire format decide together: the same host flattens with "Responses"
  // and not with "chat". For Copilot the model decides: " GROK-code-fast " matches in spite of
  // blanks and capitals, the bare "grok" does not. A grok model at another provider changes
  // nothing.
  const std::vector<Case> cases = {
      {"an xAI sign-in", codex_provider("p", R"({"auth": {}})", std::nullopt, meta_of(R"({"providerType": "xai_oauth"})")),
       std::nullopt, true},
      {"xAI's Responses API",
       codex_provider("p", R"({"auth": {}, "config": "wire_api = \"Responses\"\nbase_url = \"https://API.x.ai/v1\""})"),
       std::nullopt, true},
      {"xAI's chat API", codex_provider("p", R"({"auth": {}, "config": "wire_api = \"chat\"\nbase_url = \"https://api.x.ai\""})"),
       std::nullopt, false},
      {"Copilot serving grok", codex_provider("p", R"({"auth": {}})", std::nullopt, copilot), " GROK-code-fast ", true},
      {"Copilot and the bare name grok", codex_provider("p", R"({"auth": {}})", std::nullopt, copilot), "grok", false},
      {"grok elsewhere", codex_provider("p", R"({"auth": {}})"), "grok-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_needs_responses_namespace_flatten(c.p, c.model), c.flatten) << c.name;
}

// Sign-in types and declared formats are tried with a key present, so the key alone does not fix
// the profile.
TEST(CodexRoutingTest, CatalogProfiles) {
  struct Case {
    std::string name;
    Provider p;
    Profile profile;
  };
  // One host can lead to two profiles: the MiniMax URL ending in /v1 gives Native, the one ending
  // in /v1/chat/completions gives Classic. A relay that declares nothing gets Classic, while
  // declaring "openai_responses" gives Native even with no URL.
  const std::vector<Case> cases = {
      {"official", codex_provider("codex-official", R"({"auth": {}})", "official"), Profile::Native},
      {"xAI sign-in", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}})", std::nullopt,
                               meta_of(R"({"providerType": "xai_oauth"})")),
       Profile::Native},
      {"Copilot", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}})", std::nullopt,
                           meta_of(R"({"providerType": "github_copilot"})")),
       Profile::ClassicNoOfficial},
      {"Anthropic upstream", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "api_format": "claude"})"),
       Profile::NativeNoOfficial},
      {"MiniMax Responses", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "config": "base_url = \"https://api.minimax.io/v1\""})"),
       Profile::Native},
      {"MiniMax chat completions",
       codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "config": "base_url = \"https://api.minimax.io/v1/chat/completions\""})"),
       Profile::Classic},
      {"Zhipu paas v4", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "base_url": "https://open.bigmodel.cn/api/PAAS/v4"})"),
       Profile::Classic},
      {"declared Responses", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}})", std::nullopt,
                                      meta_of(R"({"apiFormat": "openai_responses"})")),
       Profile::Native},
      {"a relay", codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "base_url": "https://relay.example/v1"})"),
       Profile::Classic},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_codex_catalog_tool_profile(c.p), c.profile) << c.name;
}

TEST(CodexRoutingTest, WebSearchAndUpstreamModel) {
  struct Case {
    std::string name;
    Provider p;
    std::optional<std::string_view> model;
    bool rejects;
  };
  // Refusal can come from the provider or from the model. The gateway's URL sits in
  // [model_providers.z] and is reached through model_provider = "z". "vendor/GLM-4.6" is refused
  // with no URL at all, so the vendor prefix does not hide the model family.
  const std::vector<Case> cases = {
      {"Copilot", codex_provider("p", R"({"auth": {}})", std::nullopt, meta_of(R"({"providerType": "github_copilot"})")),
       std::nullopt, true},
      {"a gateway through the projection",
       codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "config": "model_provider = \"z\"\n[model_providers.z]\nbase_url = \"https://api.z.ai/api/paas/v4\""})"),
       std::nullopt, true},
      {"a model family", codex_provider("p", R"({"auth": {}})"), "vendor/GLM-4.6", true},
      {"a relay and a gpt model",
       codex_provider("p", R"({"auth": {"OPENAI_API_KEY": "k"}, "config": "model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://relay.example\""})"),
       "gpt-5.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_stack_upstream_rejects_web_search(c.p, c.model), c.rejects) << c.name;

  struct ModelCase {
    std::string settings;
    std::optional<std::string> model;
  };
  // The settings' own model wins and is trimmed: " m1 " gives "m1" over the config's "m2". A blank
  // one falls through to the config, which is trimmed too. In the Grok layout, default = "g"
  // selects [model.g], whose model is "grok-4". Broken TOML and empty settings give no model.
  for (const auto& c : std::vector<ModelCase>{
           {R"({"model": " m1 ", "config": "model = \"m2\""})", "m1"},
           {R"({"model": "  ", "config": "model = \" m2 \""})", "m2"},
           {R"({"config": "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"grok-4\"\nbase_url = \"https://api.x.ai/v1\"\nname = \"G\"\napi_backend = \"responses\"\ncontext_window = 1"})",
            "grok-4"},
           {R"({"config": "model = "})", std::nullopt},
           {R"({})", std::nullopt},
       }) {
    EXPECT_EQ(codex_provider_upstream_model(codex_provider("p", c.settings)), c.model) << c.settings;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex
