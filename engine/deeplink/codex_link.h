// Codex providers from import links: the settings object {"auth": {...}, "config": "<config.toml>"}.
//
//   VZ_TRY(boost::json::value settings, build_codex_settings(request));
//   VZ_TRY(CodexLinkConfig cfg, CodexLinkConfig::parse(link_toml));
//   VZ_TRY(std::string text, CodexLinkConfig::render(cfg, "Relay", "https://relay.example/v1", "gpt-5", key));
//
// A link's own Codex configuration is never taken over as it is. Only one model-provider table is
// read from it (the one model_provider names, or the only one), and of that table only fifteen
// allow-listed keys; a table that would make Codex run a command or read credentials from this
// computer (auth, aws, gateway_oauth, env_http_headers) is refused. Nine top-level model settings
// and four nested ones are kept. `render` then writes a fresh config.toml around the link's own
// endpoint, model and key, so the link's base_url never reaches the file, and a model catalog
// must live on the endpoint's origin. Every string goes through the TOML encoder: a value from
// the link can never add a key or a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/deeplink/request.h"
#include "engine/formats/tomldoc/item.h"

namespace vevodaz::deeplink {

struct CodexLinkConfig {
  // The chosen provider table reduced to the allow-listed keys, in allow-list order.
  std::optional<formats::tomldoc::Item> provider_table;
  std::vector<std::pair<std::string, formats::tomldoc::Item>> top_level_values;
  std::vector<std::pair<formats::tomldoc::Path, formats::tomldoc::Item>> nested_values;
  // The chosen table names its key through env_key or env_key_instructions.
  bool uses_env_key = false;

  [[nodiscard]] static Result<CodexLinkConfig> parse(std::string_view text);
  // The config.toml text; every argument is plain text, encoded here.
  [[nodiscard]] static Result<std::string> render(const CodexLinkConfig& config, std::string_view name,
                                                  std::string_view base_url, std::string_view model,
                                                  std::string_view bearer_token);
  // The configuration's own top-level "model", trimmed, when it is a non-blank string.
  static std::optional<std::string> model(const CodexLinkConfig& config);
  // The provider table's "base_url", trimmed, when it is a non-blank string.
  static std::optional<std::string> base_url(const CodexLinkConfig& config);
};

namespace codex_link {

// The Codex TOML text a decoded link configuration carries: its "config" member when that is a
// string; the whole object written as TOML when it is a non-empty object with neither "auth" nor
// "config"; otherwise none.
[[nodiscard]] Result<std::optional<std::string>> config_text(const boost::json::value& value);

}  // namespace codex_link

// The Codex settings object of a request: "auth" with OPENAI_API_KEY (the link's key unchanged,
// or null), then "config" with the rendered text, or the fixed template when the link carries no
// Codex configuration.
[[nodiscard]] Result<boost::json::value> build_codex_settings(const DeepLinkImportRequest& request);

}  // namespace vevodaz::deeplink
