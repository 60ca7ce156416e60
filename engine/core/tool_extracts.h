// The few reads of tools' own settings that the provider record needs for its usage queries:
// the Grok Build model in use, Pi and Oh My Pi request URLs and usage keys, and the conversion of
// legacy Copilot CLI settings. Each lives in the namespace of the tool module that owns that
// tool's files. (Codex's readers live with Codex's files in engine/tools/codex_config; the
// provider record is handed them.)
//
//   auto creds = grok_config::extract_credentials(config_text);           // URL and key, or none
//   VZ_TRY(std::string base, pi_config::provider_base_url(settings));
//
// None of these writes anything. The TOML readers never fail (a text that does not parse gives
// none); the usage-key resolvers read the process environment, and the Oh My Pi one also reads
// its ".env" files; neither ever runs a command.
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

namespace vevodaz::pi_config {

// The top-level "baseUrl" when it is a non-empty string, else the first non-empty "baseUrl" of
// the "models" array. Fails with "Pi provider configuration must be an object" or "Pi provider
// has no request URL" (invalid input).
[[nodiscard]] Result<std::string> provider_base_url(const boost::json::value& provider);
// The key text with $NAME and ${NAME} references replaced by environment values ("$$" gives "$").
// A text starting with "!" (a command) gives the empty text and is never run; a reference to an
// unset or empty variable makes the whole result empty.
std::string resolve_usage_api_key(std::string_view value);

}  // namespace vevodaz::pi_config

namespace vevodaz::omp_config {

// As pi_config::provider_base_url; a value that is not an object fails with the configuration
// error "omp.errors.invalidProvider", no URL with "Oh My Pi provider has no request URL".
[[nodiscard]] Result<std::string> provider_base_url(const boost::json::value& provider);
// The key Oh My Pi would use: empty for a text starting with "!"; the non-empty process
// environment variable named exactly by the text; for a variable name, its last non-empty
// assignment in the ".env" of the agent directory, then of the configuration (or profile)
// directory, then of the home directory; otherwise the text itself, unchanged.
std::string resolve_usage_api_key(std::string_view value);
// The agent directory Oh My Pi uses, from the environment (OMP_PROFILE, else PI_PROFILE, selects
// a profile; PI_CONFIG_DIR names the configuration folder under the home; PI_CODING_AGENT_DIR an
// explicit one). Errors: the configuration errors "Invalid Oh My Pi profile: {}" and "Cannot
// resolve Oh My Pi agent directory: {}" (a relative PI_CODING_AGENT_DIR without a working folder).
[[nodiscard]] Result<std::filesystem::path> get_omp_native_agent_dir();

}  // namespace vevodaz::omp_config

namespace vevodaz::copilot_config {

// Settings in the legacy form (an "env" object of COPILOT_* variables with a non-blank
// COPILOT_PROVIDER_BASE_URL, and no "provider" object) rewritten into the card form: "provider",
// "models", then the other members except "env". None when there is nothing to convert.
std::optional<boost::json::value> convert_legacy_settings(const boost::json::value& settings);

}  // namespace vevodaz::copilot_config
