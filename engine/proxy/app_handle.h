// AppHandle: what the proxy needs of the desktop application that embeds it: sending events to
// the front end, refreshing the tray, and recording a provider switch that a failover made.
//
//   if (auto h = state.app_handle) {
//     if (auto sent = h->emit("provider-switched", payload); !sent) log->warn(..., sent.error());
//     h->schedule_tray_status_check();
//   }
//
// The proxy and its service hold an optional handle: without one (tests, a headless engine)
// events are dropped and nothing is refreshed. The desktop shell implements it over its window
// and tray; the mode controller supplies `record_failover_route`. Tests use
// `testing::RecordingAppHandle`. Every member may be called from any thread and must not block on
// the front end.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"

namespace vevodaz::proxy {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with its JSON payload to the front end; the failure text when it cannot.
  [[nodiscard]] virtual std::expected<void, std::string> emit(std::string_view event,
                                                              const boost::json::value& payload) = 0;
  // Rebuilds the tray menu so that it shows the current providers; failures are the tray's to log.
  virtual void refresh_tray_menu() = 0;
  // Schedules, in the background, a new collection of the tray status and a refresh of the tray
  // menu when the status changed. Returns at once.
  virtual void schedule_tray_status_check() = 0;
  // Makes `provider_id` the tool's route target after a failover served the tool's request from
  // it (under the tool's switch lock): true when recorded, false when the tool's state made the
  // switch moot (aggregation for another target), or the engine error ("供应商不存在: {}").
  virtual boost::asio::awaitable<Result<bool>> record_failover_route(AppType app, std::string provider_id) = 0;
  // Whether the engine state (`AppState`) can be reached through the application. Without it a
  // failover cannot move the route; the front end is still told which provider answered.
  virtual bool has_engine_state() const { return true; }
};

}  // namespace vevodaz::proxy
