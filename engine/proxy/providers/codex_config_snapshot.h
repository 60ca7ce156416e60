// The values the proxy reads from a Codex provider's configuration text (its settings' "config"
// string: a Codex config.toml or a Grok-style model configuration), taken from one parse.
//
//   const CodexConfigSnapshot values = CodexConfigSnapshot::of(config_text);
//   if (values.base_url) ...                                  // the active provider's base_url
//
// The adapter, the reasoning settings and the request rewrites each ask for some of these values
// during one attempt; TOML parsing dominates their cost, so the text goes through
// `parse_toml_shared` (engine/core/toml_cache.h), which the single-value readers of codex_config
// and grok_config share: a text read lately on the same thread is not parsed again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/tools/grok_config/model.h"

namespace vevodaz::proxy::providers {

struct CodexConfigSnapshot {
  // The text parsed as TOML; every value below is none when it did not.
  bool is_toml = false;
  // The Grok-style configuration's default model (grok_config::extract_model_config).
  std::optional<grok_config::GrokModelConfig> grok;
  // The active provider's "base_url" as written (codex_config::active_provider_str).
  std::optional<std::string> base_url;
  // The bearer token Codex sends (codex_config::extract_codex_experimental_bearer_token).
  std::optional<std::string> bearer_token;

  // The values of `text`. Never fails: a text that is not TOML gives `is_toml` false.
  static CodexConfigSnapshot of(std::string_view text);
};

}  // namespace vevodaz::proxy::providers
