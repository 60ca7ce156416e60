// What a selection of the engine tray's menu does. Two ids act at once through the host
// ("show_main", "quit"); a provider row ("prov:{tool}:{id}") and a project row
// ("profile_none_{key}", "profile_{key}_{id}") change the engine and go to the blocking pool;
// afterwards the menu is rebuilt from what is current, whatever came of it, so a check mark the
// desktop toggled on the click shows the engine's state again.
//
//   tray::handle_menu_event(host, "prov:codex:relay");     // switches Codex to "relay", then rebuilds
//   tray::handle_menu_event(host, "profile_none_codex");   // Codex has no current project any more
//
// A provider click is the switch a page makes (ProviderService::switch_provider, under the tool's
// switch lock; in proxy mode it moves the route), or, while the tool aggregates, the addition or
// removal of that member (mode::controller::set_stack_member). Its outcome is the tray's feedback
// line; a failed switch is also a standing problem until a later switch of the tool goes through.
// A click for a provider or project that no longer exists, or while the tool's switch lock is held,
// changes nothing and says so in the feedback line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/app_type.h"
#include "engine/tray/refresh.h"

namespace vevodaz {
struct AppState;
class Clock;
}  // namespace vevodaz

namespace vevodaz::tray {

class TrayRecords;

// "prov:{tool}:{provider id}" of a tool the tray shows.
struct ProviderClick {
  AppType app = AppType::Claude;
  std::string provider_id;
  friend bool operator==(const ProviderClick&, const ProviderClick&) = default;
};
// "profile_none_{key}" (no project) or "profile_{key}_{project id}".
struct ProjectClick {
  AppType app = AppType::Claude;
  std::string key;
  std::optional<std::string> project_id;
  friend bool operator==(const ProjectClick&, const ProjectClick&) = default;
};
using MenuAction = std::variant<ProviderClick, ProjectClick>;

// The action an id asks for; none for every other id (and for a tool or key the tray never shows).
std::optional<MenuAction> parse_menu_action(std::string_view id);

// Carries the action out on the calling thread (database, files and locks: a blocking worker, never
// the desktop's main thread) and records its feedback and switch failure in `records`. Never fails:
// the outcome is what it records.
void run_menu_action(const AppState& state, const MenuAction& action, TrayRecords& records, const Clock& clock);

// A selection of the engine menu's item `id` (see the file comment). Returns whether the id was
// one the engine acts on.
bool handle_menu_event(const std::shared_ptr<TrayHost>& host, std::string_view id, const RefreshSources& sources = {});

}  // namespace vevodaz::tray
