// opencode_config: OpenCode's configuration file and what the engine keeps in it: model
// providers, the default model, MCP server entries (and, through the OpenCode plugin writer in
// engine/services/omo, the plugin list).
//
//   auto dir = opencode_config::get_opencode_dir();   // ~/.config/opencode unless overridden
//   VZ_TRY(auto ids, opencode_config::get_providers());
//   VZ_TRY_VOID(opencode_config::set_default_model("vantrel/gpt-5"));
//
// The module lives in engine/tools/opencode_config/ as a library of its own (document.h: file
// choice, load, save and the edit cycle under `opencode_config_lock`; providers.h; model_mcp.h).
#pragma once

#include "engine/tools/opencode_config/document.h"
#include "engine/tools/opencode_config/model_mcp.h"
#include "engine/tools/opencode_config/providers.h"
