// mode::current: read-only answers about a tool's routing, from the live-state file as it stands
// at the moment of the call, the settings and the database.
//
//   if (mode::current::is_proxy(AppType::Codex)) { ... }
//   VZ_TRY(auto provider, mode::current::provider_in_use(db, AppType::Claude));   // route, else direct
//   VZ_TRY(bool used, mode::current::is_referenced(db, AppType::Claude, id));     // refuse a delete
//
// Only the five routable tools (claude, claude-desktop, codex, gemini, grokbuild) are ever looked
// up in the file; every other kind answers as a tool with no record (direct). Mode queries never
// fail: a file that cannot be read is logged and counts as direct. Nothing here writes anything;
// an answer may be out of date as soon as it is returned. Callable from any thread; each call
// takes `state_lock::LOCK` only for its one load.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/mode/live_state.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::mode::current {

// The tool's four mode fields; the default (no mode) for a tool without a record, a non-routable
// kind, or a file that cannot be read (logged as a warning; `*unreadable` set when given).
ModeState mode_state(AppType app, bool* unreadable = nullptr);
// The tool's mode is "proxy".
bool is_proxy(AppType app);
// Some routable tool is in mode "proxy" (one load for all tools); false when the file cannot be
// read (logged).
bool any_proxy();

// The provider the local proxy routes the tool to: its "proxy_route" while in mode "proxy" and
// while that provider's row exists (a missing row is logged and answers none). Database errors
// are returned.
[[nodiscard]] Result<std::optional<std::string>> proxy_route_id(database::Database& db, AppType app);
// The tool's current provider as the settings and the database name it (none when unset or its
// row is gone). Settings and database errors are returned.
[[nodiscard]] Result<std::optional<Provider>> direct_provider(database::Database& db, AppType app);
// The provider the tool's requests reach now: the routed one, else the direct one. A live-state
// file that cannot be read counts as direct (see `mode_state`, which sets `*mode_unreadable`).
[[nodiscard]] Result<std::optional<Provider>> provider_in_use(database::Database& db, AppType app,
                                                              bool* mode_unreadable = nullptr);
// `provider_id` (exact bytes) is the tool's direct provider, or its recorded route while in mode
// "proxy" (whether or not that row still exists).
[[nodiscard]] Result<bool> is_referenced(database::Database& db, AppType app, std::string_view provider_id);

}  // namespace vevodaz::mode::current
