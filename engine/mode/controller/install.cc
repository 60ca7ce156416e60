/*
 * Connects the controller to the services below it: it hands them function pointers for route
 * operations, registers a callback for refreshed official Codex models, and wraps the proxy's
 * application handle so that failovers are recorded. The callback and the wrapper lock a weak
 * state pointer when they are called and do nothing to the state once it is gone. While a resync
 * or a record runs, the locked pointer keeps the state alive.
 */
#include "engine/mode/controller/install.h"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/core/log.h"
#include "engine/core/runtime.h"
#include "engine/mode/controller/route.h"
#include "engine/services/provider/codex/official_models.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tray/report/report.h"

namespace vevodaz::mode::controller {
namespace {

namespace asio = boost::asio;

// Forwards events and tray calls to the inner handle and answers record_failover_route itself,
// without asking the inner one. With no inner handle, emit drops the event and still reports
// success.
class FailoverRecordingHandle final : public proxy::AppHandle {
 public:
  FailoverRecordingHandle(std::weak_ptr<const AppState> state, std::shared_ptr<proxy::AppHandle> inner)
      : state_(std::move(state)), inner_(std::move(inner)) {}

  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) override {
    if (!inner_) return {};
    return inner_->emit(event, payload);
  }
  void refresh_tray_menu() override {
    if (inner_) inner_->refresh_tray_menu();
  }
  void schedule_tray_status_check() override {
    if (inner_) inner_->schedule_tray_status_check();
  }
  asio::awaitable<Result<bool>> record_failover_route(AppType app, std::string provider_id) override {
    // Held in the coroutine frame, so the state outlives the suspension below, where the
    // controller has just a reference to it.
    const std::shared_ptr<const AppState> state = state_.lock();
    if (!state) co_return false;  // the engine is going away: nothing left to record into
    auto recorded = co_await controller::record_failover_route(*state, app, std::move(provider_id));
    // The tray shows a failover that could not move the route until a later switch goes through.
    tray::report::switch_done(app, recorded ? std::nullopt : std::optional<std::string_view>(recorded.error()));
    // The error is moved out here, so the tray report, which takes a view of it, has to come
    // first. A recorded value of false is not an error and clears the tray's failure just as true
    // does.
    if (!recorded) co_return std::unexpected(AppError::message(std::move(recorded).error()));
    co_return *recorded;
  }

  // The failover switch skips the record (and still announces the switch) once the engine state is
  // gone.
  bool has_engine_state() const override { return !state_.expired(); }

  const std::shared_ptr<proxy::AppHandle>& inner() const { return inner_; }

 private:
  std::weak_ptr<const AppState> state_;
  std::shared_ptr<proxy::AppHandle> inner_;
};

// Matches the signature the provider service expects: the value of a successful change is dropped,
// and an error is reduced to its message.
asio::awaitable<std::expected<void, std::string>> set_member_for_service(const AppState& state, AppType app,
                                                                         std::string provider_id, bool add) {
  auto changed = co_await async::set_stack_member(state, app, std::move(provider_id), add);
  if (!changed) co_return std::unexpected(std::move(changed.error().message));
  co_return std::expected<void, std::string>{};
}

// Holds the state for as long as the resync runs.
asio::awaitable<void> resync_holding(std::shared_ptr<const AppState> state) {
  co_await resync_codex_if_behind(*state);
}

}  // namespace

std::shared_ptr<proxy::AppHandle> with_failover_record(std::weak_ptr<const AppState> state,
                                                       std::shared_ptr<proxy::AppHandle> inner) {
  return std::make_shared<FailoverRecordingHandle>(std::move(state), std::move(inner));
}

// The state must not be null. Calling this again replaces the wrapper around the proxy's handle
// instead of adding a second one.
void install(const std::shared_ptr<AppState>& state) {
  RouteOperations operations;
  operations.switch_route_locked = &async::switch_route_locked;
  operations.resync_saved_row_locked = &async::resync_saved_row_locked;
  operations.set_stack_member = &set_member_for_service;
  install_route_operations(std::move(operations));

  std::weak_ptr<const AppState> weak = state;
  services::provider::codex_official_models::set_after_refresh([weak] {
    std::shared_ptr<const AppState> held = weak.lock();
    if (!held) return;
    auto rt = runtime::shared();
    if (!rt) {
      log::get("mode::controller")->warn("Codex 官方模型列表更新后无法启动重写: {}", rt.error());
      return;
    }
    // A task of the proxy service where there is one, so that the engine's shutdown waits for it.
    auto proxy = held->proxy;
    // The proxy pointer is copied out beforehand because the call below moves `held` into the
    // task.
    if (proxy) {
      proxy->spawn_task((*rt)->executor(), resync_holding(std::move(held)));
    } else {
      // Nothing waits for a detached task; the state pointer it was given is what keeps the state
      // alive until it ends.
      asio::co_spawn((*rt)->executor(), resync_holding(std::move(held)), asio::detached);
    }
  });

  // Without a proxy service there is no handle to wrap, but the route operations and the refresh
  // callback are already in place.
  if (!state->proxy) return;
  std::shared_ptr<proxy::AppHandle> inner = state->proxy->app_handle();
  // An earlier wrapper is taken off first. Otherwise repeated installs would build a chain, with
  // events passing through each old layer.
  if (auto* installed = dynamic_cast<FailoverRecordingHandle*>(inner.get())) inner = installed->inner();
  state->proxy->set_app_handle(with_failover_record(weak, std::move(inner)));
}

}  // namespace vevodaz::mode::controller
