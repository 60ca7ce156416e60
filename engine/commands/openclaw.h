// OpenClaw's `agents.defaults` section and the providers in its live configuration, for the
// tool-access layer.
//
//   VZ_TRY(auto defaults, commands::openclaw::get_openclaw_agents_defaults(state));  // none: absent
//   VZ_TRY_VOID(commands::openclaw::set_openclaw_agents_defaults(state, std::move(value)));
//   VZ_TRY(auto ids, commands::openclaw::get_openclaw_live_provider_ids(state));    // file order
//
// Thin forwarders to the state's OpenClaw module (`tools::of(state).openclaw`); its answers and
// errors come back unchanged. The section travels in its JSON form: "model" holds {"primary",
// "fallbacks"}, "models" maps model references to entries, and other keys are carried through.
// Callable from any thread that may block.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/error.h"

namespace vevodaz::commands::openclaw {

// `agents.defaults` of "openclaw.json"; none when the section is absent.
[[nodiscard]] Result<std::optional<boost::json::value>> get_openclaw_agents_defaults(const AppState& state);
// Writes `defaults` as `agents.defaults`, keeping the other keys of `agents`.
[[nodiscard]] Result<void> set_openclaw_agents_defaults(const AppState& state, boost::json::value defaults);
// The ids of the providers in "openclaw.json" ("providers" under "models"), in file order.
[[nodiscard]] Result<std::vector<std::string>> get_openclaw_live_provider_ids(const AppState& state);

}  // namespace vevodaz::commands::openclaw
