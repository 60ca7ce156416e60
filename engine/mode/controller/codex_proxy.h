// Codex's share of the controller's writes: Codex's files are planned and written by the provider
// service's Codex writer (codex_direct), in steps, so the official model rows of a stacked official
// route can be fetched between the preparation and the plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/mode/controller/controller.h"

namespace vevodaz::mode::controller {

// The Codex branch of `write_proxy`; `origin` is the proxy origin ("/v1" is added here).
[[nodiscard]] boost::asio::awaitable<TextResult<bool>> write_codex_proxy(const AppState& state, std::string_view label,
                                                                         const Provider& route, const LiveNow& snapshot,
                                                                         const ModeState& record,
                                                                         const std::optional<StackState>& stack_update,
                                                                         const std::string& origin);

// The Codex branch of `write_direct`: the direct form of `provider` (none: only the proxy form's
// entries are cleared) from whatever `snapshot` says owns the files, committing `target`.
TextResult<void> write_codex_direct(const AppState& state, std::string_view label, const LiveNow& snapshot,
                                    const Provider* provider, const PendingTarget& target);

}  // namespace vevodaz::mode::controller
