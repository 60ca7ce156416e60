// The few reads of tools' own settings that the provider record needs for its usage queries:
// the Grok Build model in use. It lives in the namespace of the tool module that owns that
// tool's files. (Codex's readers live with Codex's files in engine/tools/codex_config; the
// provider record is handed them.)
//
//   auto creds = grok_config::extract_credentials(config_text);           // URL and key, or none
//
// None of these writes anything. The TOML readers never fail (a text that does not parse gives
// none); the key lookups read the process environment and never run a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::grok_config {

// The model in use of a Grok Build config.toml, as read leniently.
struct GrokModelConfig {
  std::string table_name;              // models.default, trimmed
  std::string model;                   // trimmed
  std::string base_url;                // trailing "/" removed, nothing else
  std::string name;                    // trimmed
  std::string api_backend;             // trimmed
  std::optional<std::string> api_key;  // trimmed, non-empty
  std::optional<std::string> env_key;  // trimmed, non-empty; names the variable holding the key
  std::int64_t context_window = 0;     // as written, any sign
  friend bool operator==(const GrokModelConfig&, const GrokModelConfig&) = default;
};

// The [model.<name>] table models.default names, when the text is TOML and that table holds
// strings model, base_url, name and api_backend and an integer context_window. Never an error:
// anything missing or of another type gives none. Emptiness is not checked here.
std::optional<GrokModelConfig> extract_model_config(std::string_view config_text);
// The "base_url" (trailing "/" removed) of the [model.<name>] table that models.default names.
std::optional<std::string> extract_base_url(std::string_view config_text);
// That base URL with the model's key: "api_key" when present (trimmed, non-blank), else the
// trimmed, non-empty value of the environment variable "env_key" names; none otherwise.
std::optional<std::pair<std::string, std::string>> extract_credentials(std::string_view config_text);
// Whether the model in use has an api_key equal to `placeholder` (the file is in proxy form).
bool has_proxy_placeholder(std::string_view config_text, std::string_view placeholder);

}  // namespace vevodaz::grok_config
