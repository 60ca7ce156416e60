// The providers in Hermes' live configuration, for the tool-access layer.
//
//   VZ_TRY(auto ids, commands::hermes::get_hermes_live_provider_ids(state));   // file order
//
// A thin forwarder to the state's Hermes module (`tools::of(state).hermes`); its errors come back
// unchanged. Callable from any thread that may block.
#pragma once

#include <string>
#include <vector>

#include "engine/core/app_state.h"
#include "engine/core/error.h"

namespace vevodaz::commands::hermes {

// The names of the providers in Hermes' "config.yaml", in file order.
[[nodiscard]] Result<std::vector<std::string>> get_hermes_live_provider_ids(const AppState& state);

}  // namespace vevodaz::commands::hermes
