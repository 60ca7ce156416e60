/*
 * Spreads a provider's whole model list into the shape each tool reads: Claude Code settings,
 * Claude Desktop routes or a Codex catalog. The entry point every_model loads the stored provider,
 * lets the builder for the app replace its part of the record, and saves the result, so an error
 * on the way leaves the stored provider as it was. The builders work on values passed to them and
 * share no state. An empty model list, or an app without a builder, succeeds without saving.
 */
#include "tool-config/lineup.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "engine/tools/claude_desktop_config.h"
#include "tool-config/models.h"

namespace vevodaz::tool_config::lineup {
namespace {

namespace json = boost::json;

// Models past this count get no route and don't influence the choice between direct and proxy.
constexpr std::size_t kDesktopModels = 200;
constexpr std::uint32_t kRouteNumbers = 100000000;

constexpr std::string_view kListEveryModel = "list every model in the tool";
constexpr std::string_view kReadMeta = "read the provider's meta";

struct Role {
  std::string_view word;
  std::string_view key;
};
constexpr std::array<Role, 4> kRoles = {{
    {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
    {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
    {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
    {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL"},
}};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the model is lowercased, so the word must already be lower case.
bool names_role(std::string_view model, std::string_view word) {
  return ascii_lower(model).find(word) != std::string::npos;
}

// The model a Claude role gets; none for fable when no model names it.
std::optional<std::string> role_model(const Role& role, const ProviderSpec& spec) {
  // The order sets the priority: fast model for haiku, then the chosen model if it names the role,
  // then the first listed match. With main-model chosen and fast-model as the fast one, haiku gets
  // fast-model, opus and sonnet get main-model, and fable gets none.
  if (role.word == "haiku" && spec.fast_model) return *spec.fast_model;
  if (spec.model && names_role(*spec.model, role.word)) return *spec.model;
  for (const auto& m : spec.models) {
    if (names_role(m, role.word)) return m;
  }
  if (role.word == "fable") return std::nullopt;
  // Without a chosen model the list must not be empty; every_model returns early on an empty one.
  return spec.model ? *spec.model : spec.models.front();
}

std::string route_name(std::uint32_t n) { return fmt::format("claude-sonnet-5-r{}", n); }

}  // namespace

bool desktop_takes(std::string_view model) { return claude_desktop_config::is_claude_safe_model_id(model); }

ToolConfigError not_json(std::string_view json_error) { return ToolConfigError::failed(std::string(json_error)); }

std::string one_m_form(const ContextWindows& windows, const std::string& model) {
  return windows.one_m(model) ? model + "[1M]" : model;
}

// 32-bit FNV-1a, relying on unsigned wraparound, so a model hashes to the same number on every
// run. For "a" the hash is 3826002220, which gives 26002220.
std::uint32_t route_number(std::string_view model) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : model) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash % kRouteNumbers;
}

json::value claude_code_settings(json::value settings, const ProviderSpec& spec) {
  if (!settings.is_object()) settings = json::object();
  json::object& s = settings.as_object();
  const ContextWindows& w = spec.context_windows;

  json::array options;
  for (const auto& m : spec.models) {
    json::object option;
    option["model"] = one_m_form(w, m);
    option["label"] = m;
    options.push_back(std::move(option));
  }
  json::object picker;
  picker["replaceBuiltInOptions"] = true;
  picker["options"] = std::move(options);
  s["modelPicker"] = std::move(picker);

  // Without a chosen model, a model setting already there stays.
  if (spec.model) s["model"] = one_m_form(w, *spec.model);

  // Indexing inserts a null when env is missing, so the check below covers both a missing and a
  // malformed env.
  json::value& env_value = s["env"];
  if (!env_value.is_object()) env_value = json::object();
  json::object& env = env_value.as_object();
  // Claude Code prefers this variable to the model setting, so a leftover value would hide the
  // model chosen above.
  env.stable_erase("ANTHROPIC_MODEL");
  for (const Role& role : kRoles) {
    auto chosen = role_model(role, spec);
    if (!chosen) {
      // Clears a value left from an earlier model list.
      env.stable_erase(role.key);
      continue;
    }
    env[role.key] = one_m_form(w, *chosen);
  }
  return settings;
}

ToolResult<ProviderMeta> desktop_meta(const std::optional<ProviderMeta>& meta, const ProviderSpec& spec) {
  const std::span<const std::string> taken(spec.models.data(), std::min(spec.models.size(), kDesktopModels));

  // Names Claude Desktop takes are their own route names; the numbered names step around them.
  std::set<std::string, std::less<>> used;
  // A single name that Claude Desktop doesn't take switches the whole provider to proxy.
  bool direct = true;
  for (const auto& m : taken) {
    if (desktop_takes(m)) {
      used.insert(m);
    } else {
      direct = false;
    }
  }
  json::object routes;
  for (const auto& m : taken) {
    std::string name = m;
    if (!desktop_takes(m)) {
      // Collisions move to the next number, wrapping from 99999999 to 0. An untaken name listed
      // twice therefore gets two routes, while a repeated accepted name overwrites its own. The
      // loop ends because the cap on models is far below the range of numbers.
      std::uint32_t n = route_number(m);
      while (used.contains(route_name(n))) n = (n + 1) % kRouteNumbers;
      name = route_name(n);
      used.insert(name);
    }
    json::object route;
    route["model"] = m;
    route["labelOverride"] = m;
    if (spec.context_windows.one_m(m)) route["supports1m"] = true;
    routes[name] = std::move(route);
  }

  json::value options = meta ? meta->to_json_value() : ProviderMeta{}.to_json_value();
  if (!options.is_object()) return std::unexpected(ToolConfigError::did_not(std::string(kReadMeta)));
  options.as_object()["claudeDesktopMode"] = direct ? "direct" : "proxy";
  options.as_object()["claudeDesktopModelRoutes"] = std::move(routes);
  auto converted = ProviderMeta::from_json_value(options);
  if (!converted) return std::unexpected(not_json(converted.error().to_string()));
  return std::move(*converted);
}

json::value codex_catalog(const ProviderSpec& spec) {
  json::array models;
  for (const auto& m : spec.models) {
    json::object entry;
    entry["model"] = m;
    entry["displayName"] = m;
    entry["contextWindow"] = models::window_json(spec.context_windows, m);
    models.push_back(std::move(entry));
  }
  json::object catalog;
  catalog["models"] = std::move(models);
  return catalog;
}

ToolResult<void> every_model(const AppState& state, AppType app, std::string_view provider_id,
                             const ProviderSpec& spec) {
  if (spec.models.empty()) return {};
  VZ_TRY(Provider provider, models::imported_provider(state, app, provider_id));
  switch (app) {
    case AppType::Claude:
      provider.settings_config = claude_code_settings(std::move(provider.settings_config), spec);
      break;
    case AppType::ClaudeDesktop: {
      VZ_TRY(ProviderMeta meta, desktop_meta(provider.meta, spec));
      provider.meta = std::move(meta);
      break;
    }
    case AppType::Codex:
      if (!provider.settings_config.is_object()) provider.settings_config = json::object();
      provider.settings_config.as_object()["modelCatalog"] = codex_catalog(spec);
      break;
    // Returns before the save, so the provider isn't rewritten.
    default: return {};
  }
  return models::save_provider(state, app, provider_id, std::move(provider), kListEveryModel);
}

}  // namespace vevodaz::tool_config::lineup
