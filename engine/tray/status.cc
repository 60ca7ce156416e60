/*
 * Builds the tray's picture of the engine in one pass, tool by tool, and then the menu status on
 * top of it. Both public calls resolve their sources and run the same pass; a failed read leaves
 * it at once through VZ_TRY. Within a tool the provider rows come first, because the current
 * provider and the failover queue are checked against them. Problems come after the loop, since
 * they need the mode of every collected tool. The pass also writes: it drops cache entries that
 * the current provider's usage source does not read.
 */
#include "engine/tray/status.h"

#include <algorithm>

#include "engine/core/app_state.h"
#include "engine/core/app_update.h"
#include "engine/core/clock.h"
#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/database/dao/provider_lookup.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/stack.h"
#include "engine/mode/state.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "engine/tray/records.h"

namespace vevodaz::tray {
namespace {

using services::proxy::ProxyService;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tray");
  return l;
}

// The tools the tray shows, in menu order.
constexpr AppType kTrayApps[] = {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini,
                                 AppType::GrokBuild};

bool visible(const settings::AppSettings& settings, AppType app) {
  if (!settings.visible_apps) return true;
  const settings::VisibleApps& v = *settings.visible_apps;
  switch (app) {
    case AppType::Claude: return v.claude;
    case AppType::ClaudeDesktop: return v.claude_desktop;
    case AppType::Codex: return v.codex;
    case AppType::Gemini: return v.gemini;
    case AppType::GrokBuild: return v.grokbuild;
    default: return false;
  }
}

// The slot is tried, not waited for. Callers compare with the one answer they need, so any other
// answer neither reports a stopped service nor shows routing as active.
ProxyService::SlotProbe probe_server(const AppState& state) {
  if (!state.proxy) return ProxyService::SlotProbe::Stopped;
  return state.proxy->try_server_slot();
}

// Display order: by sort index (those with one first), then by creation time (those without one
// first), then by name; ties keep the database order.
bool display_before(const Provider& a, const Provider& b) {
  if (a.sort_index && b.sort_index) return *a.sort_index < *b.sort_index;
  // Just one of the two has an index here, and it goes first.
  if (a.sort_index || b.sort_index) return a.sort_index.has_value();
  if (a.created_at && b.created_at) return *a.created_at < *b.created_at;
  // The other way round: the one without a creation time goes first, so an undated "b" precedes a
  // dated "a".
  if (a.created_at || b.created_at) return !a.created_at.has_value();
  return a.name < b.name;
}

// The key names the project section and also ends the setting that stores the chosen project, as
// in current_profile_id_codex, so changing one loses the stored choice. Null means the tool has no
// projects.
const char* profile_key(AppType app) {
  switch (app) {
    case AppType::Claude: return "claude";
    case AppType::ClaudeDesktop: return "claude-desktop";
    case AppType::Codex: return "codex";
    default: return nullptr;
  }
}

bool has_provider(const std::vector<ProviderEntry>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const ProviderEntry& row) { return row.id == id; });
}

struct Sources {
  settings::SettingsStore& settings;
  TrayRecords& records;
  const Clock& clock;
};

// Each null field falls back by itself, so a caller may replace just one.
Sources resolve(const StatusSources& given) {
  return Sources{given.settings ? *given.settings : settings::SettingsStore::global(),
                 given.records ? *given.records : TrayRecords::process(),
                 given.clock ? *given.clock : Clock::system()};
}

Result<CollectedSnapshots> snapshots(const AppState& state, const TrayTexts& texts, const Sources& sources) {
  database::Database& db = *state.db;
  const settings::AppSettings settings = sources.settings.get();
  // Asked once for all tools. Before start-up has settled the probe is skipped and no tool counts
  // as down.
  const bool proxy_stopped =
      sources.records.startup_settled() && probe_server(state) == ProxyService::SlotProbe::Stopped;
  std::optional<std::vector<database::Profile>> profiles;
  if (settings.show_profile_switcher) {
    VZ_TRY(auto all, db.get_all_profiles());
    profiles = std::move(all);
  }
  const database::DatabaseProviderLookup lookup(db);

  CollectedSnapshots out;
  for (const AppType app : kTrayApps) {
    if (!visible(settings, app)) continue;
    AppSnapshot snapshot{.app = app};

    VZ_TRY(auto rows, db.load_providers(app, false));
    // Rows that cannot be read are left out here, so one damaged row does not fail the collection.
    auto loaded = std::move(rows).into_readable("tray");
    std::vector<const Provider*> ordered;
    ordered.reserve(loaded.size());
    // These pointers go into `loaded`, which must stay unchanged while they are used.
    for (const auto& [id, provider] : loaded) ordered.push_back(&provider);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Provider* a, const Provider* b) { return display_before(*a, *b); });
    const auto labels = app == AppType::Claude
                            ? services::claude_account::labels_on_disk(config::get_app_config_dir())
                            : std::map<std::string, std::string>{};
    snapshot.providers.reserve(ordered.size());
    for (const Provider* provider : ordered) snapshot.providers.push_back(provider_entry(app, *provider, labels));

    // A proxy route wins; the settings are asked only when there is none.
    VZ_TRY(std::optional<std::string> current, mode::current::proxy_route_id(db, app));
    if (!current) {
      VZ_TRY(auto effective, settings::get_effective_current_provider(sources.settings, &lookup, app));
      current = std::move(effective);
    }
    // A route or setting can name a row that is gone or unreadable. Resetting it keeps the current
    // provider one of the rows, and the lookup in `loaded` further down depends on that.
    if (current && !has_provider(snapshot.providers, *current)) {
      logger()->warn("{} 正在用的 {} 读不出来，托盘按没有当前供应商显示", as_str(app), *current);
      current.reset();
    }
    snapshot.current_provider = current;

    if (mode::current::mode_state(app).is_proxy()) {
      // Aggregation is tested first, so it hides the failover flag when both are on.
      if (mode::stack::stack_mode_now(app)) {
        snapshot.mode = TrayMode::Aggregation;
        VZ_TRY(auto stack, mode::state::stack(config::get_home_dir() / ".vantrel" / "vevodaz", as_str(app)));
        snapshot.stack_members = std::move(stack.members);
      } else if (db.get_proxy_flags_sync(app).second) {
        snapshot.mode = TrayMode::RoutingFailover;
        VZ_TRY(auto queue, db.get_failover_queue(app));
        for (auto& item : queue) {
          // The queue keeps its order but loses ids without a readable row: bad, one, two becomes
          // one, two.
          if (has_provider(snapshot.providers, item.provider_id)) snapshot.failover_queue.push_back(item.provider_id);
        }
      } else {
        snapshot.mode = TrayMode::Routing;
      }
    }

    if (current) {
      const Provider& provider = *loaded.find(*current);
      const UsageSource source = tray_usage_source(app, provider);
      services::usage_cache::UsageCache* cache = state.usage_cache.get();
      const bool no_usage = std::holds_alternative<NoUsage>(source);
      // These sources do not read the tool-wide quota, so its entry is dropped; a Codex account or
      // subscription source leaves it in place.
      if (cache && (no_usage || std::holds_alternative<ClaudeAccountUsage>(source) ||
                    std::holds_alternative<ScriptUsage>(source))) {
        cache->invalidate_subscription(app);
      }
      if (no_usage) {
        if (cache) cache->invalidate_script(app, *current);
      } else {
        snapshot.quota = cached_usage_view(cache, texts, app, *current, source);
      }
    }

    if (const char* key = profile_key(app); key && profiles && !profiles->empty()) {
      ProfileSection section{.key = key};
      section.projects.reserve(profiles->size());
      for (const auto& profile : *profiles) section.projects.emplace_back(profile.id, profile.name);
      VZ_TRY(auto current_project, db.get_setting(std::string("current_profile_id_") + key));
      // An empty stored id means no project is chosen.
      if (current_project && !current_project->empty()) section.current_project = std::move(current_project);
      snapshot.projects = std::move(section);
    }

    snapshot.routing_down = snapshot.mode != TrayMode::Direct && proxy_stopped;
    out.apps.push_back(std::move(snapshot));
  }

  if (std::any_of(out.apps.begin(), out.apps.end(), [](const AppSnapshot& s) { return s.routing_down; })) {
    // One problem however many tools are affected; the port is read only then.
    out.problems.emplace_back(RoutingDown{.port = db.get_proxy_client_endpoint_sync().second});
  }
  std::vector<std::pair<AppType, bool>> collected;
  collected.reserve(out.apps.size());
  // The flag is true for a tool in direct mode; a failed attach is over once its tool is routed.
  for (const auto& s : out.apps) collected.emplace_back(s.app, s.mode == TrayMode::Direct);
  const std::vector<ResumeFailed> attach = sources.records.current_attach_failures(collected);
  for (const auto& failure : attach) out.problems.emplace_back(failure);
  for (auto& failure : sources.records.switch_failures(collected)) out.problems.emplace_back(std::move(failure));
  for (auto& s : out.apps) {
    // Switch failures are listed as problems but do not raise attention.
    s.attention = s.routing_down ||
                  std::any_of(attach.begin(), attach.end(), [&](const ResumeFailed& f) { return f.app == s.app; });
  }
  return out;
}

}  // namespace

Result<CollectedSnapshots> collect_snapshots(const AppState& state, const TrayTexts& texts,
                                             const StatusSources& sources) {
  return snapshots(state, texts, resolve(sources));
}

Result<TrayStatus> collect_status(const AppState& state, const TrayTexts& texts, const StatusSources& given) {
  const Sources sources = resolve(given);
  VZ_TRY(CollectedSnapshots collected, snapshots(state, texts, sources));
  TrayStatus status;
  status.apps = std::move(collected.apps);
  status.menu.problems = std::move(collected.problems);
  status.menu.feedback = sources.records.fresh_feedback(sources.clock.steady_now());
  // Probed again, because the pass skips its probe until start-up has settled.
  status.menu.routing_active = probe_server(state) == ProxyService::SlotProbe::Running && mode::current::any_proxy();
  if (auto update = app_update::ready()) status.menu.update_version = std::move(update->version);
  return status;
}

}  // namespace vevodaz::tray
