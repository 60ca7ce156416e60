// Keeping the engine tray current: a refresh builds the native menu of the "vevodaz" icon (or,
// with the settings' `nativeTrayMenu` off, only collects the status for the tray panel), updates
// the problem indicator and tells a "tray-panel" window that something changed; a status check
// collects on the blocking pool and refreshes only when what the menu shows outside the tool
// submenus changed.
//
//   tray::refresh_tray_menu(host);            // after a failover switched a tool's provider
//   tray::schedule_tray_status_check(host);   // after the routing service's state changed; returns at once
//
// Failures are logged (target "tray") and swallowed; nothing here throws or returns an error to
// its caller. The records below each have their own mutex, held only to read or replace them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/tray/host.h"
#include "engine/tray/menu.h"
#include "engine/tray/status.h"

namespace vevodaz::tray {

// The tray panel's window label and event.
inline constexpr std::string_view kTrayPanelLabel = "tray-panel";
inline constexpr std::string_view kTrayPanelChanged = "tray-panel-changed";
// Panel events closer together than this are merged into one sent when it has passed.
inline constexpr std::chrono::milliseconds kPanelThrottle{250};

// What the tray last showed, and the panel event's throttle.
class TrayMenuRecords {
 public:
  // The records of this process, created empty on first use.
  static TrayMenuRecords& process();

  MenuStatus last_status();
  void set_last_status(MenuStatus status);
  // Whether `status` shows the same as the last status: routing active, problems, feedback and the
  // update version, in that order.
  bool same_as_last(const MenuStatus& status);

  // The tool submenus of the last menu built (kept for the desktop, never read back by the tray).
  std::map<AppType, TrayEntry> section_submenus();
  void set_section_submenus(std::map<AppType, TrayEntry> submenus);

  // Panel throttle at `now`: emit at once (recorded as the last event), defer by `*defer_by` (the
  // pending flag is set), or nothing while a deferred event is pending.
  enum class PanelStep { EmitNow, Defer, Pending };
  PanelStep panel_step(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds* defer_by);
  // The deferred event is being sent at `now`.
  void panel_deferred_sent(std::chrono::steady_clock::time_point now);

 private:
  std::mutex status_mutex_;
  MenuStatus last_status_{};  // guarded by status_mutex_
  std::mutex submenus_mutex_;
  std::map<AppType, TrayEntry> submenus_{};  // guarded by submenus_mutex_
  std::mutex changed_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_{};  // guarded by changed_mutex_
  bool pending_ = false;                                               // guarded by changed_mutex_
};

// What a refresh works with besides the host: the process-wide records, settings, clock and
// indicator unless a test gives its own.
struct RefreshSources {
  StatusSources status{};
  TrayMenuRecords* menu = nullptr;        // null: TrayMenuRecords::process()
  ProblemIndicator* indicator = nullptr;  // null: the process-wide indicator
};

// The settings' `nativeTrayMenu` (copied under the settings' read lock).
bool uses_native_menu(const RefreshSources& sources = {});

// Collects the status, builds the menu tree, records the tool submenus, updates the problem
// indicator and records the status as shown. A collection error comes back unchanged and nothing
// is recorded.
[[nodiscard]] Result<std::vector<TrayEntry>> create_tray_menu(TrayHost& host, const AppState& state,
                                                              const RefreshSources& sources = {});

// The native variant: builds the menu and sets it on the "vevodaz" icon (dropped when there is
// none). The panel variant: collects the status, updates the indicator and records the status.
// Either way, without an engine state nothing is built, and the tray panel is told at the end.
void refresh_tray_menu(const std::shared_ptr<TrayHost>& host, const RefreshSources& sources = {});

// Starts a status check on the host's blocking pool and returns at once: one collection, and a
// refresh only when the status differs from the last one shown.
void schedule_tray_status_check(const std::shared_ptr<TrayHost>& host, const RefreshSources& sources = {});

namespace tray_panel {
// Tells the "tray-panel" window that the tray changed: at once after a quiet period of at least
// 250 ms, otherwise once, 250 ms after the last event. Nothing without such a window.
void notify_changed(const std::shared_ptr<TrayHost>& host, TrayMenuRecords* records = nullptr);
}  // namespace tray_panel

}  // namespace vevodaz::tray
