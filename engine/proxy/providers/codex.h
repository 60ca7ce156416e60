// How the proxy and the engine treat one Codex provider: whether it is the official
// ChatGPT-backed provider, which wire format its upstream speaks, which model-catalog profile it
// gets, which request paths are Responses endpoints, and which upstream model it names.
//
//   if (codex::is_codex_official_provider(provider)) ...        // the one official test
//   if (codex::codex_provider_uses_chat_completions(provider)) body = to_chat(body);
//   auto profile = codex::resolve_codex_catalog_tool_profile(provider);
//
// A provider's configuration text is its settings' "config" string (a Codex config.toml, or a
// Grok-style model configuration); a key's active value is the one in the model_providers entry
// that model_provider names, else the top-level key. Pure functions: none fails, none keeps state,
// and a configuration text that does not parse counts as holding no value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/provider.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/tools/codex_config/catalog.h"

namespace vevodaz::proxy::providers::codex {

// The vendor API domains whose Responses endpoints take Codex's native requests (Zhipu mainland
// and international, Xiaomi MiMo, MiniMax ".com", ".cn" and ".io", LongCat).
inline constexpr std::array<std::string_view, 7> kNativeResponsesDomains = {
    "open.bigmodel.cn", "api.z.ai", "api.xiaomimimo.com", "api.minimaxi.com",
    "api.minimaxi.cn",  "api.minimax.io", "api.longcat.chat"};
// The xAI API host.
using providers::kXaiApiHost;

// The ChatGPT-backed official provider: "codex-official" with category "official"; otherwise a
// provider whose settings carry no base URL, bearer token or non-OpenAI model_provider of their
// own, and that is bound to a managed ChatGPT account, or has no API key and is "codex-official"
// or of category "official". Settings without an "auth" object are never official.
bool is_codex_official_provider(const Provider& provider);

// The declared API format (meta "apiFormat", else settings "api_format", else "apiFormat") names
// Chat Completions; else the config's wire_api does; else the settings' or the config's base URL
// ends with "/chat/completions".
bool codex_provider_uses_chat_completions(const Provider& provider);
// The declared API format, else the config's wire_api, names Anthropic Messages.
bool codex_provider_uses_anthropic(const Provider& provider);

// The active wire_api of a config.toml text, as written.
std::optional<std::string> extract_codex_wire_api_from_toml(std::string_view config_text);
// Trailing "/" removed and ASCII lower-cased, the URL ends with "/chat/completions".
bool is_chat_completions_url(std::string_view url);
// The path before any "?" is "/responses", "/v1/responses", "/responses/compact" or
// "/v1/responses/compact".
bool is_codex_responses_endpoint(std::string_view path);
// A Responses endpoint of a provider whose upstream speaks Anthropic Messages.
bool should_convert_codex_responses_to_anthropic(const Provider& provider, std::string_view path);
// xAI sign-ins, xAI's Responses API, and GitHub Copilot serving a "grok-" model need Responses tool
// namespaces flattened.
bool provider_needs_responses_namespace_flatten(const Provider& provider,
                                                std::optional<std::string_view> requested_model);

// The model-catalog profile: Native for the official provider, xAI sign-ins, native vendor
// Responses endpoints and a declared "openai_responses"; ClassicNoOfficial for GitHub Copilot;
// NativeNoOfficial for Anthropic upstreams; Classic otherwise.
codex_config::CodexCatalogToolProfile resolve_codex_catalog_tool_profile(const Provider& provider);

// A stacked request to this provider must not carry web_search: GitHub Copilot, a gateway or
// model family that refuses it.
bool codex_stack_upstream_rejects_web_search(const Provider& provider, std::optional<std::string_view> model);

// The model the provider names upstream: settings "model", else the Grok-style configuration's
// model, else config.toml's top-level model; each trimmed and not blank.
std::optional<std::string> codex_provider_upstream_model(const Provider& provider);

}  // namespace vevodaz::proxy::providers::codex
