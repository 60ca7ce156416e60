// Small questions about a Codex provider, answered from its config.toml text or its URLs: which
// wire format a "wire_api" names, whether the upstream refuses Codex's web-search tool, whether
// a live config.toml already sends the official sign-in through the local proxy, and how the
// mirror of the official provider (written only to keep Codex's session history in one bucket)
// is taken out of a config text again. Base-URL hosts are url_host.h.
//
//   if (codex_config::is_chat_wire_api(wire_api)) ...              // " Chat-Completions " too
//   if (codex_config::codex_disables_web_search(settings, text, profile)) web_search = "disabled";
//   VZ_TRY(std::string plain, codex_config::strip_codex_unified_session_bucket(text));
//
// Pure functions over text and values; nothing here reads or writes a file. Every predicate
// answers false on a text it cannot read; only the two strip functions fail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/tools/codex_config/catalog.h"

namespace vevodaz::codex_config {

// "chat", "openai_chat", "openai-chat", "chat_completions", "chat-completions",
// "openai_chat_completions" after trimming and ASCII lower-casing.
bool is_chat_wire_api(std::string_view text);
// "claude", "messages", "anthropic", "anthropic_messages", "anthropic-messages", likewise.
bool is_anthropic_wire_api(std::string_view text);

// The vendor gateways whose native API refuses the web_search tool (Xiaomi MiMo, LongCat, three
// MiniMax, two StepFun, Baidu Qianfan, iFlytek, Zhipu BigModel, Zhipu international).
inline constexpr std::array<std::string_view, 11> kWebSearchRejectingGateways = {
    "api.xiaomimimo.com", "api.longcat.chat",  "api.minimaxi.com",  "api.minimax.io",
    "api.minimaxi.chat",  "api.stepfun.com",   "api.stepfun.ai",    "qianfan.baidubce.com",
    "spark-api-open.xf-yun.com", "open.bigmodel.cn", "api.z.ai"};

// Whether the model family refuses web_search: the last "/"-separated segment, trimmed and ASCII
// lower-cased, starts with "mimo", "longcat", "minimax", "qwen3-coder" or "glm". A name shorter
// than three characters: false.
bool codex_model_rejects_web_search(std::string_view model);
// The active provider's base URL is on one of the gateways; else the top-level model's family
// refuses it; false without a model.
bool codex_native_gateway_rejects_web_search(std::string_view config_text);
// Whether the Codex writer writes web_search = "disabled": never for Classic; for Native only
// when the provider publishes catalog entries and its gateway or model refuses the tool; always
// for the two NoOfficial profiles. `config_text` is the provider's catalog input text.
bool codex_disables_web_search(const boost::json::value& settings, std::string_view config_text,
                               CodexCatalogToolProfile profile);

// Whether `url` is the local proxy's Codex base URL: "http://" + host (0.0.0.0 as 127.0.0.1, ::
// as ::1, a host holding ":" in brackets) + ":" + port + "/v1", exactly. Port 0 stands for any
// non-empty run of decimal digits. Callers trim the URL and strip its trailing "/" first.
bool is_proxy_base_url(std::string_view url, std::string_view host, std::uint16_t port);

// The text names "vevodaz-official" and its top-level model_provider is exactly that id.
bool codex_config_has_official_proxy_route(std::string_view config_text);
// Whether the text sends the official provider to the proxy at host:port: through the top-level
// openai_base_url (model_provider missing, not a string or "openai"), or through a "custom" entry
// with requires_openai_auth = true (model_provider "custom"); base URLs trimmed and stripped of
// every trailing "/". Any other model_provider, or a text that does not parse: false.
bool codex_config_routes_official_to_proxy(std::string_view config_text, std::string_view host, std::uint16_t port);

// Exactly the four entries of the unified official table: name = "OpenAI",
// requires_openai_auth = true, supports_websockets = true, wire_api = "responses".
bool table_matches_codex_unified_official_provider(const formats::tomldoc::Item& table);

// The text without the unified official provider: when model_provider is "custom" and the
// [model_providers.custom] section (a standard table under a standard model_providers) is the
// unified official table, both go (and model_providers when left empty); anything else, inline
// tables included, comes back unchanged. A text that names model_provider but does not parse:
// the error "Invalid Codex config.toml: {}" with the parser's message.
[[nodiscard]] Result<std::string> strip_codex_unified_session_bucket(std::string_view config_text);
// The same applied to settings["config"] when it is a string; settings change only when the text
// does. On error the settings are left as they were.
[[nodiscard]] Result<void> strip_codex_unified_session_bucket_from_settings(boost::json::value& settings);

}  // namespace vevodaz::codex_config
