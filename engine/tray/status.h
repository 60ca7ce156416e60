// Tray status snapshots: everything the engine tray shows, collected in one pass over the settings,
// the database, the live-state file and the usage cache: one snapshot per routable tool (its
// providers as rows, the current one, its routing mode with the failover queue or aggregation
// members, its quota view and projects) and the menu status (problems, a ready update, the last
// action's feedback, whether routing is active).
//
//   VZ_TRY(TrayStatus status, tray::collect_status(state, TrayTexts::current()));
//   for (const AppSnapshot& app : status.apps) show(app.app, app.providers, app.quota);
//   update_problem_indicator(host, status.menu.problems.size());
//
// A collection works from scratch. Its only changes: the attach failures of tools that are routed
// again are dropped, stale usage-cache entries are dropped, stale feedback is dropped, and reading
// the current provider may clear a stale local setting. It never waits for the proxy (the server
// slot is tried once) and holds the settings lock only to copy the settings. Runs on the caller's
// thread; database and file work happen there, so async callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/tray/problems.h"
#include "engine/tray/texts/quota_lines.h"
#include "engine/tray/texts/tray_texts.h"

namespace vevodaz {
struct AppState;
class Clock;
}
namespace vevodaz::settings {
class SettingsStore;
}
namespace vevodaz::services::usage_cache {
class UsageCache;
}

namespace vevodaz::tray {

class TrayRecords;

// One provider of one tool as a menu row.
struct ProviderEntry {
  std::string id{};
  std::string name{};
  // Tells providers of one name apart: the notes' first line (24 characters at most), the bound
  // Claude account's label, or the website's host.
  std::optional<std::string> detail{};
  bool needs_routing = false;     // usable only through the local routing service
  bool official = false;          // category "official", or Codex's official provider
  bool blocked_official = false;  // category "official" and not Codex's official provider
  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

// How a tool reaches its providers.
enum class TrayMode : std::uint8_t { Direct = 0, Routing = 1, RoutingFailover = 2, Aggregation = 3 };

// The projects of Claude Code, Claude Desktop or Codex.
struct ProfileSection {
  std::string key{};  // "claude", "claude-desktop" or "codex"
  std::vector<std::pair<std::string, std::string>> projects{};  // (id, name) in stored order
  std::optional<std::string> current_project{};
  friend bool operator==(const ProfileSection&, const ProfileSection&) = default;
};

// One tool as the tray shows it.
struct AppSnapshot {
  AppType app = AppType::Claude;
  TrayMode mode = TrayMode::Direct;
  std::vector<ProviderEntry> providers{};  // display order
  std::optional<std::string> current_provider{};  // always one of `providers`
  std::vector<std::string> failover_queue{};       // routing with failover: queue ids among `providers`
  std::vector<std::string> stack_members{};        // aggregation: members as recorded, unfiltered
  std::optional<QuotaView> quota{};                // the current provider's cached figures
  std::optional<ProfileSection> projects{};
  bool routing_down = false;  // routed while the routing service is stopped
  bool attention = false;     // routing_down, or a start-up resume failure of this tool
};

// The status shown outside the tool submenus.
struct MenuStatus {
  std::vector<TrayProblem> problems{};
  std::optional<std::string> update_version{};  // an update downloaded and ready
  std::optional<TrayFeedback> feedback{};       // the last action's, while fresh
  bool routing_active = false;                // the service runs and some tool is in proxy mode
};

struct TrayStatus {
  std::vector<AppSnapshot> apps{};  // claude, claude-desktop, codex, gemini, grokbuild; visible ones
  MenuStatus menu;
};

struct CollectedSnapshots {
  std::vector<AppSnapshot> apps{};
  std::vector<TrayProblem> problems{};
};

// What a collection reads besides the engine state; the process-wide ones unless a test gives its own.
struct StatusSources {
  settings::SettingsStore* settings = nullptr;  // null: the process-wide store
  TrayRecords* records = nullptr;               // null: TrayRecords::process()
  const Clock* clock = nullptr;                 // null: Clock::system()
};

// Snapshots and menu status. The first error of a database, settings or live-state read named in
// the file comment ends the collection and is returned; nothing partial comes back.
[[nodiscard]] Result<TrayStatus> collect_status(const AppState& state, const TrayTexts& texts,
                                                const StatusSources& sources = {});
// The snapshots and their problems (routing down, resume failures, switch failures, in that order).
[[nodiscard]] Result<CollectedSnapshots> collect_snapshots(const AppState& state, const TrayTexts& texts,
                                                           const StatusSources& sources = {});

// Where a provider's usage figures come from.
struct CodexAccountUsage {
  std::string account_id{};
  friend bool operator==(const CodexAccountUsage&, const CodexAccountUsage&) = default;
};
struct ClaudeAccountUsage {
  std::string account_id{};
  friend bool operator==(const ClaudeAccountUsage&, const ClaudeAccountUsage&) = default;
};
struct SubscriptionUsage {
  friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;
};
struct ScriptUsage {
  friend bool operator==(const ScriptUsage&, const ScriptUsage&) = default;
};
struct NoUsage {
  friend bool operator==(const NoUsage&, const NoUsage&) = default;
};
using UsageSource = std::variant<CodexAccountUsage, ClaudeAccountUsage, SubscriptionUsage, ScriptUsage, NoUsage>;

// The provider as a menu row; `account_labels` maps Claude account ids to their labels.
ProviderEntry provider_entry(AppType app, const Provider& provider,
                             const std::map<std::string, std::string>& account_labels);
// Whether the provider can only be used through the local routing service.
bool provider_needs_routing(AppType app, const Provider& provider);
// The trimmed id of the Claude account an official Claude Code provider is bound to.
std::optional<std::string> claude_bound_account_id(AppType app, const Provider& provider);
// The trimmed ChatGPT account id of a managed official Codex provider.
std::optional<std::string> managed_codex_account_id(const Provider& provider);
// Where the provider's usage figures come from.
UsageSource tray_usage_source(AppType app, const Provider& provider);
// The cached figures for that source, formatted in `texts`; none when nothing is cached (or no cache).
std::optional<QuotaView> cached_usage_view(const services::usage_cache::UsageCache* cache, const TrayTexts& texts,
                                           AppType app, std::string_view provider_id, const UsageSource& source);

}  // namespace vevodaz::tray
