// codex_config: where Codex keeps its files.
//
//   auto dir = codex_config::get_codex_config_dir();   // ~/.codex unless overridden
//
// Codex's command-line program (finding it, its built-in model list) is codex_config/cli.h;
// reading config.toml and auth.json, codex_config/files.h; single values of config.toml,
// codex_config/config_values.h; the login file, codex_config/login.h; the managed sign-in's
// ownership marker and live-file checks, codex_config/managed_marker.h and live_auth.h; base-URL
// hosts, codex_config/url_host.h; the state database's paths, codex_config/state_db.h.
// Paths are recomputed on every call from the settings' Codex directory override and
// config::get_home_dir; nothing here touches a file.
#pragma once

#include <filesystem>

namespace vevodaz::codex_config {

// The Codex directory override of the settings when one is set, else <home>/.codex.
std::filesystem::path get_codex_config_dir();
// <codex dir>/auth.json: Codex's login file.
std::filesystem::path get_codex_auth_path();
// <codex dir>/vantrel-model-catalog.json: the model catalog the engine writes for Codex.
std::filesystem::path get_codex_model_catalog_path();

}  // namespace vevodaz::codex_config
