// grok_config's lenient readers of a Grok Build config.toml: the model in use, its base URL and key.
// The proxy, the provider service and the provider record's usage queries read a Grok-style
// configuration through these; grok_config.h brings them in with the rest of the module.
//
//   auto model = grok_config::extract_model_config(config_text);           // the table in use, or none
//   auto creds = grok_config::extract_credentials(config_text);            // URL and key, or none
//   tools::install_usage_credential_readers();                             // registers usage_credentials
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
// The usage base URL and key of a Grok Build provider's settings {"config": "<config.toml text>"}:
// extract_base_url and the key of extract_credentials; empty texts for what is missing. The reader
// the provider record is handed (provider::register_usage_credential_reader).
std::pair<std::string, std::string> usage_credentials(const boost::json::value& settings);

}  // namespace vevodaz::grok_config
