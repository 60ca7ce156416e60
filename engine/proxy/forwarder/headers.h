// The header set of one upstream request, built from the tool's headers and a plan the attempt
// fills in; the provider's header overrides; the guards on credentials; and the two tests every
// header value passes through.
//
//   OutboundHeaderPlan plan{.host = upstream_authority(url), .injected_headers = auth_headers, ...};
//   plan.anthropic_beta = anthropic_beta_value(client, plan.anthropic_upstream, identity, context_1m);
//   HeaderMap out = OutboundHeaderPlan::build(std::move(plan), client);
//   if (!out.contains("content-type")) out.append("content-type", "application/json");
//   apply_local_proxy_header_overrides(out, overrides, is_copilot);
//   VZ_TRY_VOID(reject_proxy_placeholder_for_managed_account_upstream(url, out));
//
// The client's credential headers (which carry the proxy's placeholder key) are replaced by the
// provider's, in the place of the first of them; tracing and CDN headers never leave; Codex
// client headers do not reach upstreams that are not OpenAI's; nothing that fails
// `is_valid_header_value` is ever put on a request. Names are compared in lower case throughout.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"

namespace vevodaz {
struct Provider;
}  // namespace vevodaz

namespace vevodaz::proxy::forwarder {

// (name, value) pairs in order: an adapter's credential headers, session headers.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The user agent a Codex request converted to Anthropic Messages presents as Claude Code.
inline constexpr std::string_view kClaudeCodeUserAgent = "claude-cli/1.0.119 (external, cli)";
// The engine's own user agent, for OpenCode upstreams when the tool sent none.
inline constexpr std::string_view kEngineUserAgent = "vevodaz/4.0.39";
inline constexpr std::string_view kClaudeCodeBeta = "claude-code-20250219";
inline constexpr std::string_view kContext1mBeta = "context-1m-2025-08-07";
inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

// The one pair of header-value tests of the proxy.
// Readable header text: every byte is visible ASCII (32 to 126) or a tab. A client value that
// fails counts as absent wherever it is read as text.
bool is_readable_header_text(std::string_view value);
// A valid header value: no byte below 32 other than tab, and no byte 127 (bytes from 128 up are
// allowed). A value that fails is never sent.
bool is_valid_header_value(std::string_view value);
// The text of a value that fails `is_valid_header_value`, as credential-header errors report it.
inline constexpr std::string_view kInvalidHeaderValueText = "failed to parse header value";
// A header name as HTTP defines it: one or more token characters.
bool is_valid_header_name(std::string_view name);

// The authority (host and optional port, as the URL is serialised) of an absolute URL; none when
// it does not parse or has no host.
std::optional<std::string> upstream_authority(std::string_view url);

// What the attempt decided about one upstream request's headers.
struct OutboundHeaderPlan {
  HeaderPairs codex_session_headers;  // set last, each replacing its name
  std::optional<std::string> host;     // the final URL's authority
  std::optional<std::string> anthropic_beta;
  std::optional<std::string> user_agent_override;
  std::optional<std::string> fallback_user_agent;
  HeaderPairs injected_headers;  // the provider's credential headers (+ OpenCode session)
  std::string endpoint;          // the rewritten endpoint
  bool codex_official = false;         // Codex tool, the official provider: the client's login goes through
  bool claude_code_identity = false;   // Codex to Anthropic with `impersonateClaudeCode`
  bool codex_to_anthropic = false;
  bool codex_to_chat = false;
  bool stacked_codex = false;
  bool codex_third_party = false;      // Codex tool, provider not typed "codex_oauth"
  bool force_identity_encoding = false;
  bool copilot = false;                // the upstream is GitHub Copilot
  bool anthropic_upstream = false;     // Claude adapter with the format "anthropic"

  // The outbound header map: the client's headers walked in order through the drop, replace and
  // pass rules, then what the plan still owes (credentials, identity encoding, Anthropic
  // defaults, user agent, session headers). Never fails.
  static HeaderMap build(OutboundHeaderPlan plan, const HeaderMap& client_headers);
};

// The plan's `user_agent_override`: the provider's `customUserAgent` trimmed, when non-empty and a
// valid header value (never for a Copilot upstream); else the Claude Code user agent when the
// request presents itself as Claude Code; else none.
std::optional<std::string> user_agent_override_for(const Provider& provider, bool copilot, bool claude_code_identity);

// The "anthropic-beta" value to send: for an Anthropic upstream the Claude Code beta, in front of
// the client's first readable value unless that already names it; otherwise the Claude Code beta
// (with identity) and/or the 1M-context beta (`context_1m`), comma-joined; none when neither.
std::optional<std::string> anthropic_beta_value(const HeaderMap& client_headers, bool anthropic_upstream,
                                                bool claude_code_identity, bool context_1m);

// "session_id" and "x-client-request-id" with the trimmed id, then "x-codex-window-id" "{id}:0";
// each only when a valid header value; empty for a blank id.
HeaderPairs build_codex_oauth_session_headers(std::string_view session_id);

// One of the headers by which the Codex client identifies itself ("version", "originator",
// "x-codex-*", "x-openai-*", ...). `name` in lower case.
bool is_codex_client_fingerprint_header(std::string_view name);

// The token of the client's "authorization" when it is readable, and, trimmed, exactly
// "<Bearer in any case> <token>" with white space between; none for any other shape.
std::optional<std::string> codex_bearer_access_token(const HeaderMap& client_headers);

// Whether a request for the Codex official provider comes from a Codex session signed in with
// the bound ChatGPT account: AuthError "Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录"
// without a login, the switched-provider text when the request still carries the placeholder,
// and "当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试" when the bound
// account's workspace id (`expected_account_id`) or the live login (`live_login_matches`) does not
// match.
std::expected<void, ProxyError> validate_codex_official_authorization(const HeaderMap& client_headers,
                                                                      const Provider& provider,
                                                                      const std::optional<std::string>& expected_account_id,
                                                                      bool live_login_matches);

// The attempt's error when Codex's live login could not be checked: AuthError
// "Codex OAuth 会话校验失败: {engine error's display text}".
ProxyError codex_live_auth_check_error(std::string_view engine_error_text);

// Merges the provider's header overrides (`localProxyRequestOverrides.headers`) into `headers`:
// nothing for a Copilot upstream or without overrides; names trimmed and lower-cased; empty,
// invalid and protected names (credentials, hop-by-hop, tracing, Codex session) and invalid
// values are skipped with a log line; every other override replaces its name's values.
void apply_local_proxy_header_overrides(HeaderMap& headers, const std::map<std::string, std::string>* overrides,
                                        bool is_copilot);

// Refuses to send the placeholder key to a managed-account upstream (the Copilot API domain, the
// xAI API's "/v1/", the ChatGPT backend's "/backend-api/codex"): AuthError "Managed account proxy
// auth was not resolved; {key} must not be sent upstream" when a readable header value contains
// it. Any other or unparsable URL is accepted.
std::expected<void, ProxyError> reject_proxy_placeholder_for_managed_account_upstream(std::string_view url,
                                                                                      const HeaderMap& headers);

// Whether the raw client keeps the tool's header-name spellings: never for Copilot, the "Gemini"
// and "Codex" adapters, or providers typed "xai_oauth"/"codex_oauth"; otherwise when no format
// was chosen or it is "anthropic".
bool should_preserve_exact_header_case(std::string_view adapter_name, const Provider& provider,
                                       std::optional<std::string_view> api_format, bool is_copilot);

}  // namespace vevodaz::proxy::forwarder
