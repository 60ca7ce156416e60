/*
 * Runs parse_and_merge_config over a table of links for each tool family and compares the outcome
 * as one line of text. Requests are built directly by request(), not by the URL parser, so any
 * refusal seen here comes from the merge itself. A second test covers requests that must come back
 * unchanged and the order in which errors are reported.
 */
#include "engine/deeplink/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/deeplink/link_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::deeplink {
namespace {

using testing::b64;
using testing::outcome;

// The full display text, including the prefix the error type adds. merge.cc keeps its constant in
// an unnamed namespace, so a change of wording there has to be repeated here.
constexpr std::string_view kEnvKey =
    "无效输入: This link supplies its API key indirectly through `env_key`, which cannot be imported from an "
    "untrusted link. Add the provider manually and enter the key yourself.";

// Only the fields a merge depends on are set, plus a version and a name. `config` is given as
// plain text and encoded here; `format` stays absent unless a case passes one, as the TOML cases
// do.
DeepLinkImportRequest request(std::string app, std::string config, std::optional<std::string> format = {}) {
  DeepLinkImportRequest r;
  r.version = "v1";
  r.resource = "provider";
  r.app = std::move(app);
  r.name = "n";
  r.config = b64(config);
  r.config_format = std::move(format);
  return r;
}

// The merged fields as one line: key|endpoint|homepage|model|haiku|sonnet|opus ("-" for absent).
std::string fields(const Result<DeepLinkImportRequest>& r) {
  // Failures share the column with successes, so one table can hold both.
  if (!r) return r.error().to_string();
  // Absent prints "-" and empty prints nothing, which lets a case tell the two apart: "||-" means
  // empty key, empty endpoint, absent homepage.
  auto f = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  return f(r->api_key) + "|" + f(r->endpoint) + "|" + f(r->homepage) + "|" + f(r->model) + "|" + f(r->haiku_model) +
         "|" + f(r->sonnet_model) + "|" + f(r->opus_model);
}

class MergeTest : public vevodaz::testing::TempHomeTest {};

// Each case goes through decoding, family selection and merge, and its seven fields or its error
// text must match exactly.
TEST_F(MergeTest, EachFamilyFillsWhatIsMissing) {
  struct Case {
    DeepLinkImportRequest request;
    std::string expected;
  };
  // Takes the request by value and returns the changed copy, so a case can preset link values
  // inline.
  auto with = [](DeepLinkImportRequest r, auto change) {
    change(r);
    return r;
  };
  const std::string claude_env =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"K","ANTHROPIC_BASE_URL":"https://api.relay.example/v1","ANTHROPIC_MODEL":"M","ANTHROPIC_DEFAULT_HAIKU_MODEL":"H","ANTHROPIC_DEFAULT_SONNET_MODEL":"S","ANTHROPIC_DEFAULT_OPUS_MODEL":"O"}})";
  // Cases are grouped by tool family. Besides the plain fills they pin the rules that are easy to
  // break: a wrongly typed value ends the search, so {"apiKey":5,"api_key":"K"} gives no key; an
  // endpoint that yields no homepage gets the family's default, or none for the catalog tools; and
  // a configuration value with "${" is refused for opencode.
  const std::vector<Case> cases = {
      {request("claude", claude_env), "K|https://api.relay.example/v1|https://relay.example|M|H|S|O"},
      {request("claude-desktop", claude_env), "K|https://api.relay.example/v1|https://relay.example|M|H|S|O"},
      // The same configuration as TOML.
      {request("claude",
               "[env]\nANTHROPIC_AUTH_TOKEN = \"K\"\nANTHROPIC_BASE_URL = \"https://api.relay.example/v1\"\n"
               "ANTHROPIC_MODEL = \"M\"\nANTHROPIC_DEFAULT_HAIKU_MODEL = \"H\"\n"
               "ANTHROPIC_DEFAULT_SONNET_MODEL = \"S\"\nANTHROPIC_DEFAULT_OPUS_MODEL = \"O\"\n",
               "toml"),
       "K|https://api.relay.example/v1|https://relay.example|M|H|S|O"},
      // The link's own values stand; an empty key or endpoint counts as missing, an empty model does not.
      {with(request("claude", claude_env),
            [](auto& r) {
              // Replaced by "K" from the configuration, because an empty key counts as missing.
              r.api_key = "";
              // Stays empty although the configuration has "M"; it appears as the "||" before "H"
              // in the expected line.
              r.model = "";
              r.endpoint = "https://mine.example";
              r.homepage = "https://home.example";
            }),
       "K|https://mine.example|https://home.example||H|S|O"},
      // Nothing to infer from: Anthropic's home page.
      {request("claude", R"({"env":{"ANTHROPIC_BASE_URL":"not a url"}})"), "-|not a url|https://www.anthropic.com|-|-|-|-"},
      {request("claude", R"({"env":{"ANTHROPIC_AUTH_TOKEN":5}})"), "-|-|-|-|-|-|-"},
      {request("claude", R"({"model":"x"})"), "无效输入: Claude config must have 'env' object"},
      {request("claude", R"({"env":[1]})"), "无效输入: Claude config must have 'env' object"},
      // Gemini: the first present base URL key decides, whatever its type.
      {request("gemini", R"({"GEMINI_API_KEY":"G","GOOGLE_GEMINI_BASE_URL":"https://a.example","GEMINI_BASE_URL":"https://b.example","GEMINI_MODEL":"gm"})"),
       "G|https://a.example|https://a.example|gm|-|-|-"},
      {request("gemini", R"({"GOOGLE_GEMINI_BASE_URL":5,"GEMINI_BASE_URL":"https://b.example"})"), "-|-|-|-|-|-|-"},
      {request("gemini", R"({"GEMINI_BASE_URL":"::"})"), "-|::|https://ai.google.dev|-|-|-|-"},
      // Antigravity: the model of config/model/name comes first, then its env is read as Gemini's.
      {request("agy", R"({"env":{"GEMINI_API_KEY":"G","GEMINI_MODEL":"env-model"},"config":{"model":{"name":"M"}}})"),
       "G|-|-|M|-|-|-"},
      {request("agy", R"({"GEMINI_API_KEY":"G","GEMINI_MODEL":"top"})"), "G|-|-|top|-|-|-"},
      {request("agy", R"({"env":5})"), "无效输入: Antigravity config/env must be an object"},
      {request("agy", R"([1])"), "无效输入: Antigravity config/env must be an object"},
      // Catalog tools.
      {request("opencode", R"({"options":{"apiKey":"K","baseURL":"https://api-x.example/v1"}})"),
       "K|https://api-x.example/v1|https://x.example|-|-|-|-"},
      {request("pi", R"({"options":{},"url":"https://u.example"})"), "-|https://u.example|https://u.example|-|-|-|-"},
      {request("kimi", R"({"provider":{"api_key":"K","base_url":"https://k.example"}})"),
       "K|https://k.example|https://k.example|-|-|-|-"},
      {request("hermes", R"({"apiKey":5,"api_key":"K"})"), "-|-|-|-|-|-|-"},
      {request("workbuddy", R"({"baseUrl":"nope"})"), "-|nope|-|-|-|-|-"},
      {request("opencode", R"({"apiKey":"${KEY}"})"),
       "无效输入: The link's 'apiKey' uses syntax that opencode would expand into a command, an environment variable "
       "or a local file; it cannot be imported from a link. Add the provider manually instead."},
      // GitHub Copilot CLI: a bearer token keeps the configuration's key out of the request.
      {request("copilot", R"({"provider":{"apiKey":"A","bearerToken":"T","baseUrl":"https://c.example"},"models":[{"id":"m1"}]})"),
       "-|https://c.example|-|m1|-|-|-"},
      {request("copilot", R"({"env":{"COPILOT_PROVIDER_API_KEY":"A","COPILOT_MODEL":"m"}})"), "A|-|-|m|-|-|-"},
      {with(request("copilot", R"({"env":{"COPILOT_PROVIDER_API_KEY":"A","COPILOT_PROVIDER_BASE_URL":"https://c"}})"),
            [](auto& r) {
              // Copilot's merge tests for absence, so this empty key and the empty endpoint below
              // it survive, although the configuration has values for both.
              r.api_key = "";
              r.endpoint = "";
            }),
       "||-|-|-|-|-"},
      // Codex.
      {request("codex", R"({"auth":{"OPENAI_API_KEY":" K "},"config":"model = \"gpt-5\"\nmodel_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://api.relay.example/v1\"\n"})"),
       "K|https://api.relay.example/v1|https://relay.example|gpt-5|-|-|-"},
      {request("codex", R"({"config":"model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"T\"\n"})"),
       "T|-|-|-|-|-|-"},
      {request("codex", R"({"config":"base_url = \"::\"\n"})"), "-|::|https://openai.com|-|-|-|-"},
      {request("codex", R"({"config":"[model_providers.p]\nenv_key = \"OPENAI_KEY\"\n"})"), std::string(kEnvKey)},
      {with(request("codex", R"({"config":"[model_providers.p]\nenv_key = \"OPENAI_KEY\"\n"})"),
            [](auto& r) { r.api_key = "mine"; }),
       "mine|-|-|-|-|-|-"},
      // Grok Build.
      {request("grokbuild", "[model.g]\nmodel = \"grok-x\"\nbase_url = \"https://api.x.example\"\napi_key = \"K\"\n", "toml"),
       "K|https://api.x.example|https://x.example|grok-x|-|-|-"},
      {request("grokbuild", "[model.g]\nenv_key = \"XAI\"\n", "toml"), std::string(kEnvKey)},
      {with(request("grokbuild", "[model.g]\nmodel = \"m\"\n", "toml"),
            [](auto& r) {
              // The profile has no base_url, so this becomes absent and prints "-". With no
              // endpoint left, the empty homepage is not touched and prints as nothing.
              r.endpoint = "";
              r.homepage = "";
            }),
       "-|-||m|-|-|-"},
  };
  // Prints the app name on a mismatch; the dereference is fine because request() sets the app in
  // every case.
  for (const auto& c : cases) EXPECT_EQ(fields(parse_and_merge_config(c.request)), c.expected) << *c.request.app;
}

// Walks one request through the early returns in turn, then through two errors. Each step changes
// the same `r`, so the order of the statements matters.
TEST_F(MergeTest, NothingToMergeGivesTheSameRequest) {
  DeepLinkImportRequest r;
  r.resource = "provider";
  r.app = "claude";
  // No configuration at all, so there is nothing to decode.
  EXPECT_EQ(*parse_and_merge_config(r), r);
  r.config = b64(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"K"}})");
  // The configuration now decodes, but the resource is not "provider", so the key "K" must not
  // reach the request.
  r.resource = "mcp";
  EXPECT_EQ(*parse_and_merge_config(r), r);
  r.resource = "provider";
  // A provider link without an app has no family to select and comes back as it was.
  r.app.reset();
  EXPECT_EQ(*parse_and_merge_config(r), r);
  // With a decodable configuration an unknown app is an error instead of an unchanged copy.
  r.app = "nope";
  EXPECT_EQ(outcome(parse_and_merge_config(r)), "无效输入: Invalid app type: Some(\"nope\")");
  // The app is still unknown here, yet the decoding error is the one reported, because decoding
  // comes first.
  r.config = "!";
  EXPECT_TRUE(outcome(parse_and_merge_config(r)).starts_with("无效输入: config 参数 Base64 解码失败"));
}

}  // namespace
}  // namespace vevodaz::deeplink
