// openclaw_config: OpenClaw's configuration directory.
//
//   auto dir = openclaw_config::get_openclaw_dir();   // ~/.openclaw unless overridden
//
// Recomputed on every call from the settings' OpenClaw directory override and
// config::get_home_dir; never created here. The file in it, "openclaw.json", is read and rewritten
// by openclaw_config/document.h; its providers and agent defaults are openclaw_config/providers.h.
#pragma once

#include <filesystem>

namespace vevodaz::openclaw_config {

// The OpenClaw directory override of the settings when one is set, else <home>/.openclaw. Never fails.
std::filesystem::path get_openclaw_dir();

}  // namespace vevodaz::openclaw_config
