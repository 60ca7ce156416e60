#include "engine/proxy/forwarder/headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/provider.h"
#include "engine/core/proxy_placeholder.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::forwarder {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

HeaderMap map_of(const Pairs& pairs) {
  HeaderMap map;
  for (const auto& [n, v] : pairs) map.append(n, v);
  return map;
}

Pairs pairs_of(const HeaderMap& map) {
  Pairs out;
  for (const auto& e : map.entries()) out.emplace_back(e.name, e.value);
  return out;
}

const std::string kPlaceholderBearer = "Bearer " + std::string(kProxyPlaceholderKey);
const Pairs kProviderKey = {{"x-api-key", "sk-provider"}, {"anthropic-dangerous-direct-browser-access", "true"}};

TEST(HeaderValueTests, ReadableAndValid) {
  EXPECT_TRUE(is_readable_header_text("Bearer abc\tdef ~"));
  EXPECT_TRUE(is_readable_header_text(""));
  EXPECT_FALSE(is_readable_header_text("caf\xc3\xa9"));  // non-ASCII is not readable text...
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));     // ...but may be sent
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_FALSE(is_readable_header_text("a\x7f"));
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  EXPECT_TRUE(is_valid_header_name("x-custom_1.v~"));
  EXPECT_FALSE(is_valid_header_name("bad name"));
  EXPECT_FALSE(is_valid_header_name("bad:name"));
  EXPECT_FALSE(is_valid_header_name(""));
}

TEST(UpstreamAuthority, HostAndPortOfTheUrl) {
  EXPECT_EQ(upstream_authority("https://API.Example.com:8443/v1?x"), std::optional<std::string>("api.example.com:8443"));
  EXPECT_EQ(upstream_authority("https://api.example.com:443/v1"), std::optional<std::string>("api.example.com"));
  EXPECT_EQ(upstream_authority("http://[::1]:9/"), std::optional<std::string>("[::1]:9"));
  EXPECT_EQ(upstream_authority("not a url"), std::nullopt);
}

struct BuildCase {
  const char* name;
  Pairs client;
  OutboundHeaderPlan plan;
  Pairs expected;
};

TEST(OutboundHeaderPlanBuild, RulesInOrder) {
  const BuildCase cases[] = {
      {"credentials once, at the first credential header; tracing dropped",
       {{"host", "127.0.0.1:15721"}, {"content-length", "10"}, {"traceparent", "00-abc"},
        {"x-api-key", std::string(kProxyPlaceholderKey)}, {"x-forwarded-for", "10.0.0.1"},
        {"authorization", kPlaceholderBearer}, {"x-request-id", "r1"}, {"content-type", "application/json"}},
       {.host = "api.anthropic.com", .injected_headers = kProviderKey},
       {{"host", "api.anthropic.com"}, {"x-api-key", "sk-provider"}, {"anthropic-dangerous-direct-browser-access", "true"},
        {"x-forwarded-for", "10.0.0.1"}, {"content-type", "application/json"}}},
      {"no client credentials: appended after all client headers; an invalid host dropped",
       {{"host", "127.0.0.1"}, {"content-type", "application/json"}},
       {.host = "bad\nhost", .injected_headers = kProviderKey},
       {{"content-type", "application/json"}, {"x-api-key", "sk-provider"},
        {"anthropic-dangerous-direct-browser-access", "true"}}},
      {"codex official: the client's login goes through, no adapter credentials",
       {{"x-api-key", "k"}, {"authorization", "Bearer chatgpt-token"}, {"version", "0.9"}},
       {.injected_headers = kProviderKey, .codex_official = true, .codex_third_party = true},
       {{"authorization", "Bearer chatgpt-token"}, {"version", "0.9"}}},
      {"codex third party: OpenAI identity dropped, session kept",
       {{"version", "0.9"}, {"x-openai-subagent", "x"}, {"session_id", "s1"}, {"originator", "codex_cli_rs"},
        {"openai-organization", "org"}, {"x-codex-beta-features", "f"}, {"x-stainless-os", "linux"}},
       {.endpoint = "/v1/responses", .codex_third_party = true},
       {{"session_id", "s1"}, {"originator", "codex_cli_rs"}, {"x-codex-beta-features", "f"},
        {"x-stainless-os", "linux"}}},
      {"stacked codex on a Responses endpoint keeps only the beta features",
       {{"session_id", "s1"}, {"originator", "codex_cli_rs"}, {"x-codex-beta-features", "f"}, {"accept", "*/*"}},
       {.endpoint = "/v1/responses?x=1", .stacked_codex = true, .codex_third_party = true},
       {{"x-codex-beta-features", "f"}, {"accept", "*/*"}}},
      {"stacked codex converted to chat drops every fingerprint header",
       {{"session_id", "s1"}, {"x-codex-beta-features", "f"}},
       {.endpoint = "/chat/completions", .codex_to_chat = true, .stacked_codex = true},
       {}},
      {"anthropic upstream: one beta, the client's version kept",
       {{"anthropic-beta", "x"}, {"anthropic-version", "2023-01-01"}, {"anthropic-beta", "y"}},
       {.anthropic_beta = "claude-code-20250219,x", .anthropic_upstream = true},
       {{"anthropic-beta", "claude-code-20250219,x"}, {"anthropic-version", "2023-01-01"}}},
      {"anthropic upstream without beta or version: both supplied",
       {{"content-type", "application/json"}},
       {.anthropic_beta = "claude-code-20250219", .anthropic_upstream = true},
       {{"content-type", "application/json"}, {"anthropic-beta", "claude-code-20250219"},
        {"anthropic-version", "2023-06-01"}}},
      {"translated to chat: the client's anthropic headers go, none added",
       {{"anthropic-version", "2023-06-01"}, {"anthropic-beta", "b"}, {"x-api-key", "k"}},
       {.injected_headers = {{"authorization", "Bearer sk"}}},
       {{"authorization", "Bearer sk"}}},
      {"codex to anthropic as Claude Code",
       {{"user-agent", "codex_cli_rs/0.9"}, {"x-app", "codex"}, {"accept", "text/event-stream"},
        {"accept", "*/*"}, {"originator", "codex_cli_rs"}, {"authorization", kPlaceholderBearer},
        {"accept-encoding", "gzip"}},
       {.anthropic_beta = "claude-code-20250219,context-1m-2025-08-07",
        .user_agent_override = std::string(kClaudeCodeUserAgent), .injected_headers = kProviderKey,
        .claude_code_identity = true, .codex_to_anthropic = true, .codex_third_party = true,
        .force_identity_encoding = true},
       {{"user-agent", "claude-cli/1.0.119 (external, cli)"}, {"accept", "application/json"},
        {"x-api-key", "sk-provider"}, {"anthropic-dangerous-direct-browser-access", "true"},
        {"accept-encoding", "identity"}, {"x-app", "cli"},
        {"anthropic-beta", "claude-code-20250219,context-1m-2025-08-07"}, {"anthropic-version", "2023-06-01"}}},
      {"codex to anthropic with nothing from the client",
       {},
       {.codex_to_anthropic = true, .force_identity_encoding = true},
       {{"accept-encoding", "identity"}, {"accept", "application/json"}, {"anthropic-version", "2023-06-01"}}},
      {"plain passthrough keeps the client's encoding; later duplicates dropped",
       {{"accept-encoding", "gzip, br"}, {"accept-encoding", "zstd"}, {"user-agent", "a"}, {"user-agent", "b"}},
       {},
       {{"accept-encoding", "gzip, br"}, {"user-agent", "a"}}},
      {"copilot: the credential headers supply the client identity",
       {{"user-agent", "claude-cli"}, {"x-initiator", "user"}, {"editor-version", "x"}, {"X-Request-Id", "r"},
        {"authorization", kPlaceholderBearer}, {"anthropic-beta", "b"}},
       {.anthropic_beta = std::nullopt,
        .injected_headers = {{"authorization", "Bearer copilot"}, {"user-agent", "GitHubCopilotChat/0.26"},
                             {"x-initiator", "agent"}},
        .copilot = true},
       {{"authorization", "Bearer copilot"}, {"user-agent", "GitHubCopilotChat/0.26"}, {"x-initiator", "agent"}}},
      {"OpenCode: the engine's user agent when the client sent none",
       {{"content-type", "application/json"}},
       {.fallback_user_agent = std::string(kEngineUserAgent)},
       {{"content-type", "application/json"}, {"user-agent", "vevodaz/4.0.39"}}},
      {"session headers set last, replacing the client's",
       {{"session_id", "client"}, {"x-client-request-id", "c"}},
       {.codex_session_headers = {{"session_id", "s"}, {"x-client-request-id", "s"}, {"x-codex-window-id", "s:0"}}},
       {{"session_id", "s"}, {"x-client-request-id", "s"}, {"x-codex-window-id", "s:0"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs_of(OutboundHeaderPlan::build(c.plan, map_of(c.client))), c.expected) << c.name;
  }
}

TEST(AnthropicBeta, Values) {
  struct Case {
    Pairs client;
    bool anthropic_upstream, identity, context_1m;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, true, false, false, "claude-code-20250219"},
      {{{"anthropic-beta", "fine-grained-tool-streaming-2025-05-14"}}, true, false, false,
       "claude-code-20250219,fine-grained-tool-streaming-2025-05-14"},
      {{{"anthropic-beta", "x,claude-code-20250219"}}, true, false, false, "x,claude-code-20250219"},
      {{{"anthropic-beta", "bad\x01"}}, true, false, false, "claude-code-20250219"},
      {{}, false, true, true, "claude-code-20250219,context-1m-2025-08-07"},
      {{}, false, true, false, "claude-code-20250219"},
      {{{"anthropic-beta", "x"}}, false, false, true, "context-1m-2025-08-07"},
      {{{"anthropic-beta", "x"}}, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anthropic_beta_value(map_of(c.client), c.anthropic_upstream, c.identity, c.context_1m), c.expected);
  }
}

TEST(CodexSessionHeaders, TrimmedIdAndWindow) {
  EXPECT_EQ(build_codex_oauth_session_headers("  abc-1 "),
            (HeaderPairs{{"session_id", "abc-1"}, {"x-client-request-id", "abc-1"}, {"x-codex-window-id", "abc-1:0"}}));
  EXPECT_TRUE(build_codex_oauth_session_headers(" \t ").empty());
  EXPECT_TRUE(build_codex_oauth_session_headers("a\nb").empty());
}

TEST(CodexFingerprint, NamesAndPrefixes) {
  for (const char* name : {"version", "thread-id", "originator", "session_id", "session-id", "openai-beta",
                           "openai-project", "conversation_id", "chatgpt-account-id", "x-client-request-id",
                           "openai-organization", "x-codex-turn-state", "x-oai-attestation", "x-openai-x",
                           "x-stainless-lang", "x-responsesapi-include-timing"}) {
    EXPECT_TRUE(is_codex_client_fingerprint_header(name)) << name;
  }
  for (const char* name : {"authorization", "user-agent", "x-codex", "openai-intent", "accept"}) {
    EXPECT_FALSE(is_codex_client_fingerprint_header(name)) << name;
  }
}

TEST(CodexBearer, OnlyTwoPartsWithBearer) {
  struct Case {
    const char* value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer tok", "tok"},
      {"  bearer    tok  ", "tok"},
      {"BEARER\ttok", "tok"},
      {"Bearer tok en", std::nullopt},
      {"Basic tok", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer tok\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_bearer_access_token(map_of({{"authorization", c.value}})), c.token) << c.value;
  }
  EXPECT_EQ(codex_bearer_access_token(HeaderMap{}), std::nullopt);
}

Provider bound_official(std::optional<std::string> account) {
  Provider p{.id = "codex-official", .name = "OpenAI", .category = "official"};
  p.meta = ProviderMeta{};
  p.meta->auth_binding =
      AuthBinding{.source = AuthBindingSource::ManagedAccount, .auth_provider = "codex_oauth", .account_id = account};
  return p;
}

TEST(CodexOfficialAuthorization, AdmissionTexts) {
  const std::string kNoLogin = "Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录";
  const std::string kStale =
      "已切换到 OpenAI 官方供应商，但这个请求仍按第三方供应商的配置发出。如果这是切换前用第三方供应商创建的旧会话，"
      "它会一直沿用原供应商，重启也无效，请新建会话继续；否则请重启 Codex 以加载官方登录配置";
  const std::string kWrongAccount = "当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试";
  const Provider unbound{.id = "codex-official", .name = "OpenAI", .category = "official"};
  const Provider bound = bound_official("acct-1");
  struct Case {
    const char* name;
    Pairs client;
    const Provider* provider;
    std::optional<std::string> expected_account;
    bool live_matches;
    std::optional<std::string> error;  // none: accepted
  };
  const Case cases[] = {
      {"no authorization", {}, &unbound, std::nullopt, true, kNoLogin},
      {"blank authorization", {{"authorization", "   "}}, &unbound, std::nullopt, true, kNoLogin},
      {"unreadable authorization", {{"authorization", "Bearer \x01"}}, &unbound, std::nullopt, true, kNoLogin},
      {"placeholder", {{"authorization", kPlaceholderBearer}}, &bound, "ws-1", true, kStale},
      {"unbound provider accepts any login", {{"authorization", "Bearer t"}}, &unbound, std::nullopt, false,
       std::nullopt},
      {"bound: workspace and live login match", {{"authorization", "Bearer t"}, {"chatgpt-account-id", " ws-1 "}},
       &bound, "ws-1", true, std::nullopt},
      {"bound: other workspace", {{"authorization", "Bearer t"}, {"chatgpt-account-id", "ws-2"}}, &bound, "ws-1", true,
       kWrongAccount},
      {"bound: workspace sent, none expected", {{"authorization", "Bearer t"}, {"chatgpt-account-id", "ws-1"}}, &bound,
       std::nullopt, true, kWrongAccount},
      {"bound: no workspace on either side", {{"authorization", "Bearer t"}}, &bound, std::nullopt, true, std::nullopt},
      {"bound: workspace expected, none sent", {{"authorization", "Bearer t"}}, &bound, "ws-1", true, kWrongAccount},
      {"bound: live login differs", {{"authorization", "Bearer t"}, {"chatgpt-account-id", "ws-1"}}, &bound, "ws-1",
       false, kWrongAccount},
  };
  for (const auto& c : cases) {
    auto got = validate_codex_official_authorization(map_of(c.client), *c.provider, c.expected_account, c.live_matches);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), ProxyError::Kind::AuthError) << c.name;
      EXPECT_EQ(got.error().text(), *c.error) << c.name;
    }
  }
  // A binding without an account id does not bind.
  EXPECT_TRUE(validate_codex_official_authorization(map_of({{"authorization", "Bearer t"}}), bound_official("  "),
                                                    "ws-1", false)
                  .has_value());
  EXPECT_EQ(codex_live_auth_check_error("boom").to_string(), "认证失败: Codex OAuth 会话校验失败: boom");
}

TEST(HeaderOverrides, ProtectedInvalidAndInserted) {
  testing::LogCapture logs;
  const std::map<std::string, std::string> overrides = {
      {"Authorization", "Bearer mine"},   {"X-Custom-Thing", "v1"},  {"user-agent", "my-agent/1"},
      {"x-bad-value", "a\nb"},            {"bad name", "v"},         {"  ", "v"},
      {" Anthropic-Beta ", "override-beta"}, {"chatgpt-account-id", "x"}};
  HeaderMap headers = map_of({{"authorization", "Bearer provider"}, {"user-agent", "client"}, {"anthropic-beta", "b"}});
  apply_local_proxy_header_overrides(headers, &overrides, false);
  EXPECT_EQ(pairs_of(headers), (Pairs{{"authorization", "Bearer provider"}, {"user-agent", "my-agent/1"},
                                      {"anthropic-beta", "override-beta"}, {"x-custom-thing", "v1"}}));
  const char* target = "proxy::forwarder::headers";
  EXPECT_EQ(logs.count(target, spdlog::level::warn, "[LocalProxyOverrides] Ignoring header override with empty name"), 1);
  EXPECT_EQ(logs.count(target, spdlog::level::warn, "[LocalProxyOverrides] Ignoring invalid header override name: bad name"),
            1);
  EXPECT_EQ(logs.count(target, spdlog::level::warn,
                       "[LocalProxyOverrides] Ignoring invalid header override value for x-bad-value"),
            1);

  HeaderMap copilot = map_of({{"user-agent", "copilot"}});
  apply_local_proxy_header_overrides(copilot, &overrides, true);
  EXPECT_EQ(pairs_of(copilot), (Pairs{{"user-agent", "copilot"}}));
  apply_local_proxy_header_overrides(copilot, nullptr, false);
  EXPECT_EQ(pairs_of(copilot), (Pairs{{"user-agent", "copilot"}}));
}

TEST(ManagedAccountGuard, PlaceholderNeverReachesManagedUpstreams) {
  const HeaderMap with_placeholder = map_of({{"authorization", kPlaceholderBearer}});
  const HeaderMap clean = map_of({{"authorization", "Bearer real"}});
  struct Case {
    const char* url;
    bool managed;
  };
  const Case cases[] = {
      {"https://api.githubcopilot.com/chat/completions", true},
      {"https://api.individual.GitHubCopilot.com/responses", true},
      {"https://githubcopilot.com/x", true},
      {"https://api.x.ai/v1/responses", true},
      {"https://api.x.ai/v2/responses", false},
      {"https://chatgpt.com/backend-api/codex/responses", true},
      {"https://chatgpt.com/backend-api/other", false},
      {"https://evil.example/?x=api.githubcopilot.com", false},
      {"https://notgithubcopilot.com/chat", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto refused = reject_proxy_placeholder_for_managed_account_upstream(c.url, with_placeholder);
    EXPECT_EQ(!refused.has_value(), c.managed) << c.url;
    if (!refused) {
      EXPECT_EQ(refused.error().to_string(),
                "认证失败: Managed account proxy auth was not resolved; PROXY_MANAGED must not be sent upstream");
    }
    EXPECT_TRUE(reject_proxy_placeholder_for_managed_account_upstream(c.url, clean).has_value()) << c.url;
  }
}

TEST(ExactHeaderCase, OnlyForAnthropicStyleRequests) {
  const Provider plain{.id = "p", .name = "p"};
  Provider xai = plain;
  xai.meta = ProviderMeta{.provider_type = "xai_oauth"};
  Provider chatgpt = plain;
  chatgpt.meta = ProviderMeta{.provider_type = "codex_oauth"};
  EXPECT_TRUE(should_preserve_exact_header_case("Claude", plain, std::nullopt, false));
  EXPECT_TRUE(should_preserve_exact_header_case("Claude", plain, "anthropic", false));
  EXPECT_FALSE(should_preserve_exact_header_case("Claude", plain, "openai_chat", false));
  EXPECT_FALSE(should_preserve_exact_header_case("Claude", plain, "anthropic", true));
  EXPECT_FALSE(should_preserve_exact_header_case("Codex", plain, std::nullopt, false));
  EXPECT_FALSE(should_preserve_exact_header_case("Gemini", plain, std::nullopt, false));
  EXPECT_FALSE(should_preserve_exact_header_case("Claude", xai, "anthropic", false));
  EXPECT_FALSE(should_preserve_exact_header_case("Claude", chatgpt, std::nullopt, false));
}

TEST(UserAgentOverride, CustomThenClaudeCode) {
  Provider custom{.id = "p", .name = "p"};
  custom.meta = ProviderMeta{.custom_user_agent = "  my-agent/2  "};
  Provider bad = custom;
  bad.meta->custom_user_agent = "a\nb";
  const Provider none{.id = "p", .name = "p"};
  EXPECT_EQ(user_agent_override_for(custom, false, true), std::optional<std::string>("my-agent/2"));
  EXPECT_EQ(user_agent_override_for(custom, true, false), std::nullopt);  // Copilot ignores it
  EXPECT_EQ(user_agent_override_for(custom, true, true), std::optional<std::string>(kClaudeCodeUserAgent));
  EXPECT_EQ(user_agent_override_for(bad, false, false), std::nullopt);
  EXPECT_EQ(user_agent_override_for(bad, false, true), std::optional<std::string>(kClaudeCodeUserAgent));
  EXPECT_EQ(user_agent_override_for(none, false, false), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
