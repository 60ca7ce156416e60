#include "engine/proxy/forwarder/headers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/provider_kind.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/providers/codex.h"

namespace vevodaz::proxy::forwarder {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder::headers");
  return l;
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Tracing, CDN and framing headers: never sent upstream.
constexpr std::array<std::string_view, 27> kAlwaysDropped = {
    "cf-ray",          "forwarded",         "cf-visitor",        "x-trace-id",         "tracestate",
    "x-azure-ref",     "x-b3-spanid",       "traceparent",       "cf-ipcountry",       "x-azure-fdid",
    "x-request-id",    "x-b3-traceid",      "x-b3-sampled",      "content-length",     "true-client-ip",
    "x-amzn-trace-id", "x-forwarded-host",  "x-forwarded-port",  "cf-connecting-ip",   "fastly-client-ip",
    "x-azure-clientip", "x-correlation-id", "transfer-encoding", "x-forwarded-proto",  "akamai-origin-hop",
    "x-b3-parentspanid", "x-akamai-config-log-detail"};

// The Copilot credential headers supply these.
constexpr std::array<std::string_view, 12> kCopilotSupplied = {
    "user-agent",     "openai-intent",    "x-initiator",        "x-request-id",
    "x-agent-task-id", "editor-version",  "x-interaction-id",   "x-interaction-type",
    "x-github-api-version", "editor-plugin-version", "copilot-integration-id",
    "x-vscode-user-agent-library-version"};

constexpr std::array<std::string_view, 11> kCodexFingerprintNames = {
    "version",         "thread-id",       "originator",         "session_id",          "session-id",
    "openai-beta",     "openai-project",  "conversation_id",    "chatgpt-account-id",  "x-client-request-id",
    "openai-organization"};
constexpr std::array<std::string_view, 5> kCodexFingerprintPrefixes = {"x-codex-", "x-oai-", "x-openai-",
                                                                       "x-stainless-", "x-responsesapi-"};

// What a third-party Codex upstream must not see; the rest of the fingerprint passes on.
constexpr std::array<std::string_view, 4> kThirdPartyDroppedNames = {"version", "openai-project",
                                                                     "chatgpt-account-id", "openai-organization"};
constexpr std::array<std::string_view, 3> kThirdPartyDroppedPrefixes = {"x-oai-", "x-openai-", "x-responsesapi-"};

// Names a provider's header overrides may not set: credentials, framing, hop-by-hop, tracing and
// the Codex session headers.
constexpr std::array<std::string_view, 43> kProtectedOverrideNames = {
    "te",
    "host",
    "cf-ray",
    "trailer",
    "upgrade",
    "x-api-key",
    "forwarded",
    "connection",
    "session_id",
    "cf-visitor",
    "x-trace-id",
    "tracestate",
    "x-azure-ref",
    "x-b3-spanid",
    "traceparent",
    "content-type",
    "cf-ipcountry",
    "x-azure-fdid",
    "x-request-id",
    "x-b3-traceid",
    "x-b3-sampled",
    "authorization",
    "content-length",
    "x-goog-api-key",
    "true-client-ip",
    "accept-encoding",
    "x-amzn-trace-id",
    "x-forwarded-host",
    "x-forwarded-port",
    "cf-connecting-ip",
    "fastly-client-ip",
    "x-azure-clientip",
    "x-correlation-id",
    "transfer-encoding",
    "x-codex-window-id",
    "x-forwarded-proto",
    "akamai-origin-hop",
    "x-b3-parentspanid",
    "proxy-authenticate",
    "chatgpt-account-id",
    "proxy-authorization",
    "x-client-request-id",
    "x-akamai-config-log-detail"};

template <std::size_t N>
bool has_prefix_of(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

bool is_credential_header(std::string_view name) {
  return name == "authorization" || name == "x-api-key" || name == "x-goog-api-key";
}

// The value of `name` read as text: present and readable, else none.
std::optional<std::string_view> readable(const HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (value && is_readable_header_text(*value)) return value;
  return std::nullopt;
}

bool is_http_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_readable_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_http_token_char(static_cast<unsigned char>(c));
  });
}

std::optional<std::string> upstream_authority(std::string_view url) {
  auto parsed = formats::url::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host_text().empty()) return std::nullopt;
  std::string authority = parsed->host_text();
  if (auto port = parsed->port()) authority.append(fmt::format(":{}", *port));
  return authority;
}

HeaderMap OutboundHeaderPlan::build(OutboundHeaderPlan plan, const HeaderMap& client_headers) {
  HeaderMap out;
  out.reserve(client_headers.size() + plan.injected_headers.size() + plan.codex_session_headers.size() + 4);

  // The official Codex provider signs with the client's own login: the adapter's credentials
  // never go out, whichever credential header the client sent first.
  bool injected_placed = plan.codex_official;
  bool accept_seen = false;
  bool accept_encoding_seen = false;
  bool user_agent_seen = false;
  bool anthropic_beta_seen = false;
  bool anthropic_version_passed = false;
  const bool beta_sendable = plan.anthropic_beta && is_valid_header_value(*plan.anthropic_beta);
  const bool host_sendable = plan.host && is_valid_header_value(*plan.host);
  const bool responses_endpoint =
      providers::codex::is_codex_responses_endpoint(plan.endpoint.substr(0, plan.endpoint.find('?')));

  auto place_injected = [&] {
    for (const auto& [name, value] : plan.injected_headers) out.append(name, value);
    injected_placed = true;
  };

  for (const auto& [name, value] : client_headers.entries()) {
    if (one_of(name, kAlwaysDropped)) continue;
    if (name == "host") {
      if (host_sendable) out.append("host", *plan.host);
      continue;
    }
    if (name == "x-app" && plan.claude_code_identity) continue;
    if (name == "authorization" && plan.codex_official) {
      out.append(name, value);
      injected_placed = true;
      continue;
    }
    if (is_credential_header(name)) {
      if (!injected_placed) place_injected();
      continue;
    }
    if (is_codex_client_fingerprint_header(name)) {
      if (plan.codex_to_anthropic) continue;
      if (plan.stacked_codex && !plan.codex_official) {
        bool keep_beta_features = !plan.codex_to_chat && responses_endpoint && name == "x-codex-beta-features";
        if (!keep_beta_features) continue;
      } else if (plan.codex_third_party && !plan.codex_official) {
        if (one_of(name, kThirdPartyDroppedNames) || has_prefix_of(name, kThirdPartyDroppedPrefixes)) continue;
      }
    }
    if (name == "accept" && plan.codex_to_anthropic) {
      if (!accept_seen) out.append("accept", "application/json");
      accept_seen = true;
      continue;
    }
    if (name == "accept-encoding") {
      if (!accept_encoding_seen) out.append(name, plan.force_identity_encoding ? std::string("identity") : value);
      accept_encoding_seen = true;
      continue;
    }
    if (name == "user-agent" && !plan.copilot) {
      if (!user_agent_seen) out.append(name, plan.user_agent_override ? *plan.user_agent_override : value);
      user_agent_seen = true;
      continue;
    }
    if (name == "anthropic-beta") {
      if (!anthropic_beta_seen && beta_sendable) out.insert(name, *plan.anthropic_beta);
      anthropic_beta_seen = true;
      continue;
    }
    if (name == "anthropic-version") {
      if (plan.anthropic_upstream) {
        out.append(name, value);
        anthropic_version_passed = true;
      }
      continue;
    }
    if (plan.copilot && one_of(name, kCopilotSupplied)) continue;
    out.append(name, value);
  }

  if (!injected_placed) place_injected();
  if (!accept_encoding_seen && plan.force_identity_encoding) out.append("accept-encoding", "identity");
  if (plan.codex_to_anthropic && !accept_seen) out.append("accept", "application/json");
  if (plan.claude_code_identity) out.insert("x-app", "cli");
  if (!user_agent_seen) {
    if (plan.user_agent_override) {
      out.append("user-agent", *plan.user_agent_override);
    } else if (plan.fallback_user_agent) {
      out.append("user-agent", *plan.fallback_user_agent);
    }
  }
  if (!anthropic_beta_seen && beta_sendable) out.insert("anthropic-beta", *plan.anthropic_beta);
  if (!anthropic_version_passed && (plan.codex_to_anthropic || plan.anthropic_upstream)) {
    out.insert("anthropic-version", std::string(kDefaultAnthropicVersion));
  }
  for (const auto& [name, value] : plan.codex_session_headers) out.insert(name, value);
  return out;
}

std::optional<std::string> user_agent_override_for(const Provider& provider, bool copilot, bool claude_code_identity) {
  if (!copilot && provider.meta && provider.meta->custom_user_agent) {
    std::string_view custom = trim_unicode_whitespace(*provider.meta->custom_user_agent);
    if (!custom.empty() && is_valid_header_value(custom)) return std::string(custom);
  }
  if (claude_code_identity) return std::string(kClaudeCodeUserAgent);
  return std::nullopt;
}

std::optional<std::string> anthropic_beta_value(const HeaderMap& client_headers, bool anthropic_upstream,
                                                bool claude_code_identity, bool context_1m) {
  if (anthropic_upstream) {
    auto client = readable(client_headers, "anthropic-beta");
    if (!client) return std::string(kClaudeCodeBeta);
    if (client->find(kClaudeCodeBeta) != std::string_view::npos) return std::string(*client);
    return fmt::format("{},{}", kClaudeCodeBeta, *client);
  }
  if (claude_code_identity) {
    return context_1m ? fmt::format("{},{}", kClaudeCodeBeta, kContext1mBeta) : std::string(kClaudeCodeBeta);
  }
  if (context_1m) return std::string(kContext1mBeta);
  return std::nullopt;
}

HeaderPairs build_codex_oauth_session_headers(std::string_view session_id) {
  HeaderPairs pairs;
  std::string_view id = trim_unicode_whitespace(session_id);
  if (id.empty()) return pairs;
  if (is_valid_header_value(id)) {
    pairs.emplace_back("session_id", std::string(id));
    pairs.emplace_back("x-client-request-id", std::string(id));
  }
  std::string window = fmt::format("{}:0", id);
  if (is_valid_header_value(window)) pairs.emplace_back("x-codex-window-id", std::move(window));
  return pairs;
}

bool is_codex_client_fingerprint_header(std::string_view name) {
  return one_of(name, kCodexFingerprintNames) || has_prefix_of(name, kCodexFingerprintPrefixes);
}

std::optional<std::string> codex_bearer_access_token(const HeaderMap& client_headers) {
  auto value = readable(client_headers, "authorization");
  if (!value) return std::nullopt;
  // Readable header text holds only ASCII, so ASCII white space is all the white space it can hold.
  constexpr std::string_view kBlank = " \t";
  std::vector<std::string_view> parts;
  std::string_view rest = *value;
  while (true) {
    std::size_t begin = rest.find_first_not_of(kBlank);
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    std::size_t end = std::min(rest.find_first_of(kBlank), rest.size());
    parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (parts.size() != 2 || !iequals_ascii(parts[0], "bearer")) return std::nullopt;
  return std::string(parts[1]);
}

std::expected<void, ProxyError> validate_codex_official_authorization(const HeaderMap& client_headers,
                                                                      const Provider& provider,
                                                                      const std::optional<std::string>& expected_account_id,
                                                                      bool live_login_matches) {
  auto authorization = readable(client_headers, "authorization");
  std::string_view trimmed = authorization ? trim_unicode_whitespace(*authorization) : std::string_view();
  if (trimmed.empty()) {
    return std::unexpected(ProxyError::auth("Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录"));
  }
  if (trimmed.find(kProxyPlaceholderKey) != std::string_view::npos) {
    return std::unexpected(ProxyError::auth(
        "已切换到 OpenAI 官方供应商，但这个请求仍按第三方供应商的配置发出。如果这是切换前用第三方供应商创建的旧会话，"
        "它会一直沿用原供应商，重启也无效，请新建会话继续；否则请重启 Codex 以加载官方登录配置"));
  }
  const auto& binding = provider.meta ? provider.meta->auth_binding : std::nullopt;
  const bool bound = binding && binding->source == AuthBindingSource::ManagedAccount &&
                     binding->auth_provider == "codex_oauth" && binding->account_id &&
                     !trim_unicode_whitespace(*binding->account_id).empty();
  if (!bound) return {};

  auto client_account = readable(client_headers, "chatgpt-account-id");
  std::string_view account = client_account ? trim_unicode_whitespace(*client_account) : std::string_view();
  const bool account_matches = account.empty() ? !expected_account_id.has_value()
                                               : (expected_account_id && *expected_account_id == account);
  if (account_matches && live_login_matches) return {};
  return std::unexpected(ProxyError::auth("当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试"));
}

ProxyError codex_live_auth_check_error(std::string_view engine_error_text) {
  return ProxyError::auth(fmt::format("Codex OAuth 会话校验失败: {}", engine_error_text));
}

void apply_local_proxy_header_overrides(HeaderMap& headers, const std::map<std::string, std::string>* overrides,
                                        bool is_copilot) {
  if (is_copilot || overrides == nullptr) return;
  for (const auto& [key, value] : *overrides) {
    std::string_view trimmed = trim_unicode_whitespace(key);
    if (trimmed.empty()) {
      logger()->warn("[LocalProxyOverrides] Ignoring header override with empty name");
      continue;
    }
    std::string name = lower_ascii(trimmed);
    if (!is_valid_header_name(name)) {
      logger()->warn("[LocalProxyOverrides] Ignoring invalid header override name: {}", key);
      continue;
    }
    if (one_of(std::string_view(name), kProtectedOverrideNames)) {
      logger()->debug("[LocalProxyOverrides] Ignoring protected header override: {}", name);
      continue;
    }
    if (!is_valid_header_value(value)) {
      logger()->warn("[LocalProxyOverrides] Ignoring invalid header override value for {}", name);
      continue;
    }
    headers.insert(name, value);
  }
}

std::expected<void, ProxyError> reject_proxy_placeholder_for_managed_account_upstream(std::string_view url,
                                                                                      const HeaderMap& headers) {
  auto parsed = formats::url::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host_text().empty()) return {};
  const std::string host = lower_ascii(parsed->host_text());
  const std::string path = parsed->path();
  const bool managed =
      host == kCopilotApiDomain || host.ends_with(fmt::format(".{}", kCopilotApiDomain)) ||
      (host == providers::codex::kXaiApiHost && path.starts_with("/v1/")) ||
      (host == kChatGptHost && path.starts_with(kChatGptCodexPath));
  if (!managed) return {};
  for (const auto& entry : headers.entries()) {
    if (is_readable_header_text(entry.value) && entry.value.find(kProxyPlaceholderKey) != std::string::npos) {
      return std::unexpected(ProxyError::auth(fmt::format(
          "Managed account proxy auth was not resolved; {} must not be sent upstream", kProxyPlaceholderKey)));
    }
  }
  return {};
}

bool should_preserve_exact_header_case(std::string_view adapter_name, const Provider& provider,
                                       std::optional<std::string_view> api_format, bool is_copilot) {
  if (is_copilot || adapter_name == "Gemini" || adapter_name == "Codex") return false;
  if (provider.is_xai_oauth() || provider.is_codex_oauth()) return false;
  return !api_format || *api_format == "anthropic";
}

}  // namespace vevodaz::proxy::forwarder
