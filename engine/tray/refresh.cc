/*
 * Rebuilds what the tray shows and decides when that work is due. A refresh collects the status,
 * updates the indicator and records, and ends in notify_changed, which asks panel_step whether to
 * send, postpone or skip the panel event. The background check runs the same collection but
 * compares it with the recorded status before starting a refresh. TrayMenuRecords carries the
 * state between calls: the last status is the baseline for the check, and last_emit_ with pending_
 * drives the throttle.
 */
#include "engine/tray/refresh.h"

#include <utility>

#include "engine/core/app_state.h"
#include "engine/core/clock.h"
#include "engine/core/log.h"
#include "engine/settings/store.h"

namespace vevodaz::tray {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tray");
  return l;
}

TrayMenuRecords& records_of(const RefreshSources& sources) {
  return sources.menu ? *sources.menu : TrayMenuRecords::process();
}

TrayTexts texts_of(const RefreshSources& sources) {
  if (!sources.status.settings) return TrayTexts::current();
  // The handle from read() is a temporary that ends with this statement, so language detection and
  // text lookup work on a copy.
  const settings::AppSettings copy = *sources.status.settings->read();
  return TrayTexts::for_settings(copy, detect_system_tray_language());
}

void update_indicator(TrayHost& host, const RefreshSources& sources, std::size_t problems) {
  if (sources.indicator) {
    sources.indicator->update(host, problems);
  } else {
    update_problem_indicator(host, problems);
  }
}

// The engine has no lightweight mode of its own: the item always shows it off.
constexpr bool kLightweightMode = false;

}  // namespace

TrayMenuRecords& TrayMenuRecords::process() {
  static TrayMenuRecords records;
  return records;
}

MenuStatus TrayMenuRecords::last_status() {
  std::lock_guard lock(status_mutex_);
  return last_status_;
}

void TrayMenuRecords::set_last_status(MenuStatus status) {
  std::lock_guard lock(status_mutex_);
  last_status_ = std::move(status);
}

bool TrayMenuRecords::same_as_last(const MenuStatus& status) {
  std::lock_guard lock(status_mutex_);
  return status.routing_active == last_status_.routing_active && status.problems == last_status_.problems &&
         status.feedback == last_status_.feedback && status.update_version == last_status_.update_version;
}

std::map<AppType, TrayEntry> TrayMenuRecords::section_submenus() {
  std::lock_guard lock(submenus_mutex_);
  return submenus_;
}

void TrayMenuRecords::set_section_submenus(std::map<AppType, TrayEntry> submenus) {
  std::lock_guard lock(submenus_mutex_);
  submenus_ = std::move(submenus);
}

TrayMenuRecords::PanelStep TrayMenuRecords::panel_step(std::chrono::steady_clock::time_point now,
                                                       std::chrono::nanoseconds* defer_by) {
  std::lock_guard lock(changed_mutex_);
  if (pending_) return PanelStep::Pending;
  if (last_emit_) {
    // A `now` at or before the last event counts as zero elapsed, so the delay never exceeds
    // kPanelThrottle.
    const auto elapsed = now > *last_emit_ ? now - *last_emit_ : std::chrono::steady_clock::duration::zero();
    if (elapsed < kPanelThrottle) {
      // With the last event at 0 ms, a call at 100 ms defers by 150 ms, and one at 200 ms returns
      // Pending above. last_emit_ keeps its value until panel_deferred_sent runs.
      pending_ = true;
      *defer_by = kPanelThrottle - elapsed;
      return PanelStep::Defer;
    }
  }
  last_emit_ = now;
  return PanelStep::EmitNow;
}

void TrayMenuRecords::panel_deferred_sent(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(changed_mutex_);
  // The next throttle window counts from the time passed in here, not from the planned one. Until
  // this runs, each panel_step returns Pending.
  last_emit_ = now;
  pending_ = false;
}

bool uses_native_menu(const RefreshSources& sources) {
  settings::SettingsStore& store = sources.status.settings ? *sources.status.settings : settings::SettingsStore::global();
  return store.read()->native_tray_menu;
}

Result<std::vector<TrayEntry>> create_tray_menu(TrayHost& host, const AppState& state, const RefreshSources& sources) {
  const TrayTexts texts = texts_of(sources);
  VZ_TRY(TrayStatus status, collect_status(state, texts, sources.status));
  const Clock& clock = sources.status.clock ? *sources.status.clock : Clock::system();
  std::vector<TrayEntry> menu = menu_entries(texts, status, kLightweightMode, clock.utc_now());

  std::map<AppType, TrayEntry> submenus;
  for (const TrayEntry& entry : menu) {
    // The entry is copied because the whole menu goes back to the caller; for a repeated tool the
    // last submenu wins.
    if (entry.kind == TrayEntry::Kind::Submenu && entry.tool) submenus.insert_or_assign(*entry.tool, entry);
  }
  TrayMenuRecords& records = records_of(sources);
  records.set_section_submenus(std::move(submenus));
  // The problem count has to be read before status.menu is moved from below.
  update_indicator(host, sources, status.menu.problems.size());
  records.set_last_status(std::move(status.menu));
  return menu;
}

void refresh_tray_menu(const std::shared_ptr<TrayHost>& host, const RefreshSources& sources) {
  if (std::shared_ptr<const AppState> state = host->engine_state()) {
    if (uses_native_menu(sources)) {
      auto menu = create_tray_menu(*host, *state, sources);
      if (!menu) {
        logger()->error("创建托盘菜单失败: {}", menu.error().to_string());
      } else if (TrayIcon* icon = host->tray_icon(kEngineTrayIconId)) {
        if (auto set = icon->set_menu(std::move(*menu)); !set) logger()->error("刷新托盘菜单失败: {}", set.error());
      }
    } else {
      auto status = collect_status(*state, texts_of(sources), sources.status);
      if (!status) {
        logger()->error("更新托盘状态失败: {}", status.error().to_string());
      } else {
        update_indicator(*host, sources, status->menu.problems.size());
        records_of(sources).set_last_status(std::move(status->menu));
      }
    }
  }
  tray_panel::notify_changed(host, sources.menu);
}

void schedule_tray_status_check(const std::shared_ptr<TrayHost>& host, const RefreshSources& sources) {
  // The task owns a copy of `sources`, but that copy holds raw pointers, so the objects behind
  // them must live until the task has run.
  host->run_blocking([host, sources] {
    std::shared_ptr<const AppState> state = host->engine_state();
    if (!state) return;
    auto status = collect_status(*state, texts_of(sources), sources.status);
    if (!status) return;
    // The status collected here is only compared, not recorded. refresh_tray_menu collects again
    // and records its own result, which becomes the baseline for the next check.
    if (records_of(sources).same_as_last(status->menu)) return;
    refresh_tray_menu(host, sources);
  });
}

namespace tray_panel {

void notify_changed(const std::shared_ptr<TrayHost>& host, TrayMenuRecords* records) {
  if (!host->has_window(kTrayPanelLabel)) return;
  TrayMenuRecords& shown = records ? *records : TrayMenuRecords::process();
  std::chrono::nanoseconds defer_by{0};
  switch (shown.panel_step(host->clock().steady_now(), &defer_by)) {
    case TrayMenuRecords::PanelStep::Pending:
      return;
    case TrayMenuRecords::PanelStep::Defer:
      host->defer(defer_by, [host, records = &shown] {
        // Clearing the pending flag comes before the emit: a change that arrives while the event
        // is being sent then schedules another one. In the reverse order it would get Pending and
        // no later event would announce it.
        records->panel_deferred_sent(host->clock().steady_now());
        (void)host->emit_to(kTrayPanelLabel, kTrayPanelChanged);
      });
      return;
    case TrayMenuRecords::PanelStep::EmitNow:
      (void)host->emit_to(kTrayPanelLabel, kTrayPanelChanged);
      return;
  }
}

}  // namespace tray_panel

}  // namespace vevodaz::tray
