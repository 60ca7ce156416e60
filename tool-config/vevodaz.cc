#include "tool-config/vevodaz.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/commands/hermes.h"
#include "engine/commands/openclaw.h"
#include "engine/commands/provider.h"
#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/deeplink/import.h"
#include "engine/deeplink/parser.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/formats/yaml/reader.h"
#include "engine/mode/current.h"
#include "engine/mode/operation.h"
#include "engine/mode/state.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/grok_config.h"
#include "tool-config/deepseek.h"
#include "tool-config/lineup.h"
#include "tool-config/models.h"
#include "tool-config/opencode.h"

namespace vevodaz::tool_config {
namespace bridge {
namespace {

namespace json = boost::json;
using services::provider::ProviderService;

// The kinds whose tool holds one active provider.
bool is_direct(AppType kind) { return !spec(kind).additive; }

// The catalog kinds whose tools need a model for every provider.
bool needs_model(AppType kind) {
  switch (kind) {
    case AppType::Pi:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
    case AppType::Copilot:
    case AppType::WorkBuddy: return true;
    default: return false;
  }
}

// The kinds a removal steps aside before it deletes.
bool steps_aside(AppType kind) { return is_direct(kind) || kind == AppType::Kimi; }

// The kinds whose start-up import the opening runs.
bool imports_at_startup(AppType kind) {
  return kind == AppType::Claude || kind == AppType::Codex || kind == AppType::Gemini || kind == AppType::GrokBuild;
}

std::vector<std::string> ids_of(const std::vector<Ours>& ours) {
  std::vector<std::string> ids;
  ids.reserve(ours.size());
  for (const auto& o : ours) ids.push_back(o.id);
  return ids;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// WorkBuddy takes the full Chat Completions URL.
std::string endpoint_for(AppType kind, const ProviderSpec& spec) {
  if (kind != AppType::WorkBuddy) return spec.base_url;
  std::string_view base = spec.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/chat/completions", base);
}

// The member `key` of `parent` as an object; a missing, null or other value becomes an empty one
// (the provider is this layer's own).
json::object& object_member(json::object& parent, std::string_view key) {
  json::value& member = parent[key];
  if (!member.is_object()) member = json::object();
  return member.as_object();
}

// The DeepSeek Harness key name of a provider name: its runs of ASCII letters and digits, lower-cased,
// joined with "-"; "provider" when there are none.
std::string dsh_key_name(std::string_view name) { return deeplink::provider_name_slug(name); }

ToolResult<Provider> provider_of(const AppState& state, AppType kind, std::string_view id) {
  VZ_TRY(auto rows, from_engine(ProviderService::list(state, kind)));
  const Provider* found = rows.find(id);
  if (!found) return std::unexpected(ToolConfigError::did_not("find the provider written before"));
  return *found;
}

ToolResult<void> update_in_place(const AppState& state, AppType kind, const ProviderSpec& spec,
                                 const std::vector<Ours>& ours) {
  const std::string& id = ours.front().id;
  VZ_TRY(Provider provider, provider_of(state, kind, id));
  const std::string url = endpoint_for(kind, spec);
  if (!provider.settings_config.is_object()) provider.settings_config = json::object();
  json::object& settings = provider.settings_config.as_object();
  switch (kind) {
    case AppType::Mcode:
    case AppType::Dsh: {
      json::object& options = object_member(settings, "options");
      options["baseURL"] = url;
      options["apiKey"] = spec.api_key;
      break;
    }
    case AppType::Kimi: {
      json::object& p = object_member(settings, "provider");
      p["base_url"] = url;
      p["api_key"] = spec.api_key;
      break;
    }
    case AppType::Copilot: {
      json::object& p = object_member(settings, "provider");
      p["baseUrl"] = url;
      p["apiKey"] = spec.api_key;
      break;
    }
    case AppType::WorkBuddy:
      settings["url"] = url;
      settings["apiKey"] = spec.api_key;
      break;
    default:  // pi, omp
      settings["baseUrl"] = url;
      settings["apiKey"] = spec.api_key;
      break;
  }
  settings["models"] = models::models_in_the_shape_of(kind, id, spec);
  provider.notes = Stored{spec.note, std::nullopt}.text();
  VZ_TRY(bool updated, from_engine(ProviderService::update(state, kind, std::nullopt, std::move(provider))));
  if (!updated) return std::unexpected(ToolConfigError::did_not("write over the provider"));
  for (std::size_t i = 1; i < ours.size(); ++i) {
    if (kind == AppType::Dsh) VZ_TRY_VOID(deepseek::forget_key(ours[i].id));
    VZ_TRY_VOID(from_engine(ProviderService::delete_provider(state, kind, ours[i].id)));
  }
  return {};
}

ToolResult<void> import_through_link(const AppState& state, LocalRoute& route, AppType kind,
                                     const ProviderSpec& spec, const std::vector<Ours>& before) {
  bool needs_route = false;
  if (kind == AppType::ClaudeDesktop) {
    const std::size_t looked_at = std::min<std::size_t>(spec.models.size(), 200);
    needs_route = std::any_of(spec.models.begin(), spec.models.begin() + static_cast<std::ptrdiff_t>(looked_at),
                              [](const std::string& m) { return !lineup::desktop_takes(m); });
    const bool routed = mode::current::is_proxy(AppType::ClaudeDesktop);
    if (routed && !needs_route) VZ_TRY_VOID(route.leave(state));
    if (!routed && needs_route) VZ_TRY_VOID(step_aside(state, spec.tool, kind, ids_of(before)));
  }
  VZ_TRY(deeplink::DeepLinkImportRequest request, import_request(kind, spec, !needs_route));
  VZ_TRY(std::vector<Ours> replaced, ours(state, kind, spec.name));
  if (is_direct(kind)) VZ_TRY_VOID(keep_the_users_latest(state, kind, spec.name, replaced));
  VZ_TRY(std::string id, from_engine(deeplink::import_provider_from_deeplink(state, std::move(request))));

  if (kind == AppType::ClaudeDesktop && needs_route) {
    VZ_TRY_VOID(lineup::every_model(state, kind, id, spec));
    VZ_TRY_VOID(route.enter(state, id));
  }
  for (const Ours& old : replaced) {
    if (old.id == id) continue;
    VZ_TRY_VOID(models::forget(state, kind, old.id, old.stored.before));
    if (kind == AppType::Dsh) VZ_TRY_VOID(deepseek::forget_key(old.id));
    VZ_TRY_VOID(from_engine(ProviderService::delete_provider(state, kind, old.id)));
  }
  switch (kind) {
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes: return models::every_model_and_start_with_ours(state, kind, id, spec);
    case AppType::Pi:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
    case AppType::Copilot:
    case AppType::WorkBuddy: return models::every_model(state, kind, id, spec);
    case AppType::Claude:
    case AppType::Codex: return lineup::every_model(state, kind, id, spec);
    case AppType::ClaudeDesktop:
      if (needs_route) return {};
      return lineup::every_model(state, kind, id, spec);
    case AppType::GrokBuild: return grok_context(state, id, spec);
    default: return {};  // gemini, agy
  }
}

// Whether one of `ids` is a key of the top-level "providers" object of a Pi or Oh My Pi models file.
// Anything missing, unreadable or of another shape means no.
bool native_catalog_lists(AppType kind, const std::filesystem::path& dir, const std::vector<std::string>& ids) {
  auto read = [](const std::filesystem::path& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
  };
  std::optional<json::value> doc;
  if (kind == AppType::Pi) {
    if (auto text = read(dir / "models.json")) {
      if (auto parsed = formats::json::parse(*text)) doc = std::move(*parsed);
    }
  } else {
    auto text = read(dir / "models.yml");
    if (!text) text = read(dir / "models.yaml");
    if (text) {
      if (auto parsed = formats::yaml::parse(*text)) {
        if (auto converted = formats::yaml::to_json(*parsed)) doc = std::move(*converted);
      }
    }
  }
  if (!doc || !doc->is_object()) return false;
  const json::value* providers = doc->as_object().if_contains("providers");
  if (!providers || !providers->is_object()) return false;
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return providers->as_object().contains(id); });
}

// The string at `key` of the object `member` of `value`; none when any of it is missing or of another type.
std::optional<std::string> string_in(const json::value& value, std::string_view member, std::string_view key) {
  const json::object* obj = value.if_object();
  const json::value* inner = obj ? obj->if_contains(member) : nullptr;
  const json::object* inner_obj = inner ? inner->if_object() : nullptr;
  const json::value* found = inner_obj ? inner_obj->if_contains(key) : nullptr;
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// Where a direct tool's files send its requests and with which key, as read from `settings` in the
// shape of the tool's live settings (which a provider row of the kind shares); none when they name
// no endpoint.
struct Endpoint {
  std::optional<std::string> url;
  std::optional<std::string> key;
  std::optional<std::string> second_key;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The endpoint fields `settings` holds, whether or not it names a URL.
std::optional<Endpoint> endpoint_fields(AppType kind, const json::value& settings) {
  Endpoint e;
  switch (kind) {
    case AppType::Claude:
      e = {string_in(settings, "env", "ANTHROPIC_BASE_URL"), string_in(settings, "env", "ANTHROPIC_AUTH_TOKEN"),
           string_in(settings, "env", "ANTHROPIC_API_KEY")};
      break;
    case AppType::Gemini:
      e = {string_in(settings, "env", "GOOGLE_GEMINI_BASE_URL"), string_in(settings, "env", "GEMINI_API_KEY"),
           string_in(settings, "env", "GOOGLE_API_KEY")};
      break;
    case AppType::Codex: {
      auto [url, key] = codex_config::usage_credentials(settings);
      e = {url.empty() ? std::nullopt : std::optional<std::string>(std::move(url)), std::move(key), std::nullopt};
      break;
    }
    case AppType::GrokBuild: {
      const json::object* obj = settings.if_object();
      const json::value* config = obj ? obj->if_contains("config") : nullptr;
      if (!config || !config->is_string()) return std::nullopt;
      auto credentials = grok_config::extract_credentials(config->get_string());
      if (!credentials) return std::nullopt;
      e = {credentials->first, credentials->second, std::nullopt};
      break;
    }
    default: return std::nullopt;
  }
  return e;
}

std::optional<Endpoint> endpoint_in(AppType kind, const json::value& settings) {
  auto e = endpoint_fields(kind, settings);
  if (!e || !e->url) return std::nullopt;
  return e;
}

// Whether `live` (a direct tool's live settings) sends requests to the endpoint of one of `ours`
// or carries one of their keys: then the file is ours, whatever the current pointer says.
bool names_one_of_ours(AppType kind, const json::value& live, const std::vector<const Provider*>& ours) {
  const auto found = endpoint_fields(kind, live);
  if (!found) return false;
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  for (const Provider* provider : ours) {
    const auto mine = endpoint_fields(kind, provider->settings_config);
    if (!mine) continue;
    if (present(found->url) && found->url == mine->url) return true;
    for (const auto* key : {&found->key, &found->second_key}) {
      if (present(*key) && (*key == mine->key || *key == mine->second_key)) return true;
    }
  }
  return false;
}

// Whether Claude Desktop's gateway profile carries the provider's direct-mode endpoint and token.
ToolResult<bool> desktop_profile_points_at(Tool tool, const Provider& provider) {
  auto credentials = claude_desktop_config::direct_gateway_credentials(provider);
  if (!credentials) return false;
  VZ_TRY(auto paths, from_engine(claude_desktop_config::current_platform_paths()));
  std::error_code ec;
  if (!std::filesystem::exists(paths.profile, ec)) return false;
  auto profile = config::read_json_file<json::value>(paths.profile);
  if (!profile) return std::unexpected(ToolConfigError::unreadable(tool, profile.error().to_string()));
  const json::object* obj = profile->if_object();
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* v = obj ? obj->if_contains(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  return text_of("inferenceGatewayBaseUrl") == credentials->base_url &&
         text_of("inferenceGatewayApiKey") == credentials->token;
}

// Whether a direct tool's own files still send its requests where `provider` (its current
// provider, one of ours) does, with its key: a file the user pointed elsewhere by hand means no.
// While the tool is routed through the local proxy its files name the proxy, which serves the
// current provider, so the answer is yes. A file that is missing means no; one that cannot be read
// is `Unreadable`.
ToolResult<bool> files_point_at(const AppState& state, Tool tool, AppType kind, const Provider& provider) {
  if (mode::current::is_proxy(kind)) return true;
  if (kind == AppType::ClaudeDesktop) return desktop_profile_points_at(tool, provider);
  const auto wanted = endpoint_in(kind, provider.settings_config);
  if (!wanted) return true;  // a row without an endpoint of its own (an official sign-in) is not ours to check
  auto live = ProviderService::read_live_settings(state, kind);
  if (!live) {
    if (live.error().key().ends_with(".missing")) return false;
    return std::unexpected(ToolConfigError::unreadable(tool, live.error().to_string()));
  }
  return endpoint_in(kind, *live) == wanted;
}

ToolResult<bool> in_use(const AppState& state, Tool tool, AppType kind, const std::vector<std::string>& ids) {
  auto any_of_ours = [&](const std::vector<std::string>& live) {
    return std::any_of(live.begin(), live.end(), [&](const std::string& id) { return contains(ids, id); });
  };
  auto unreadable = [&](const AppError& e) { return std::unexpected(ToolConfigError::unreadable(tool, e.to_string())); };
  switch (kind) {
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes: {
      auto live = kind == AppType::OpenCode   ? commands::provider::get_opencode_live_provider_ids(state)
                  : kind == AppType::OpenClaw ? commands::openclaw::get_openclaw_live_provider_ids(state)
                                              : commands::hermes::get_hermes_live_provider_ids(state);
      if (!live) return unreadable(live.error());
      return any_of_ours(*live);
    }
    case AppType::WorkBuddy: {
      auto live = ProviderService::read_live_settings(state, kind);
      if (!live) return unreadable(live.error());
      const json::object* obj = live->if_object();
      return obj && std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return obj->contains(id); });
    }
    case AppType::Pi:
    case AppType::Omp: {
      VZ_TRY(std::string dir, opencode::config_dir(kind));
      return native_catalog_lists(kind, dir, ids);
    }
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Copilot: {
      VZ_TRY(auto rows, from_engine(ProviderService::list(state, kind)));
      for (const auto& [id, provider] : rows) {
        if (contains(ids, id) && provider.meta && provider.meta->live_config_managed == true) return true;
      }
      return false;
    }
    default: {
      VZ_TRY(std::string current, from_engine(ProviderService::current(state, kind)));
      if (!contains(ids, current)) return false;
      VZ_TRY(auto rows, from_engine(ProviderService::list(state, kind)));
      const Provider* provider = rows.find(current);
      if (!provider) return false;
      return files_point_at(state, tool, kind, *provider);
    }
  }
}

ToolResult<database::Database*> database_of(const AppState& state) {
  if (!state.db) return std::unexpected(ToolConfigError::library(AppError::database("database is not open")));
  return state.db.get();
}

std::shared_ptr<spdlog::logger> logger() { return log::get("tool_config::vevodaz"); }

// Completes or undoes the kind's unfinished journalled write (the one a killed switch left), so
// that the current-provider pointer read next is the one the tool's files belong to. The switch
// lock is only taken for the settling: the steps after it take it again themselves.
Result<void> settle_journal(const AppState& state, AppType kind) {
  auto settled = mode::controller::lock_settled_blocking(state, kind);
  if (!settled) return std::unexpected(std::move(settled).error());
  return {};
}

}  // namespace

std::string startup_import_marker(AppType kind) { return fmt::format("startupImportDone.{}", as_str(kind)); }

ToolResult<std::vector<Ours>> ours(const AppState& state, AppType kind, std::string_view name) {
  VZ_TRY(auto rows, from_engine(ProviderService::list(state, kind)));
  std::vector<Ours> found;
  for (const auto& [id, provider] : rows) {
    if (provider.name != name) continue;
    std::optional<std::string_view> notes;
    if (provider.notes) notes = *provider.notes;
    found.push_back(Ours{id, Stored::read(notes)});
  }
  return found;
}

ToolResult<std::vector<NotImported>> open(const AppState& state, AppTypeMask bridged) {
  VZ_TRY(database::Database * db, database_of(state));
  // What a killed run left half done: temporary files of the engine's own files, and each direct
  // tool's unfinished journalled write (finished or undone now, so the statuses and the commands
  // that follow see the tool as its files are). A tool that cannot be settled is logged; its next
  // command settles again and reports it.
  mode::operation::sweep_engine_dir_temps(mode::state::engine_dir());
  for (AppType kind : {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini, AppType::GrokBuild}) {
    if (!app_type_in(bridged, kind)) continue;
    if (auto settled = settle_journal(state, kind); !settled) {
      logger()->warn("[{}] 启动时补不完上一次没写完的配置: {}", as_str(kind), settled.error().to_string());
    }
  }
  std::vector<NotImported> not_imported;
  for (Tool tool : kAllTools) {
    const auto kind = engine_kind(tool);
    if (!kind || !imports_at_startup(*kind) || !app_type_in(bridged, *kind)) continue;
    const std::string marker = startup_import_marker(*kind);
    VZ_TRY(auto done, from_engine(db->get_setting(marker)));
    // The first opening with this kind bridged imports whatever rows exist: the official rows
    // seeded long before would otherwise keep the user's own settings out for good.
    bool run = !done.has_value();
    if (!run) {
      VZ_TRY(run, from_engine(ProviderService::should_import_default_config_on_startup(state, *kind)));
    }
    if (run) {
      if (auto imported = ProviderService::import_default_config(state, *kind); !imported) {
        not_imported.push_back(NotImported{std::move(imported).error(), tool});
      }
    }
    if (!done) VZ_TRY_VOID(from_engine(db->set_setting(marker, "1")));
  }
  VZ_TRY(auto seeded, from_engine(db->init_default_official_providers()));
  (void)seeded;
  return not_imported;
}

ToolResult<void> write(const AppState& state, LocalRoute& route, AppType kind, const ProviderSpec& spec) {
  if (needs_model(kind) && !spec.model) return std::unexpected(ToolConfigError::model_required(spec.tool));
  VZ_TRY(std::vector<Ours> existing, ours(state, kind, spec.name));
  if (needs_model(kind) && !existing.empty()) return update_in_place(state, kind, spec, existing);
  return import_through_link(state, route, kind, spec, existing);
}

ToolResult<void> remove(const AppState& state, LocalRoute& route, Tool tool, AppType kind, std::string_view name) {
  VZ_TRY(std::vector<Ours> existing, ours(state, kind, name));
  if (existing.empty()) {
    if (kind == AppType::Dsh) return deepseek::forget_keys_left_of(dsh_key_name(name));
    return {};
  }
  const std::vector<std::string> ids = ids_of(existing);
  if (kind == AppType::ClaudeDesktop && mode::current::is_proxy(AppType::ClaudeDesktop)) {
    VZ_TRY(std::string current, from_engine(ProviderService::current(state, kind)));
    if (contains(ids, current)) VZ_TRY_VOID(route.leave(state));
  }
  if (steps_aside(kind)) VZ_TRY_VOID(step_aside(state, tool, kind, ids));
  for (const Ours& o : existing) {
    if (kind == AppType::Dsh) {
      VZ_TRY_VOID(deepseek::forget_key(o.id));
    } else {
      VZ_TRY_VOID(models::forget(state, kind, o.id, o.stored.before));
    }
    VZ_TRY_VOID(from_engine(ProviderService::delete_provider(state, kind, o.id)));
  }
  return {};
}

ToolResult<std::optional<Written>> written(const AppState& state, Tool tool, AppType kind, std::string_view name) {
  VZ_TRY(std::vector<Ours> existing, ours(state, kind, name));
  if (existing.empty()) return std::optional<Written>();
  VZ_TRY(bool used, in_use(state, tool, kind, ids_of(existing)));
  return std::optional<Written>(Written{existing.front().stored.note, used});
}

ToolResult<void> step_aside(const AppState& state, Tool tool, AppType kind, const std::vector<std::string>& ids) {
  // A killed switch to one of ours leaves its files ours while the pointer still names the
  // provider before it: settled first, the pointer tells the truth.
  VZ_TRY_VOID(from_engine(settle_journal(state, kind)));
  VZ_TRY(std::string current, from_engine(ProviderService::current(state, kind)));
  if (!contains(ids, current)) return {};
  VZ_TRY(auto rows, from_engine(ProviderService::list(state, kind)));
  std::vector<const Provider*> candidates;
  for (const auto& [id, provider] : rows) {
    if (!contains(ids, id)) candidates.push_back(&provider);
  }
  if (candidates.empty()) return std::unexpected(ToolConfigError::nothing_to_switch_to(tool));
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const Provider* p) { return p->id == "default"; });
  if (chosen == candidates.end()) {
    chosen = std::find_if(candidates.begin(), candidates.end(),
                          [](const Provider* p) { return !p->category || *p->category != "official"; });
  }
  if (chosen == candidates.end()) chosen = candidates.begin();
  VZ_TRY(SwitchResult switched, from_engine(ProviderService::switch_provider(state, kind, (*chosen)->id)));
  (void)switched;
  return {};
}

ToolResult<void> keep_the_users_latest(const AppState& state, AppType kind, std::string_view name,
                                       const std::vector<Ours>& ours) {
  if (kind == AppType::ClaudeDesktop) return {};
  const std::string_view tool = as_str(kind);
  if (auto settled = settle_journal(state, kind); !settled) {
    logger()->warn("[{}] 上一次没写完的配置说不清当前是哪个供应商，保留用户的供应商不更新: {}", tool,
                   settled.error().to_string());
    return {};
  }
  // Tombstones an earlier switch left in settings.json ("" for keys it dropped) are ours, not the
  // user's: they go before the file is read.
  if (kind == AppType::Claude) {
    if (auto swept = services::provider::claude_direct::settle_claude_tombstones(); !swept) {
      logger()->warn("[{}] 配置文件里还留着切换时的空值，删不掉，保留用户的供应商不更新: {}", tool,
                     swept.error().to_string());
      return {};
    }
  }
  VZ_TRY(std::string current, from_engine(ProviderService::current(state, kind)));
  if (current.empty() || contains(ids_of(ours), current)) return {};
  VZ_TRY(database::Database * db, database_of(state));
  VZ_TRY(auto loaded, from_engine(db->load_providers(kind, false)));
  const Provider* found = loaded.rows.find(current);
  if (!found) return {};
  if (found->category == "official" && current != "default") return {};
  // A row of ours that cannot be read could be the one the files name: the user's row stays.
  for (const auto& bad : loaded.unreadable) {
    if (bad.name == name) {
      logger()->warn("[{}] 有一个 {} 供应商读不出来，无法判断配置文件是不是它的，保留 {} 不更新", tool, name, current);
      return {};
    }
  }
  if (mode::current::is_proxy(kind)) {
    logger()->warn("[{}] 配置文件指向本地代理，不是用户自己的设置，保留 {} 不更新", tool, current);
    return {};
  }
  VZ_TRY(json::value live, from_engine(ProviderService::read_live_settings(state, kind)));
  std::vector<const Provider*> our_rows;
  for (const Ours& o : ours) {
    if (const Provider* p = loaded.rows.find(o.id)) our_rows.push_back(p);
  }
  if (names_one_of_ours(kind, live, our_rows)) {
    logger()->warn("[{}] 配置文件写的是我们的供应商，不是用户自己的设置，保留 {} 不更新", tool, current);
    return {};
  }
  Provider provider = *found;
  provider.settings_config = std::move(live);
  VZ_TRY(bool updated, from_engine(ProviderService::update(state, kind, std::nullopt, std::move(provider))));
  if (!updated) return std::unexpected(ToolConfigError::did_not("keep the user's latest config"));
  return {};
}

std::string with_context_window(std::string_view text, std::uint64_t window) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  constexpr std::string_view kKey = "context_window";
  for (std::string& line : lines) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    // Only the key itself: "context_windows = …" is another key and stays as it is.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    line = fmt::format("context_window = {}", window);
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  if (lines.empty()) out = "\n";
  return out;
}

ToolResult<void> grok_context(const AppState& state, std::string_view id, const ProviderSpec& spec) {
  if (!spec.model) return {};
  VZ_TRY(auto rows, from_engine(ProviderService::list(state, AppType::GrokBuild)));
  const Provider* found = rows.find(id);
  if (!found) return std::unexpected(ToolConfigError::did_not("keep the imported provider"));
  const json::object* settings = found->settings_config.if_object();
  const json::value* config = settings ? settings->if_contains("config") : nullptr;
  if (!config || !config->is_string()) return {};
  const std::string old_text(config->get_string());
  const std::string new_text = with_context_window(old_text, spec.context_windows.window_of(*spec.model));
  if (new_text == old_text) return {};
  Provider provider = *found;
  provider.settings_config.as_object()["config"] = new_text;
  VZ_TRY(bool updated, from_engine(ProviderService::update(state, AppType::GrokBuild, std::nullopt, std::move(provider))));
  if (!updated) return std::unexpected(ToolConfigError::did_not("set the model's context size"));
  return {};
}

ToolResult<deeplink::DeepLinkImportRequest> import_request(AppType kind, const ProviderSpec& spec, bool enabled) {
  const std::string link = fmt::format("vevodaz://v1/import?resource=provider&app={}&name=-&model=-", as_str(kind));
  VZ_TRY(deeplink::DeepLinkImportRequest request, from_engine(deeplink::parse_deeplink_url(link)));
  request.config.reset();
  if (kind == AppType::Codex) {
    json::object config;
    config["config"] = "model_provider = \"custom\"\n";
    auto text = formats::json::write_compact(config);
    if (!text) return std::unexpected(ToolConfigError::library(AppError::json_serialize(std::move(text).error())));
    request.config = formats::text::base64_encode(*text, formats::text::Base64Alphabet::kStandard, true);
  }
  request.name = spec.name;
  request.endpoint = endpoint_for(kind, spec);
  request.api_key = spec.api_key;
  const bool claude_family = kind == AppType::Claude || kind == AppType::ClaudeDesktop;
  request.model = claude_family && !spec.models.empty() ? std::nullopt : spec.model;
  request.haiku_model = kind == AppType::Claude ? spec.fast_model : std::nullopt;
  request.notes = Stored{spec.note, std::nullopt}.text();
  request.enabled = enabled;
  return request;
}

}  // namespace bridge

namespace {

ToolResult<const AppState*> state_of(const std::shared_ptr<AppState>& state) {
  if (!state || !state->db) return std::unexpected(ToolConfigError::library(AppError::database("database is not open")));
  return state.get();
}

// What a kind the bridge does not connect yet reports: the note of the first stored row named
// `name`, in use when one of them is the current provider. Only the database is read, so a tool
// whose module is missing still answers.
ToolResult<std::optional<Written>> stored_written(const AppState& state, AppType kind, std::string_view name) {
  VZ_TRY(auto rows, from_engine(state.db->load_providers(kind, false)));
  // A row of ours that cannot be decoded makes the answer unknowable; other damaged rows are none
  // of this layer's business.
  for (const auto& bad : rows.unreadable) {
    if (bad.name == name) return std::unexpected(ToolConfigError::library(AppError::database(bad.reason)));
  }
  std::vector<const Provider*> ours;
  for (const auto& [id, provider] : rows.rows) {
    if (provider.name == name) ours.push_back(&provider);
  }
  if (ours.empty()) return std::optional<Written>();
  VZ_TRY(auto current, from_engine(state.db->get_current_provider(kind)));
  std::optional<std::string_view> notes;
  if (ours.front()->notes) notes = *ours.front()->notes;
  Written found{Stored::read(notes).note, false};
  found.in_use = current && std::any_of(ours.begin(), ours.end(), [&](const Provider* p) { return p->id == *current; });
  return std::optional<Written>(std::move(found));
}

class Bridge final : public EngineBridge {
 public:
  Bridge(std::shared_ptr<AppState> state, std::unique_ptr<LocalRoute> route, AppTypeMask bridged)
      : state_(std::move(state)), route_(std::move(route)), bridged_(bridged) {}

  ToolResult<std::vector<NotImported>> open() override {
    VZ_TRY(const AppState* state, state_of(state_));
    return bridge::open(*state, bridged_);
  }

  ToolResult<void> can_change(const ProviderSpec* spec, Tool tool, AppType kind) override {
    if (spec != nullptr && bridge::needs_model(kind) && !spec->model) {
      return std::unexpected(ToolConfigError::model_required(tool));
    }
    if (!app_type_in(bridged_, kind)) return std::unexpected(ToolConfigError::unsupported(tool));
    return {};
  }

  ToolResult<void> write(AppType kind, const ProviderSpec& spec) override {
    VZ_TRY_VOID(can_change(&spec, spec.tool, kind));
    VZ_TRY(const AppState* state, state_of(state_));
    return bridge::write(*state, *route_, kind, spec);
  }

  ToolResult<void> remove(Tool tool, AppType kind, std::string_view name) override {
    VZ_TRY_VOID(can_change(nullptr, tool, kind));
    VZ_TRY(const AppState* state, state_of(state_));
    return bridge::remove(*state, *route_, tool, kind, name);
  }

  ToolResult<std::optional<Written>> written(Tool tool, AppType kind, std::string_view name) override {
    VZ_TRY(const AppState* state, state_of(state_));
    if (!app_type_in(bridged_, kind)) return stored_written(*state, kind, name);
    return bridge::written(*state, tool, kind, name);
  }

  ToolResult<bool> resume_local_route() override {
    VZ_TRY(const AppState* state, state_of(state_));
    return route_->resume(*state);
  }

 private:
  std::shared_ptr<AppState> state_;
  std::unique_ptr<LocalRoute> route_;
  AppTypeMask bridged_;
};

}  // namespace

std::unique_ptr<EngineBridge> engine_bridge(std::shared_ptr<AppState> state, std::unique_ptr<LocalRoute> route,
                                            AppTypeMask bridged) {
  return std::make_unique<Bridge>(std::move(state), std::move(route), bridged);
}

}  // namespace vevodaz::tool_config
