// The value-tree side of Codex's config.toml, for callers that already hold the parsed table.
//
//   auto doc = codex_config::parse_config_toml(text);                // none when not TOML
//   auto url = doc ? codex_config::active_provider_str(*doc, "base_url") : std::nullopt;
//
// Includes toml++: include it only where the table is needed (config_values.h has the text forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace vevodaz::codex_config {

// Whether `key` occurs anywhere in `text` (comments included): the cheap test that spares a parse
// when a key cannot be present. A vectorised search (a few µs over 20 KB), not a scan per byte.
bool mentions_key(std::string_view text, std::string_view key);

// The text parsed as TOML, or none (parse errors are swallowed: the single-value readers never fail).
std::optional<toml::table> parse_config_toml(std::string_view text);

// The string `key` of the table model_providers.<model_provider> when "model_provider" is a string
// naming such a table exactly and that table holds `key` as a string; otherwise the top-level
// `key` when it is a string; otherwise none. No trimming, and no fallback from a provider table
// that lacks the key to another table.
std::optional<std::string> active_provider_str(const toml::table& config, std::string_view key);

// The table forms of `codex_top_level_model` (config_values.h) and
// `extract_codex_experimental_bearer_token` (login.h), for callers that read several values of
// one text and parse it once.
std::optional<std::string> codex_top_level_model(const toml::table& config);
std::optional<std::string> extract_codex_experimental_bearer_token(const toml::table& config);

}  // namespace vevodaz::codex_config
