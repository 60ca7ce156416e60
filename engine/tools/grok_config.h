// grok_config: Grok Build's one configuration file, config.toml. A Grok Build provider's settings
// object is {"config": "<a whole config.toml text>"}: a `models` table whose `default` names the
// model table in use, and one table per model under `model`.
//
//   std::filesystem::path dir = grok_config::get_grok_config_dir();   // ~/.grok unless overridden
//   VZ_TRY(boost::json::value settings, grok_config::read_grok_live_settings());
//   VZ_TRY_VOID(grok_config::validate_config_toml(text));              // complete for the model in use
//   auto model = grok_config::extract_model_config(text);               // lenient, never an error
//
// The lenient readers (`extract_model_config`, `extract_base_url`, `extract_credentials`,
// `has_proxy_placeholder`, and `usage_credentials`, which the provider record is handed) are
// declared in engine/tools/grok_config/model.h, which this header brings in.
//
// Nothing here writes a file. Errors are localized AppErrors ("provider.grokbuild.*",
// "grokbuild.config.missing") except the plain message of the MCP stripping and `Io`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/tools/grok_config/model.h"

namespace vevodaz::grok_config {

// The Grok Build override directory of the settings, else <home>/.grok.
std::filesystem::path get_grok_config_dir();
std::filesystem::path get_grok_config_path();  // <dir>/config.toml

// {"config": <the file's text>} once the text passes the syntax check. A file that cannot be
// looked at is "grokbuild.config.missing"; an unreadable one `Io` with the path.
[[nodiscard]] Result<boost::json::value> read_grok_live_settings();

// A blank text passes; any other must be TOML ("provider.grokbuild.config.invalid_toml").
[[nodiscard]] Result<void> validate_config_toml_syntax(std::string_view text);

// The text must be TOML and name, through models.default, a model table with non-blank `model`,
// `base_url`, `name` and `api_backend`, an `api_key` or `env_key`, and a positive integer
// `context_window`. The first failure is returned.
[[nodiscard]] Result<void> validate_config_toml(std::string_view text);

// Drops `mcp_servers` and `mcp.servers` (and an `mcp` left empty) from the settings' "config"
// text, keeping the rest of the text as written; MCP servers are synced, never stored with a
// provider. A text that does not mention "mcp" is not parsed. An unparseable text that does is the
// plain message "Invalid Grok Build config.toml: {}".
[[nodiscard]] Result<void> strip_grok_mcp_servers_from_settings(boost::json::value& settings);

// "provider.grokbuild.config.invalid_toml" with the parser's text in both languages.
AppError invalid_toml(std::string_view detail);
// The parser's text for a TOML syntax error: its position and description.
std::string parse_error_text(const formats::tomldoc::ParseError& error);

// The member `key` of `table` as a string non-blank after trimming (returned trimmed), else
// "provider.grokbuild.field.missing" naming the key.
[[nodiscard]] Result<std::string> required_non_empty_string(const formats::tomldoc::Item& table, std::string_view key);
// The same condition without an error: none for a missing, non-string or blank member.
std::optional<std::string> optional_non_empty_string(const formats::tomldoc::Item& table, std::string_view key);

}  // namespace vevodaz::grok_config
