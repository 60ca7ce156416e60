// gemini_config: where Gemini CLI keeps its files, how its ".env" reads, and the two checks of a
// Gemini provider's settings ({"env": {...}, "config": {...}}: .env entries and a mirror of
// settings.json).
//
//   auto env_path = gemini_config::get_gemini_env_path();        // ~/.gemini/.env unless overridden
//   VZ_TRY(auto env, gemini_config::read_gemini_env());           // {} when the file is absent
//   boost::json::value settings = gemini_config::env_to_json(env);
//   VZ_TRY_VOID(gemini_config::validate_gemini_settings_strict(settings));
//
// Nothing here writes a file (the Gemini writer of the provider service does). Paths are
// recomputed on every call from the settings' Gemini directory override and config::get_home_dir.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::gemini_config {

// A .env file's entries; a later line of the same key replaces an earlier one.
using EnvMap = std::map<std::string, std::string>;

// The Gemini override directory of the settings, else <home>/.gemini. No environment variable.
std::filesystem::path get_gemini_dir();
std::filesystem::path get_gemini_env_path();       // <dir>/.env
std::filesystem::path get_gemini_settings_path();  // <dir>/settings.json

// The entries of the .env file: blank lines, "#" comments and lines without "=" or with a key that
// is not letters, digits and "_" are skipped; "export " is dropped; key and value are trimmed;
// quotes are kept. An absent file is an empty map; an unreadable or non-UTF-8 one is `Io` with the
// path.
[[nodiscard]] Result<EnvMap> read_gemini_env();
// The same parse on a text (CR LF or LF lines).
EnvMap parse_env_text(std::string_view text);

// {"env": {key: value, ...}}.
boost::json::value env_to_json(const EnvMap& env);

// "env" must be an object and "config" an object or null when present
// ("gemini.validation.invalid_env" / "gemini.validation.invalid_config").
[[nodiscard]] Result<void> validate_gemini_settings(const boost::json::value& settings);
// As above; and an "env" holding text values must name "GEMINI_API_KEY", "GOOGLE_API_KEY" or
// "GOOGLE_GENAI_USE_VERTEXAI" ("gemini.validation.missing_api_key"). Applied to every provider
// except official Google sign-ins.
[[nodiscard]] Result<void> validate_gemini_settings_strict(const boost::json::value& settings);

}  // namespace vevodaz::gemini_config
