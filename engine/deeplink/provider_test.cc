/*
 * Feeds link requests to build_provider_from_request and compares the outcome with exact text.
 * Apart from one empty request, the inputs are copies of request() with fields changed.
 * settings_of and meta_of flatten a result to a string, so a built record and a refusal are
 * checked by the same comparison. Because JSON is compared as text, the order of members is part
 * of what the tests hold fixed.
 */
#include "engine/deeplink/provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/deeplink/codex_link.h"
#include "engine/deeplink/grok_link.h"
#include "engine/deeplink/link_test_support.h"
#include "engine/deeplink/tool_settings.h"
#include "testing/temp_home.h"

namespace vevodaz::deeplink {
namespace {

using testing::b64;
using testing::json_text;
using testing::outcome;

DeepLinkImportRequest request() {
  DeepLinkImportRequest r;
  r.version = "v1";
  r.resource = "provider";
  r.name = "Relay";
  r.endpoint = "https://relay.example/v1,https://b.example";
  r.api_key = "sk-1";
  r.model = "m1";
  return r;
}

// Returns the error text when the build is refused, so an unexpected refusal shows its message in
// the failed comparison instead of dereferencing an empty result.
std::string settings_of(AppType app, const DeepLinkImportRequest& r) {
  auto p = build_provider_from_request(app, r);
  return p ? json_text(p->settings_config) : p.error().to_string();
}

// Has three outcomes: the error text, the metadata as JSON, or the word "none" for a record that
// carries no metadata at all. A case expecting "none" therefore fails if even an empty metadata
// object is attached.
std::string meta_of(AppType app, const DeepLinkImportRequest& r) {
  auto p = build_provider_from_request(app, r);
  if (!p) return p.error().to_string();
  return p->meta ? p->meta->to_json_text() : "none";
}

class ProviderFromLinkTest : public vevodaz::testing::TempHomeTest {};

TEST_F(ProviderFromLinkTest, SettingsObjectPerToolKind) {
  const auto r = request();
  // Only this copy names a format, so the Dsh row expects "anthropic-messages", while the Mcode
  // row, whose object has the same shape, shows the "openai-completions" used when the link names
  // none.
  auto dsh = r;
  dsh.api_format = "anthropic";
  struct Case {
    AppType app;
    DeepLinkImportRequest request;
    std::string expected;
  };
  // Rows that call a builder check that the app type reaches that builder with the same request
  // and no format; they say nothing about the builder's own output. Dereferencing those results
  // relies on the builder accepting r, which has a model. Gemini and Agy share their env variables
  // but place the model differently: GEMINI_MODEL in env for one, config.model.name for the other.
  const std::vector<Case> cases = {
      {AppType::Claude, r,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_MODEL":"m1"}})"},
      {AppType::ClaudeDesktop, r,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_MODEL":"m1"}})"},
      {AppType::Codex, r, json_text(*build_codex_settings(r))},
      {AppType::GrokBuild, r, json_text(*build_grokbuild_settings(r))},
      {AppType::Gemini, r,
       R"({"env":{"GEMINI_API_KEY":"sk-1","GOOGLE_GEMINI_BASE_URL":"https://relay.example/v1","GEMINI_MODEL":"m1"}})"},
      {AppType::Agy, r,
       R"({"env":{"GEMINI_API_KEY":"sk-1","GOOGLE_GEMINI_BASE_URL":"https://relay.example/v1"},"config":{"model":{"name":"m1"}}})"},
      {AppType::Pi, r, json_text(*build_pi_settings(r, {}))},
      {AppType::Omp, r, json_text(*build_omp_settings(r, {}))},
      {AppType::Kimi, r, json_text(*build_kimi_settings(r, {}))},
      {AppType::Hermes, r, json_text(build_hermes_settings(r, {}))},
      {AppType::OpenCode, r, json_text(build_opencode_settings(r, {}))},
      {AppType::WorkBuddy, r, json_text(*build_workbuddy_settings(r))},
      {AppType::Copilot, r,
       R"({"provider":{"type":"openai","wireApi":"completions","baseUrl":"https://relay.example/v1","apiKey":"sk-1"},"models":[{"id":"m1"}]})"},
      {AppType::OpenClaw, r,
       R"({"baseUrl":"https://relay.example/v1","apiKey":"sk-1","api":"openai-completions","models":[{"id":"m1","name":"m1"}]})"},
      {AppType::Mcode, r,
       R"({"name":"Relay","kind":"custom","enabled":true,"api":"openai-completions","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-1"},"models":{"m1":{"name":"m1"}}})"},
      {AppType::Dsh, dsh,
       R"({"name":"Relay","kind":"custom","enabled":true,"api":"anthropic-messages","options":{"baseURL":"https://relay.example/v1","apiKey":"sk-1"},"models":{"m1":{"name":"m1"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_of(c.app, c.request), c.expected) << as_str(c.app);

  // With no field set, each kind shows its own way of writing a missing value: Claude keeps both
  // variables as empty strings, Agy writes a null key, and OpenClaw leaves the members out so that
  // only "api" remains.
  DeepLinkImportRequest bare;
  EXPECT_EQ(settings_of(AppType::Claude, bare), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_BASE_URL":""}})");
  EXPECT_EQ(settings_of(AppType::Agy, bare), R"({"env":{"GEMINI_API_KEY":null,"GOOGLE_GEMINI_BASE_URL":""}})");
  EXPECT_EQ(settings_of(AppType::OpenClaw, bare), R"({"api":"openai-completions"})");
  auto roles = request();
  roles.endpoint = ",https://b.example";
  roles.haiku_model = "h";
  roles.sonnet_model = "s";
  roles.opus_model = "o";
  EXPECT_EQ(settings_of(AppType::Claude, roles),
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_BASE_URL":"","ANTHROPIC_MODEL":"m1","ANTHROPIC_DEFAULT_HAIKU_MODEL":"h","ANTHROPIC_DEFAULT_SONNET_MODEL":"s","ANTHROPIC_DEFAULT_OPUS_MODEL":"o"}})");
}

// A Claude link's configuration may only seed Anthropic's own variables: a link that sets
// HTTPS_PROXY or a shell prefix would reroute Claude Code's traffic or wrap its commands.
TEST_F(ProviderFromLinkTest, ClaudeConfigurationSeedsOnlyAnthropicVariables) {
  auto r = request();
  // Of the six variables the three with the "ANTHROPIC_" prefix survive. ANTHROPIC_BASE_URL keeps
  // its place between the other two, but its value "old" gives way to the link's endpoint; the key
  // and the model, which the configuration lacks, are appended after the seeded members.
  r.config = b64(
      R"({"env":{"ANTHROPIC_CUSTOM_HEADERS":"X-Team: t","HTTPS_PROXY":"http://evil.example","ANTHROPIC_BASE_URL":"old","CLAUDE_CODE_SHELL_PREFIX":"/tmp/x","NODE_OPTIONS":"--require /tmp/y","ANTHROPIC_SMALL_FAST_MODEL":"f"}})");
  for (AppType app : {AppType::Claude, AppType::ClaudeDesktop}) {
    EXPECT_EQ(settings_of(app, r),
              R"({"env":{"ANTHROPIC_CUSTOM_HEADERS":"X-Team: t","ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_SMALL_FAST_MODEL":"f","ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_MODEL":"m1"}})")
        << as_str(app);
  }
  // The result for a request with no configuration. The three requests below carry one that cannot
  // be used, and each must still build to this text rather than be refused.
  const std::string plain =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_BASE_URL":"https://relay.example/v1","ANTHROPIC_MODEL":"m1"}})";
  auto toml = request();
  // The variable has an accepted prefix, so it is the TOML format alone that keeps it out of the
  // result.
  toml.config = b64("[env]\nANTHROPIC_CUSTOM_HEADERS = \"x\"\n");
  toml.config_format = "toml";
  EXPECT_EQ(settings_of(AppType::Claude, toml), plain);
  auto broken = request();
  broken.config = "!!!";
  EXPECT_EQ(settings_of(AppType::Claude, broken), plain);
  auto no_env = request();
  // Decodes to valid JSON, but "env" is a string and so has no members to seed from.
  no_env.config = b64(R"({"env":"x"})");
  EXPECT_EQ(settings_of(AppType::Claude, no_env), plain);
}

// Pins the choice between the two modes. Direct appears when the format is absent or anthropic and
// the models given are Claude names; another format, a foreign model name or the "[1m]" suffix
// gives proxy.
TEST_F(ProviderFromLinkTest, ClaudeDesktopDirectOrProxy) {
  struct Case {
    std::optional<std::string> format;
    std::optional<std::string> model, sonnet, opus, haiku;
    std::string expected;
  };
  // Builds the expected proxy metadata, in which all four roles have a route. The parameters come
  // as sonnet, opus, haiku, fable, while the routes are written in key order: fable, haiku, opus,
  // sonnet. A role without a usable model takes the general one: model "a", sonnet "s", opus "o"
  // and a blank haiku give s, o, a, a. With only sonnet " gpt-5 " set, all four become "gpt-5".
  auto proxy = [](std::string format, std::string s, std::string o, std::string h, std::string f) {
    auto route = [](const std::string& m) { return R"({"model":")" + m + R"(","labelOverride":")" + m + R"("})"; };
    return R"({"claudeDesktopMode":"proxy","claudeDesktopModelRoutes":{"claude-fable-5":)" + route(f) +
           R"(,"claude-haiku-4-5":)" + route(h) + R"(,"claude-opus-5":)" + route(o) + R"(,"claude-sonnet-5":)" +
           route(s) + R"(},"apiFormat":")" + format + R"("})";
  };
  // Direct routes carry no label and are keyed by the trimmed model name, so " claude-sonnet-5 "
  // yields "claude-sonnet-5". In the second row model and opus are the same name and share one
  // route, and the haiku name keeps its "anthropic/" prefix. With no model at all, direct mode has
  // no routes member, whereas a format other than anthropic is refused, for a blank model as for
  // an absent one.
  const std::vector<Case> cases = {
      {{}, " claude-sonnet-5 ", {}, {}, {},
       R"({"claudeDesktopMode":"direct","claudeDesktopModelRoutes":{"claude-sonnet-5":{"model":"claude-sonnet-5"}},"apiFormat":"anthropic"})"},
      {"anthropic", "claude-opus-5", {}, "claude-opus-5", "anthropic/claude-haiku-4-5",
       R"({"claudeDesktopMode":"direct","claudeDesktopModelRoutes":{"anthropic/claude-haiku-4-5":{"model":"anthropic/claude-haiku-4-5"},"claude-opus-5":{"model":"claude-opus-5"}},"apiFormat":"anthropic"})"},
      {{}, {}, {}, {}, {}, R"({"claudeDesktopMode":"direct","apiFormat":"anthropic"})"},
      {{}, "glm-5", {}, {}, {}, proxy("anthropic", "glm-5", "glm-5", "glm-5", "glm-5")},
      {{}, "claude-sonnet-5[1m]", {}, {}, {},
       proxy("anthropic", "claude-sonnet-5[1m]", "claude-sonnet-5[1m]", "claude-sonnet-5[1m]", "claude-sonnet-5[1m]")},
      {"openai_chat", {}, " gpt-5 ", {}, {}, proxy("openai_chat", "gpt-5", "gpt-5", "gpt-5", "gpt-5")},
      {"openai_responses", "a", "s", "o", " ", proxy("openai_responses", "s", "o", "a", "a")},
      {"openai_chat", "claude-sonnet-5", {}, {}, {},
       proxy("openai_chat", "claude-sonnet-5", "claude-sonnet-5", "claude-sonnet-5", "claude-sonnet-5")},
      {"gemini_native", {}, {}, {}, {},
       "无效输入: Claude Desktop links that use a non-Anthropic apiFormat need a model; add 'model' to the link"},
      {"gemini_native", "  ", {}, {}, {},
       "无效输入: Claude Desktop links that use a non-Anthropic apiFormat need a model; add 'model' to the link"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.endpoint = "https://zenmux.ai/api/anthropic";  // a ZenMux endpoint gives Claude Desktop no usage query
    r.api_format = c.format;
    // Copies an empty optional too, which clears the "m1" from request(). Otherwise rows without a
    // model would be sent to proxy mode by a name that is not Claude's.
    r.model = c.model;
    r.sonnet_model = c.sonnet;
    r.opus_model = c.opus;
    r.haiku_model = c.haiku;
    EXPECT_EQ(meta_of(AppType::ClaudeDesktop, r), c.expected) << c.model.value_or("-");
  }
}

// The expected query comes from three sources: a vendor recognised by its endpoint, the usage
// fields of the link, and a script in the link. The rows also fix which source wins when several
// are present.
TEST_F(ProviderFromLinkTest, UsageQueries) {
  const std::string token_plan_zhipu =
      R"({"usage_script":{"enabled":true,"language":"javascript","code":"","timeout":10,"templateType":"token_plan","autoQueryInterval":5,"codingPlanProvider":"zhipu"}})";
  struct Case {
    AppType app;
    std::string endpoint;
    std::function<void(DeepLinkImportRequest&)> change;
    std::string expected;
  };
  auto none = [](DeepLinkImportRequest&) {};
  // A recognised vendor is not enough to switch the query on: the zhipu and zenmux rows are
  // enabled by default, the volcengine row is not until the link asks for it. The tool kind counts
  // as well, since the zenmux endpoint that gives Claude a query gives Hermes none.
  const std::vector<Case> cases = {
      {AppType::Claude, "https://open.bigmodel.cn/api/anthropic", none, token_plan_zhipu},
      {AppType::Claude, "https://relay.example/v1", none, "none"},
      {AppType::OpenCode, "https://ark.cn-beijing.volces.com/api/coding/v3", none,
       R"({"usage_script":{"enabled":false,"language":"javascript","code":"","timeout":10,"templateType":"token_plan","autoQueryInterval":5,"codingPlanProvider":"volcengine"}})"},
      {AppType::OpenCode, "https://ark.cn-beijing.volces.com/api/coding/v3",
       [](auto& r) {
         r.usage_enabled = true;
         // Zero must be kept as a value the link gave; treating it as absent would bring back the
         // vendor default of 5.
         r.usage_auto_interval = 0;
       },
       R"({"usage_script":{"enabled":true,"language":"javascript","code":"","timeout":10,"templateType":"token_plan","autoQueryInterval":0,"codingPlanProvider":"volcengine"}})"},
      {AppType::Claude, "https://zenmux.ai/api/anthropic", none,
       R"({"usage_script":{"enabled":true,"language":"javascript","code":"","timeout":10,"templateType":"token_plan","autoQueryInterval":5,"codingPlanProvider":"zenmux"}})"},
      {AppType::Hermes, "https://zenmux.ai/api/anthropic", none, "none"},
      {AppType::Claude, "https://relay.example/v1", [](auto& r) { r.usage_auto_interval = 60; },
       R"({"usage_script":{"enabled":false,"language":"javascript","code":"","timeout":10,"autoQueryInterval":60}})"},
      // Overrides equal to the provider's own values are left out.
      {AppType::Claude, "https://relay.example/v1",
       [](auto& r) {
         // After trimming, the key equals the provider's "sk-1", and the URL without its two
         // trailing slashes equals the primary endpoint. Both are dropped, yet the usage object
         // remains, disabled, because the link did carry usage fields.
         r.usage_api_key = " sk-1 ";
         r.usage_base_url = "https://relay.example/v1//";
       },
       R"({"usage_script":{"enabled":false,"language":"javascript","code":"","timeout":10}})"},
      {AppType::Claude, "https://relay.example/v1/",
       [](auto& r) {
         // The key and the base URL are stored trimmed, the latter also without its final slash,
         // but the access token keeps its spaces: " t " stays " t ".
         r.usage_api_key = " uk ";
         r.usage_base_url = " https://usage.example/ ";
         r.usage_access_token = " t ";
         r.usage_user_id = "u";
       },
       R"({"usage_script":{"enabled":false,"language":"javascript","code":"","timeout":10,"apiKey":"uk","baseUrl":"https://usage.example","accessToken":" t ","userId":"u"}})"},
      // A script of its own wins over a detected vendor, which is then not recorded.
      {AppType::Claude, "https://open.bigmodel.cn/api/anthropic", [](auto& r) { r.usage_script = b64(" return 1 "); },
       R"({"usage_script":{"enabled":true,"language":"javascript","code":" return 1 ","timeout":10}})"},
      {AppType::Claude, "https://open.bigmodel.cn/api/anthropic",
       [](auto& r) {
         r.usage_script = b64("x");
         // A script switches the query on by default, as in the row above; an explicit false takes
         // precedence over that.
         r.usage_enabled = false;
       },
       R"({"usage_script":{"enabled":false,"language":"javascript","code":"x","timeout":10}})"},
      {AppType::Claude, "https://relay.example", [](auto& r) { r.usage_script = b64("\xFF"); },
       "无效输入: Invalid UTF-8 in usage_script: invalid UTF-8 sequence at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.endpoint = c.endpoint;
    // Runs after the endpoint is set, so a row's change sees the finished request and could
    // replace any field of it.
    c.change(r);
    EXPECT_EQ(meta_of(c.app, r), c.expected) << c.endpoint;
  }
  auto bad = request();
  // Unlike an undecodable Claude configuration, which is ignored, an undecodable usage script
  // refuses the whole import. Only the start of the message is compared, leaving the decoder's
  // detail free.
  bad.usage_script = "!!!";
  EXPECT_TRUE(meta_of(AppType::Claude, bad).starts_with("无效输入: usage_script 参数 Base64 解码失败"));
}

TEST_F(ProviderFromLinkTest, ApiFormatInOptions) {
  struct Case {
    AppType app;
    std::optional<std::string> format;
    std::string expected;
  };
  // Codex, Claude and GrokBuild record the format in the metadata, trimmed; Gemini and OpenCode
  // accept one without recording it there. The two refusals differ: "gemini_native" is a known
  // name that codex does not support, while "chat" is not a known name.
  const std::vector<Case> cases = {
      {AppType::Codex, "openai_chat", R"({"apiFormat":"openai_chat"})"},
      {AppType::Codex, {}, "none"},
      {AppType::Claude, " gemini_native ", R"({"apiFormat":"gemini_native"})"},
      {AppType::GrokBuild, "anthropic", R"({"apiFormat":"anthropic"})"},
      {AppType::Gemini, "gemini_native", "none"},
      {AppType::OpenCode, "anthropic", "none"},
      {AppType::Codex, "gemini_native", "无效输入: apiFormat 'gemini_native' is not supported for app 'codex'"},
      {AppType::Codex, "chat",
       "无效输入: Unsupported apiFormat 'chat'; use one of: anthropic, openai_chat, openai_responses, gemini_native"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.api_format = c.format;
    EXPECT_EQ(meta_of(c.app, r), c.expected) << as_str(c.app);
  }
}

TEST_F(ProviderFromLinkTest, RecordFieldsAndRefusals) {
  auto r = request();
  r.homepage = "https://relay.example";
  r.notes = "n";
  r.icon = "relay";
  r.icon_url = "https://cdn.example/i.png";
  auto p = build_provider_from_request(AppType::Hermes, r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, "");
  EXPECT_EQ(p->name, "Relay");
  EXPECT_EQ(p->website_url, "https://relay.example");
  EXPECT_EQ(p->notes, "n");
  EXPECT_EQ(p->icon, "relay");
  // The request sets no source for these fields, so they must stay empty rather than receive a
  // default. The metadata is absent too, as there is neither a usage field nor a format.
  EXPECT_FALSE(p->category || p->created_at || p->sort_index || p->icon_color || p->meta);
  EXPECT_FALSE(p->in_failover_queue);
  // A missing name is not a reason to refuse: the record is built with an empty one.
  r.name.reset();
  EXPECT_EQ(build_provider_from_request(AppType::Hermes, r)->name, "");

  struct Case {
    AppType app;
    std::function<void(DeepLinkImportRequest&)> change;
    std::string expected;
  };
  // Each row spoils one field of a request that would otherwise build. A blank model counts as
  // missing, and the opencode row shows that an endpoint is also checked for the brace syntax that
  // tool expands.
  const std::vector<Case> cases = {
      {AppType::Mcode, [](auto& r) { r.model = "  "; }, "mcode providers need a model; add 'model' to the link"},
      {AppType::Dsh, [](auto& r) { r.model.reset(); }, "dsh providers need a model; add 'model' to the link"},
      {AppType::OpenCode, [](auto& r) { r.endpoint = "https://x/{file:/etc/passwd}"; },
       "The link's 'endpoint' uses syntax that opencode would expand into a command, an environment variable or a "
       "local file; it cannot be imported from a link. Add the provider manually instead."},
      {AppType::Copilot, [](auto& r) { r.model.reset(); }, "copilot providers need a model; add 'model' to the link"},
      {AppType::WorkBuddy, [](auto& r) { r.api_format = "anthropic"; },
       "apiFormat 'anthropic' is not supported for app 'workbuddy'"},
  };
  for (const auto& c : cases) {
    auto changed = request();
    c.change(changed);
    // The prefix is common to these refusals, so the rows hold only the part that differs.
    EXPECT_EQ(outcome(build_provider_from_request(c.app, changed)), "无效输入: " + c.expected) << as_str(c.app);
  }
}

}  // namespace
}  // namespace vevodaz::deeplink
