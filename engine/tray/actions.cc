/*
 * Turns the id of a clicked tray row into a change of the engine, then has the menu rebuilt.
 * handle_menu_event answers the two desktop ids at once and sends parsed ids to the blocking pool,
 * where run_menu_action takes the provider or the project path. Both paths stop at the first
 * obstacle and report through an Outcome. That report has to be recorded before refresh_tray_menu
 * runs, since the rebuilt menu shows it.
 */
#include "engine/tray/actions.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/core/app_state.h"
#include "engine/core/clock.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/stack.h"
#include "engine/proxy/resilience/switch_lock.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tray/records.h"

namespace vevodaz::tray {
namespace {

using services::provider::ProviderService;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tray");
  return l;
}

// The tools whose provider rows the menu shows, and the project keys it shows.
constexpr AppType kMenuApps[] = {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini,
                                 AppType::GrokBuild};
// One key is a prefix of another ("claude" and "claude-desktop"), so parse_menu_action also checks
// the character after the key and does not depend on the order here.
constexpr std::pair<std::string_view, AppType> kProjectKeys[] = {
    {"claude", AppType::Claude}, {"claude-desktop", AppType::ClaudeDesktop}, {"codex", AppType::Codex}};

std::optional<AppType> menu_app(std::string_view name) {
  for (AppType app : kMenuApps) {
    if (as_str(app) == name) return app;
  }
  return std::nullopt;
}

std::optional<AppType> project_app(std::string_view key) {
  for (const auto& [k, app] : kProjectKeys) {
    if (k == key) return app;
  }
  return std::nullopt;
}

// The reason a click is refused while another switch of the tool holds its lock.
std::string busy_reason() {
  return AppError::localized("tray.switch.busy", "正在切换中，稍后再试", "a switch is in progress; try again shortly")
      .to_string();
}

// Whether another switch of the tool holds its switch lock right now. The lock is only tried and
// let go again: the switch below takes it itself.
bool switch_lock_held(const AppState& state, AppType app) {
  if (!state.proxy) return false;
  vevodaz::proxy::SwitchLockManager locks = state.proxy->switch_locks();
  return !locks.mutex_for(as_str(app)).try_lock().owns_lock();
}

// Reports the result of one click. It holds a reference to the records, so it must not outlive
// them, and its time is taken before the work starts, so feedback ages from the click's start on
// the worker.
class Outcome {
 public:
  Outcome(TrayRecords& records, AppType app, std::chrono::steady_clock::time_point at)
      : records_(records), app_(app), at_(at) {}
  void failed(std::string reason) {
    logger()->warn("托盘操作 {} 没做成: {}", as_str(app_), reason);
    records_.record_feedback({.kind = FeedbackKind::Failed, .app = app_, .name = std::move(reason)}, at_);
  }
  void done(FeedbackKind kind, std::string name) {
    records_.record_feedback({.kind = kind, .app = app_, .name = std::move(name)}, at_);
  }
  TrayRecords& records() { return records_; }

 private:
  TrayRecords& records_;
  AppType app_;
  std::chrono::steady_clock::time_point at_;
};

void run_provider(const AppState& state, const ProviderClick& click, Outcome& outcome) {
  const AppType app = click.app;
  // Looked up afresh because the menu may be older than the database. `provider` points into
  // `loaded`, which therefore has to live until the name is read at the end.
  auto loaded = state.db->load_providers(app, false);
  if (!loaded) return outcome.failed(loaded.error().to_string());
  const Provider* provider = loaded->rows.find(click.provider_id);
  if (provider == nullptr) return outcome.failed(fmt::format("供应商 {} 不存在", click.provider_id));
  // Comes before both the stack branch and the check for the provider in use, so those clicks are
  // refused as busy too.
  if (switch_lock_held(state, app)) return outcome.failed(busy_reason());

  // Membership is toggled from its present state: with members [x1], a click on x2 asks for true
  // and a click on x1 asks for false. A success records no feedback, and a refusal is feedback
  // without a standing problem.
  if (mode::current::is_proxy(app) && mode::stack::stack_mode_now(app)) {
    auto member = mode::stack::is_member(app, click.provider_id);
    if (!member) return outcome.failed(member.error().to_string());
    auto changed = mode::controller::set_stack_member(state, app, click.provider_id, !*member);
    if (!changed) outcome.failed(changed.error());
    return;
  }

  // A click on the provider in use switches nothing; the rebuild shows its check mark again.
  if (auto current = ProviderService::current(state, app); current && *current == click.provider_id) return;
  auto switched = ProviderService::switch_provider(state, app, click.provider_id);
  if (!switched) {
    std::string reason = switched.error().to_string();
    outcome.records().record_switch_failure(reason, app);
    return outcome.failed(std::move(reason));
  }
  outcome.records().clear_switch_failures(app);
  outcome.done(FeedbackKind::ProviderSwitched, provider->name);
}

void run_project(const AppState& state, const ProjectClick& click, Outcome& outcome) {
  std::string name;
  // The project is confirmed before the setting is written, so an id deleted meanwhile leaves the
  // earlier choice in place.
  if (click.project_id) {
    auto profiles = state.db->get_all_profiles();
    if (!profiles) return outcome.failed(profiles.error().to_string());
    const auto found = std::find_if(profiles->begin(), profiles->end(),
                                    [&](const database::Profile& p) { return p.id == *click.project_id; });
    if (found == profiles->end()) return outcome.failed(fmt::format("项目 {} 不存在", *click.project_id));
    name = found->name;
  }
  // No project is an empty value: the menu reads an empty setting as none.
  auto set = state.db->set_setting(fmt::format("current_profile_id_{}", click.key), click.project_id.value_or(""));
  if (!set) return outcome.failed(set.error().to_string());
  // Clearing the project is silent; only a chosen project has a name to report.
  if (click.project_id) outcome.done(FeedbackKind::ProjectApplied, std::move(name));
}

}  // namespace

std::optional<MenuAction> parse_menu_action(std::string_view id) {
  if (id.starts_with("prov:")) {
    const std::string_view rest = id.substr(5);
    const auto colon = rest.find(':');
    // Only the first colon splits, so "prov:claude-desktop:p:1" gives the tool "claude-desktop"
    // and the id "p:1". A missing or empty id is rejected.
    if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
    const auto app = menu_app(rest.substr(0, colon));
    if (!app) return std::nullopt;
    return ProviderClick{.app = *app, .provider_id = std::string(rest.substr(colon + 1))};
  }
  if (id.starts_with("profile_none_")) {
    const std::string_view key = id.substr(13);
    const auto app = project_app(key);
    if (!app) return std::nullopt;
    return ProjectClick{.app = *app, .key = std::string(key), .project_id = std::nullopt};
  }
  if (id.starts_with("profile_")) {
    const std::string_view rest = id.substr(8);
    for (const auto& [key, app] : kProjectKeys) {
      // For "claude-desktop_p" the key "claude" matches as a prefix, but the next character is
      // '-', so the loop goes on to "claude-desktop" and takes "p". The size test comes first: it
      // rejects an empty project id such as "codex_" and keeps the index in range.
      if (rest.size() > key.size() + 1 && rest.starts_with(key) && rest[key.size()] == '_') {
        return ProjectClick{.app = app, .key = std::string(key), .project_id = std::string(rest.substr(key.size() + 1))};
      }
    }
  }
  return std::nullopt;
}

void run_menu_action(const AppState& state, const MenuAction& action, TrayRecords& records, const Clock& clock) {
  if (const auto* provider = std::get_if<ProviderClick>(&action)) {
    Outcome outcome(records, provider->app, clock.steady_now());
    run_provider(state, *provider, outcome);
  } else {
    const auto& project = std::get<ProjectClick>(action);
    Outcome outcome(records, project.app, clock.steady_now());
    run_project(state, project, outcome);
  }
}

bool handle_menu_event(const std::shared_ptr<TrayHost>& host, std::string_view id, const RefreshSources& sources) {
  if (id == kShowMainId) {
    host->show_main_window();
    return true;
  }
  if (id == kQuitId) {
    host->quit();
    return true;
  }
  auto action = parse_menu_action(id);
  if (!action) return false;
  // The task can outlive this call, so it owns what it uses: a shared host, a copy of the sources,
  // and the parsed action, whose strings are copies of parts of `id`.
  host->run_blocking([host, sources, action = std::move(*action)] {
    // Without an engine state the action is dropped, but the menu is still rebuilt.
    if (std::shared_ptr<const AppState> state = host->engine_state()) {
      TrayRecords& records = sources.status.records ? *sources.status.records : TrayRecords::process();
      const Clock& clock = sources.status.clock ? *sources.status.clock : Clock::system();
      run_menu_action(*state, action, records, clock);
    }
    refresh_tray_menu(host, sources);
  });
  return true;
}

}  // namespace vevodaz::tray
