// Whether a tool is in proxy form: its key field holds the proxy placeholder key
// (`kProxyPlaceholderKey`), which only proxy mode writes.
//
//   if (is_claude_live_taken_over(settings)) ...                      // a Claude settings document
//   if (config_has_proxy_placeholder(AppType::Gemini, provider.settings_config)) ...
//   if (live_has_proxy_placeholder(AppType::Codex, db, readers)) ...  // the tool's live files
//
// Every comparison is exact and case-sensitive on the whole value. A file that is missing or
// unreadable, or a value of the wrong JSON type, reads as not in proxy form; nothing is reported.
//
// The Codex, Gemini CLI and Grok Build checks need those tools' own readers, which live with the
// tools' modules: they reach the checks through `PlaceholderReaders` (tests pass fakes). A reader
// slot left empty reads as "not in proxy form" for its tool. `default_placeholder_readers()` wires
// in the readers of the tool modules: Codex's, Gemini CLI's and Grok Build's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::proxy {

struct PlaceholderReaders {
  // Codex's live files as {"auth": auth.json object, "config": config.toml text}.
  std::function<Result<boost::json::value>()> read_codex_live_settings;
  // The trimmed, non-empty `experimental_bearer_token` of the active model provider's table.
  std::function<std::optional<std::string>(std::string_view config_toml)> extract_codex_experimental_bearer_token;
  // Whether `model_provider` names the official proxy route entry.
  std::function<bool(std::string_view config_toml)> codex_config_has_official_proxy_route;
  // Whether the configuration routes the official provider to the proxy's client endpoint.
  std::function<bool(database::Database& db, std::string_view config_toml)> codex_routes_official_to_proxy;
  // Gemini CLI's ".env" as {"env": {...}}; none when the file is missing or cannot be read.
  std::function<std::optional<boost::json::value>()> read_gemini_env;
  // Grok Build's live settings as {"config": config.toml text}.
  std::function<Result<boost::json::value>()> read_grok_live_settings;
  // Whether the default Grok model's `api_key` equals `key`.
  std::function<bool(std::string_view config_toml, std::string_view key)> grok_has_proxy_placeholder;
};

// The readers of the tools' modules that exist in this build.
const PlaceholderReaders& default_placeholder_readers();

// Claude settings: "env" is an object and one of "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
// "OPENROUTER_API_KEY", "OPENAI_API_KEY" is a string equal to the key.
bool is_claude_live_taken_over(const boost::json::value& settings);

// Codex settings {"auth", "config"}: auth's "OPENAI_API_KEY" equals the key; or the config's
// active bearer token equals it; or the config routes the active provider to the official proxy
// route entry.
bool is_codex_live_taken_over(const boost::json::value& settings,
                              const PlaceholderReaders& readers = default_placeholder_readers());

// A stored provider's settings: claude and codex by the two checks above; gemini when env
// "GEMINI_API_KEY" equals the key; grokbuild by its config's default model `api_key`; false for
// every other tool.
bool config_has_proxy_placeholder(AppType app, const boost::json::value& settings,
                                  const PlaceholderReaders& readers = default_placeholder_readers());

// The tool's live files, read now (synchronously; the Codex check also reads the database). Only
// claude, codex, gemini and grokbuild can be in proxy form.
bool live_has_proxy_placeholder(AppType app, database::Database* db,
                                const PlaceholderReaders& readers = default_placeholder_readers());

}  // namespace vevodaz::services::proxy
