// The outside services the proxy's provider adapters know by name: their hosts and domains, the
// fixed upstream bases of the signed-in accounts, and the placeholder words that stand for a
// signed-in account's credential.
//
//   if (url_host_is_or_under(base_url, std::array{kOpenRouterDomain})) ...   // providers.h
//   if (auth.api_key == kGitHubCopilotPlaceholderKey) ...                    // a managed token goes in
//
// A host is one exact host name; a domain also covers every host under it. Each constant names
// one fixed host or domain of its service; paths under them ("/v1", "/backend-api/codex") are part
// of the bases below. Keep every such name here (add new ones at the end of their group) so that
// no other file spells a service's host by hand; the Copilot domain and the ChatGPT host are
// engine/core's, shared with `ProviderKind::of`.
#pragma once

#include <string_view>

#include "engine/core/provider_kind.h"
#include "engine/tools/codex_config/templates.h"

namespace vevodaz::proxy::providers {

// --- Hosts and domains -------------------------------------------------------------------------

// The GitHub Copilot API domain (api.githubcopilot.com, api.individual.githubcopilot.com, ...).
inline constexpr std::string_view kCopilotApiDomain = vevodaz::kCopilotApiDomain;
// The ChatGPT web host, which serves Codex sign-ins under kChatGptCodexPath.
inline constexpr std::string_view kChatGptHost = vevodaz::kChatGptHost;
inline constexpr std::string_view kChatGptCodexPath = vevodaz::kChatGptCodexPath;
// The xAI API host.
inline constexpr std::string_view kXaiApiHost = "api.x.ai";
// The OpenRouter domain.
inline constexpr std::string_view kOpenRouterDomain = "openrouter.ai";
// The Mistral API host.
inline constexpr std::string_view kMistralApiHost = "api.mistral.ai";
// The OpenAI API host.
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
// The DeepSeek API host (its own service's, shared with the Codex catalog).
inline constexpr std::string_view kDeepSeekApiHost = codex_config::kDeepSeekApiDomain;
// The Kimi API host (its coding plan lives under "/coding").
inline constexpr std::string_view kKimiApiHost = "api.kimi.com";
// The Moonshot API hosts, mainland and international.
inline constexpr std::string_view kMoonshotCnApiHost = "api.moonshot.cn";
inline constexpr std::string_view kMoonshotAiApiHost = "api.moonshot.ai";
// Domain names matched as plain words of a provider's name and URL when guessing its reasoning
// controls: OpenCode's, and Zhipu's international one.
inline constexpr std::string_view kOpenCodeDomainName = "opencode.ai";
inline constexpr std::string_view kZhipuInternationalDomainName = "z.ai";
// The public Gemini API host.
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
// The global Vertex AI host; a regional one is "<region>-" followed by it.
inline constexpr std::string_view kVertexAiHost = "aiplatform.googleapis.com";
// The domains whose native Responses upstreams refuse assistant messages inside tool-call groups:
// Moonshot's two, Kimi's and DeepSeek's.
inline constexpr std::string_view kMoonshotCnDomain = "moonshot.cn";
inline constexpr std::string_view kMoonshotAiDomain = "moonshot.ai";
inline constexpr std::string_view kKimiDomain = "kimi.com";
inline constexpr std::string_view kDeepSeekDomain = "deepseek.com";

// --- Fixed upstream bases of signed-in accounts ------------------------------------------------

// xAI sign-ins: https, the xAI API host, "/v1".
inline constexpr std::string_view kXaiSignInBase = "https://api.x.ai/v1";
// ChatGPT (Codex) sign-ins: https, the ChatGPT web host, "/backend-api/codex".
inline constexpr std::string_view kChatGptSignInBase = "https://chatgpt.com/backend-api/codex";

// GitHub Copilot providers of the Codex tools: https, the Copilot API host, no path.
inline constexpr std::string_view kGitHubCopilotApiOrigin = "https://api.githubcopilot.com";

static_assert(kXaiSignInBase.substr(8, kXaiApiHost.size()) == kXaiApiHost);
static_assert(kGitHubCopilotApiOrigin.ends_with(kCopilotApiDomain));
static_assert(kChatGptSignInBase.substr(8, kChatGptHost.size()) == kChatGptHost);
static_assert(kChatGptSignInBase.substr(8 + kChatGptHost.size()) == kChatGptCodexPath);

// --- Sign-in services of signed-in accounts ---------------------------------------------------

// ChatGPT sign-ins: the sign-in service's origin (its token endpoint is "/oauth/token" under it),
// the public client id the Codex sign-in issues its refresh tokens to, the scope of a refresh,
// and the name of the ChatGPT service's own claim object in its tokens.
inline constexpr std::string_view kChatGptAuthOrigin = "https://auth.openai.com";
inline constexpr std::string_view kCodexOAuthClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr std::string_view kCodexOAuthScope = "openid profile email";
inline constexpr std::string_view kChatGptAuthClaim = "https://api.openai.com/auth";
// xAI sign-ins: the sign-in host (discovery, issuer and token endpoint all live on it, https and
// port 443 only), the public client id and the scope of a refresh.
inline constexpr std::string_view kXaiAuthHost = "auth.x.ai";
inline constexpr std::string_view kXaiOAuthClientId = "b1a00492-073a-47ea-816f-4c329264a828";
inline constexpr std::string_view kXaiOAuthScope = "openid profile email offline_access grok-cli:access api:access";

// GitHub Copilot sign-ins: the public GitHub domain (an account's "github_domain" when it is not
// an enterprise one) and its REST API base; an enterprise domain's API is "https://<domain>/api/v3"
// and its Copilot API host is this label, a dot and the domain. The public Copilot API base is
// kGitHubCopilotApiOrigin.
inline constexpr std::string_view kPublicGitHubDomain = "github.com";
inline constexpr std::string_view kPublicGitHubApiBase = "https://api.github.com";
inline constexpr std::string_view kEnterpriseCopilotApiLabel = "copilot-api";

static_assert(kCodexOAuthClientId.size() == 28);
static_assert(kXaiOAuthClientId.size() == 36);

// --- Placeholder credentials --------------------------------------------------------------------

// The key an adapter reports for a signed-in account. It is never a usable credential: the
// forwarder puts the account's token in its place before anything is sent.
inline constexpr std::string_view kXaiOAuthPlaceholderKey = "joe_ynfxu_ckyzodnnxtd";
inline constexpr std::string_view kCodexOAuthPlaceholderKey = "uknwq_zktzf_uisbglyzovm";
inline constexpr std::string_view kGitHubCopilotPlaceholderKey = "mvgswjh_kehnpsxxcsi";

// --- Credential shapes --------------------------------------------------------------------------

// The five characters every Google OAuth access token begins with.
inline constexpr std::string_view kGoogleOAuthTokenPrefix = "ya29.";

}  // namespace vevodaz::proxy::providers
