// Small steps the provider service's operations share (tool groups, locks, row helpers). Internal
// to the provider service's .cc files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <spdlog/logger.h>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/async_mutex.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/tools/modules.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::provider {

// The provider service's logger ("[SWITCH]" lines and the logged-only failures).
std::shared_ptr<spdlog::logger> logger();

// mcode, kimi, dsh, copilot, workbuddy: the tools whose switch lock the service takes itself.
inline constexpr AppTypeMask kSwitchLockedAppTypes =
    app_type_bit(AppType::Mcode) | app_type_bit(AppType::Kimi) | app_type_bit(AppType::Dsh) |
    app_type_bit(AppType::Copilot) | app_type_bit(AppType::WorkBuddy);
// mcode, kimi, dsh, copilot: the provider key also lives in the tool's own file.
inline constexpr AppTypeMask kNativeKeyAppTypes = app_type_bit(AppType::Mcode) | app_type_bit(AppType::Kimi) |
                                                  app_type_bit(AppType::Dsh) | app_type_bit(AppType::Copilot);

inline bool is_additive(AppType app) { return spec(app).additive; }
inline bool is_routable(AppType app) { return app_type_in(kLocalRouteAppTypes, app); }
inline bool is_native_key(AppType app) { return app_type_in(kNativeKeyAppTypes, app); }

// The tool's switch lock when the service takes it itself (kSwitchLockedAppTypes) and the state
// has a proxy service; an empty guard otherwise. Blocks the calling thread.
AsyncMutexGuard lock_switch_if_owned(const AppState& state, AppType app);

inline bool category_is(const Provider& p, std::string_view category) { return p.category == category; }
// "omo" or "omo-slim": an OpenCode plugin variant rather than an OpenCode provider.
inline bool is_omo_variant(const Provider& p) { return tools::omo_variant_of(p.category).has_value(); }

// The provider's options, created empty when absent.
inline ProviderMeta& ensure_meta(Provider& p) {
  if (!p.meta) p.meta.emplace();
  return *p.meta;
}
// The `liveConfigManaged` mark; none without meta or mark.
inline std::optional<bool> live_mark(const Provider& p) {
  return p.meta ? p.meta->live_config_managed : std::nullopt;
}

// The settings member `key` is an object.
bool has_object_member(const boost::json::value& settings, std::string_view key);

// settings::get_effective_current_provider against the database.
[[nodiscard]] Result<std::optional<std::string>> effective_current(database::Database& db, AppType app);

// Whether the native-key tool's own file already has `key`.
[[nodiscard]] Result<bool> native_key_exists(const AppState& state, AppType app, std::string_view key);

// Drops a writer's report, keeping its error.
template <typename T>
Result<void> discard(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

}  // namespace vevodaz::services::provider
