#include "engine/services/provider/mode_controller.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/runtime.h"
#include "engine/database/database.h"
#include "engine/mode/operation.h"
#include "engine/services/proxy/proxy_service.h"

namespace vevodaz::mode::controller {

using runtime::Runtime;

namespace {

AppError unsettled(AppType app, const AppError& cause_error) {
  const std::string cause = cause_error.to_string();
  return AppError::localized(
      "mode.unsettled",
      fmt::format("{} 上一次写配置文件的操作没做完，现在也补不完：{}。本次什么都没做，请排查后重试", as_str(app), cause),
      fmt::format("The previous write to {}'s config files is unfinished and cannot be completed now: {}. Nothing "
                  "was done; fix the cause and retry",
                  as_str(app), cause));
}

// The settle step as a plain function: the lambda is built outside the coroutine (see blocking.h).
boost::asio::awaitable<Result<std::optional<operation::RecoveryOutcome>>> settle_on_pool(
    const std::shared_ptr<database::Database>& db, AppType app) {
  return run_blocking([db, app] { return operation::settle(*db, as_str(app)); });
}

}  // namespace

boost::asio::awaitable<Result<SettledLock>> lock_settled(const AppState& state, AppType app) {
  SettledLock lock;
  if (state.proxy) lock.guard = co_await state.proxy->lock_switch_for_app(as_str(app));
  auto settled = co_await settle_on_pool(state.db, app);
  if (!settled) {
    lock.guard.unlock();
    co_return std::unexpected(unsettled(app, settled.error()));
  }
  co_return lock;
}

Result<SettledLock> lock_settled_blocking(const AppState& state, AppType app) {
  if (!app_type_in(kLocalRouteAppTypes, app)) return SettledLock{};
  auto rt = runtime::shared();
  if (!rt) return std::unexpected(AppError::message(rt.error()));
  Runtime* runtime = *rt;
  auto wait = [&]() -> std::expected<Result<SettledLock>, std::string> {
    return runtime->block_on(lock_settled(state, app));
  };
  std::expected<Result<SettledLock>, std::string> done;
  if (runtime->is_own_thread()) {
    // Blocking one of the runtime's own threads could starve the lock's waiter: wait elsewhere.
    auto crossed = runtime::on_fresh_thread(wait);
    if (!crossed) return std::unexpected(runtime::background_failure(crossed.error().detail));
    done = std::move(*crossed);
  } else {
    done = wait();
  }
  if (!done) return std::unexpected(AppError::message(std::move(done).error()));
  return std::move(*done);
}

namespace {

std::mutex& route_operations_mutex() {
  static std::mutex m;
  return m;
}
RouteOperations& route_operations_slot() {
  static RouteOperations operations;
  return operations;
}
RouteOperations route_operations() {
  std::lock_guard lock(route_operations_mutex());
  return route_operations_slot();
}

// Runs `body` on the shared runtime and waits for it; a runtime that cannot run it is the text.
template <typename T>
std::expected<T, std::string> wait_for(boost::asio::awaitable<std::expected<T, std::string>> body) {
  auto rt = runtime::shared();
  if (!rt) return std::unexpected(rt.error());
  Runtime* runtime = *rt;
  auto wait = [&]() -> std::expected<std::expected<T, std::string>, std::string> {
    return runtime->block_on(std::move(body));
  };
  std::expected<std::expected<T, std::string>, std::string> done;
  if (runtime->is_own_thread()) {
    auto crossed = runtime::on_fresh_thread(wait);
    if (!crossed) return std::unexpected(runtime::background_failure(crossed.error().detail).to_string());
    done = std::move(*crossed);
  } else {
    done = wait();
  }
  if (!done) return std::unexpected(std::move(done).error());
  return std::move(*done);
}

}  // namespace

void install_route_operations(RouteOperations operations) {
  std::lock_guard lock(route_operations_mutex());
  route_operations_slot() = std::move(operations);
}

std::expected<RouteSwitch, std::string> switch_route_locked(const AppState& state, AppType app,
                                                            const Provider& provider) {
  const RouteOperations ops = route_operations();
  if (!ops.switch_route_locked) return std::unexpected(std::string(kRouteUnavailable));
  return wait_for(ops.switch_route_locked(state, app, provider));
}

std::expected<void, std::string> resync_saved_row_locked(const AppState& state, AppType app,
                                                         const Provider& provider) {
  const RouteOperations ops = route_operations();
  if (!ops.resync_saved_row_locked) return std::unexpected(std::string(kRouteUnavailable));
  return wait_for(ops.resync_saved_row_locked(state, app, provider));
}

std::expected<void, std::string> set_stack_member(const AppState& state, AppType app, std::string_view provider_id,
                                                  bool member) {
  const RouteOperations ops = route_operations();
  if (!ops.set_stack_member) return std::unexpected(std::string(kRouteUnavailable));
  return wait_for(ops.set_stack_member(state, app, std::string(provider_id), member));
}

}  // namespace vevodaz::mode::controller
