// FailoverSwitchManager: moves a tool's route to the provider that just served its request after
// a failover, with at most one switch per (tool, provider) running at a time.
//
//   FailoverSwitchManager switches;                  // reads the live-state file for the mode
//   auto switched = co_await switches.try_switch(state.app_handle, "claude", "p2", "Backup");
//   // true: route recorded, tray refreshed, "provider-switched" emitted
//   // false: skipped (already running for that pair, unknown tool, not in proxy mode, no
//   //        application handle, no engine state, or the mode controller declined); AppError: the
//   //        controller failed
//
// A key "<tool name>:<provider id>" sits in `pending` exactly while a switch to that provider
// runs; a second call for the same pair returns false at once. Calls for different providers of
// one tool may run together: the mode controller's per-tool switch lock (taken inside
// `AppHandle::record_failover_route`) serialises them. The pending mutex is held only to test,
// insert or remove a key, never across an await. The forwarder runs `try_switch` detached; every
// argument is owned by the call.
//
// Log lines: FO-001 when a switch is attempted; "[Failover] ..." lines for the skips and for an
// event that could not be sent (the switch still counts).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/proxy/app_handle.h"

namespace vevodaz::proxy {

// Whether the tool runs in proxy mode now.
using ProxyModeCheck = std::function<bool(AppType)>;

class FailoverSwitchManager {
 public:
  // `in_proxy_mode` empty: the tool's mode as the live-state file records it.
  explicit FailoverSwitchManager(ProxyModeCheck in_proxy_mode = {});
  FailoverSwitchManager(const FailoverSwitchManager&) = delete;
  FailoverSwitchManager& operator=(const FailoverSwitchManager&) = delete;

  // Makes `provider_id` the tool's route target through `app_handle` (may be null: no switch),
  // refreshes the tray and emits "provider-switched" {"appType", "providerId", "source":
  // "failover"}. `app_type` is the tool's text name. Returns whether the route was switched, or
  // the mode controller's error. A handle without the engine state switches nothing but still
  // emits the event (no tray refresh). The pending key is always removed before returning.
  [[nodiscard]] boost::asio::awaitable<Result<bool>> try_switch(std::shared_ptr<AppHandle> app_handle,
                                                                 std::string app_type, std::string provider_id,
                                                                 std::string provider_name);

  // Whether a switch to (tool name, provider) runs now.
  bool is_pending(std::string_view app_type, std::string_view provider_id) const;
  std::size_t pending_count() const;

 private:
  ProxyModeCheck in_proxy_mode_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> pending_;  // guarded by mutex_
};

}  // namespace vevodaz::proxy
