#include "engine/services/provider/mode_controller.h"

#include <fmt/format.h>

#include "engine/database/database.h"
#include "engine/mode/operation.h"
#include "engine/services/proxy/proxy_service.h"

namespace vevodaz::mode::controller {

Result<SettledLock> lock_settled_blocking(const AppState& state, AppType app) {
  SettledLock lock;
  if (!app_type_in(kLocalRouteAppTypes, app)) return lock;
  if (state.proxy) lock.guard = state.proxy->lock_switch_for_app_blocking(as_str(app));
  auto settled = operation::settle(*state.db, as_str(app));
  if (!settled) {
    lock.guard.unlock();
    std::string cause = settled.error().to_string();
    return std::unexpected(AppError::localized(
        "mode.unsettled",
        fmt::format("{} 上一次写配置文件的操作没做完，现在也补不完：{}。本次什么都没做，请排查后重试", as_str(app), cause),
        fmt::format("The previous write to {}'s config files is unfinished and cannot be completed now: {}. Nothing "
                    "was done; fix the cause and retry",
                    as_str(app), cause)));
  }
  return lock;
}

std::expected<RouteSwitch, std::string> switch_route_locked(const AppState&, AppType, const Provider&) {
  return std::unexpected(std::string(kRouteUnavailable));
}

std::expected<void, std::string> resync_saved_row_locked(const AppState&, AppType, const Provider&) {
  return std::unexpected(std::string(kRouteUnavailable));
}

std::expected<void, std::string> set_stack_member(const AppState&, AppType, std::string_view, bool) {
  return std::unexpected(std::string(kRouteUnavailable));
}

}  // namespace vevodaz::mode::controller
