// What the mode controller lends the modules below it, installed once the engine state exists:
// the provider service's route operations (switch, saved-row re-sync, stack membership), the
// Codex catalog resync after the official model list changed, and the proxy's failover record.
//
//   auto state = std::make_shared<AppState>(AppState::create(db, events, proxy));
//   mode::controller::install(state);       // before the first provider switch or proxy start
//
// The route operations are process-wide and take the state as an argument; the resync hook and the
// failover handle keep only a weak reference to `state`, so it can end while they stay installed.
#pragma once

#include <memory>

#include "engine/core/app_state.h"
#include "engine/proxy/app_handle.h"

namespace vevodaz::mode::controller {

// Installs all three. The proxy service's application handle (if any) is wrapped, so its events
// and tray refreshes go on as before.
void install(const std::shared_ptr<AppState>& state);

// An application handle that records failovers through the controller and passes everything else
// to `inner` (none: events dropped, no tray). The desktop shell wraps its own handle in this.
std::shared_ptr<proxy::AppHandle> with_failover_record(std::weak_ptr<const AppState> state,
                                                       std::shared_ptr<proxy::AppHandle> inner);

}  // namespace vevodaz::mode::controller
