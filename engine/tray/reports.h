// Where the engine's reports reach the tray: the receiver of tray::report (engine/tray/report/),
// which writes the tray's records and asks for a status check so that the problem dot follows, and
// the listener of Codex quota protection's snapshots, which fills the usage cache so that Codex's
// submenu shows its quota lines and note.
//
//   tray::install_reports(host);                          // once the desktop has its tray host
//   tray::install_codex_quota_feed(host, state->usage_cache);
//
// Both are process-wide and replace what was installed before; they hold the host weakly. A test
// gives its own records, settings and clock in `sources` (which must outlive the installation) and
// uninstalls with `uninstall_reports` before they go.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/services/subscription/subscription_quota.h"
#include "engine/tray/refresh.h"

namespace vevodaz::services::usage_cache {
class UsageCache;
}
namespace vevodaz::proxy::codex_quota {
struct Snapshot;
}

namespace vevodaz::tray {

// Attach failures, switch outcomes and the end of start-up go into the records (a switch that
// went through clears the tool's failures), each followed by a status check on the host.
void install_reports(std::weak_ptr<TrayHost> host, const RefreshSources& sources = {});

// Each snapshot of a ChatGPT account's windows goes into `cache`: under the managed account for a
// bound provider, else as Codex's subscription. When the figures the tray shows change (whole
// percentages or reset times), the menu is refreshed on the host's blocking pool.
void install_codex_quota_feed(std::weak_ptr<TrayHost> host, std::shared_ptr<services::usage_cache::UsageCache> cache,
                              const RefreshSources& sources = {});

// Takes both away again.
void uninstall_reports();

// The snapshot as the quota the tray formats: tier "five_hour", then "seven_day", with the reset
// times in RFC 3339; a window the snapshot lacks is left out.
services::subscription::SubscriptionQuota quota_of_snapshot(const proxy::codex_quota::Snapshot& snapshot);

}  // namespace vevodaz::tray
