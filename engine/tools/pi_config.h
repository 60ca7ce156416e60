// pi_config: the Pi coding agent's agent directory, where its "models.json" lies.
//
//   VZ_TRY(auto dir, pi_config::get_pi_agent_dir());   // ~/.pi/agent unless overridden
//
// Recomputed on every call; the directory is neither created nor checked for existence here.
#pragma once

#include <filesystem>

#include "engine/core/error.h"

namespace vevodaz::pi_config {

// The first of: the Pi directory override of the settings; $PI_CODING_AGENT_DIR when its raw value
// is not empty (invalid UTF-8 replaced, not trimmed, a leading "~" expanded as overrides are);
// <home>/.pi/agent. A result that is not absolute fails with the invalid-input error
// "{} must resolve to an absolute directory: {}" (the source: "Pi settings override",
// "PI_CODING_AGENT_DIR" or "Pi default"; then the path).
[[nodiscard]] Result<std::filesystem::path> get_pi_agent_dir();

}  // namespace vevodaz::pi_config
