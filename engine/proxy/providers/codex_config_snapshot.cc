#include "engine/proxy/providers/codex_config_snapshot.h"

#include "engine/core/toml_cache.h"
#include "engine/tools/codex_config/toml_values.h"

namespace vevodaz::proxy::providers {

CodexConfigSnapshot CodexConfigSnapshot::of(std::string_view text) {
  CodexConfigSnapshot out;
  const auto doc = parse_toml_shared(text);
  if (!doc) return out;
  out.is_toml = true;
  // A Grok-style text needs a "models" table and a "model" table (a Codex config.toml has a string
  // "model"); only then is the Grok reader asked.
  if (doc->get_as<toml::table>("models") && doc->get_as<toml::table>("model")) {
    out.grok = grok_config::extract_model_config(text);
  }
  out.base_url = codex_config::active_provider_str(*doc, "base_url");
  out.bearer_token = codex_config::extract_codex_experimental_bearer_token(*doc);
  return out;
}

}  // namespace vevodaz::proxy::providers
