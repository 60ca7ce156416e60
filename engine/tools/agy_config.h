// agy_config: Antigravity's command-line client ("agy") settings. The engine never writes them;
// it reads which model the user configured so the provider service can show and import it, and
// it names the folder the MCP sync writes Antigravity's customizations into.
//
//   std::filesystem::path dir = agy_config::agy_dir();          // ~/.gemini/antigravity-cli
//   VZ_TRY(boost::json::value settings, agy_config::read_live_settings());
//   if (agy_config::has_managed_content(settings)) { /* import it once */ }
//
// Paths are recomputed on every call from config::get_home_dir; there is no override.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::agy_config {

std::filesystem::path agy_dir();             // <home>/.gemini/antigravity-cli
std::filesystem::path customizations_dir();  // <home>/.gemini/config

// {"env": {}, "config": {"model": {"name": <the file's top-level "model", any type, or null>}}}.
// Errors: "agy.config.missing" when the file cannot be looked at, `Io` when it cannot be read, the
// configuration error "Invalid agy settings.json: {}" when it is not JSON.
[[nodiscard]] Result<boost::json::value> read_live_settings();

// The keys of a provider settings value the engine manages for Antigravity, each present only when
// it is a string that is not blank (kept as stored).
struct AgyProjection {
  std::optional<std::string> api_key;   // env "GEMINI_API_KEY"
  std::optional<std::string> base_url;  // env "GOOGLE_GEMINI_BASE_URL"
  std::optional<std::string> model;     // "/config/model/name" when a string, else env "GEMINI_MODEL"

  static AgyProjection of(const boost::json::value& settings);
  friend bool operator==(const AgyProjection&, const AgyProjection&) = default;
};

// Whether the projection has at least one key.
bool has_managed_content(const boost::json::value& settings);

}  // namespace vevodaz::agy_config
