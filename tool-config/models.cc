#include "tool-config/models.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "engine/commands/openclaw.h"
#include "engine/commands/provider.h"
#include "engine/services/provider/provider_service.h"
#include "engine/tools/modules.h"
#include "tool-config/opencode.h"
#include "tool-config/stored.h"

namespace vevodaz::tool_config::models {
namespace {

namespace json = boost::json;
using services::provider::ProviderService;

constexpr std::int64_t kOutputTokens = 32000;

constexpr std::string_view kKeepImported = "keep the imported provider";
constexpr std::string_view kListEveryModel = "list every model on the provider";

json::value window(const ProviderSpec& spec, const std::string& model) { return window_json(spec.context_windows, model); }

bool main_model_first(AppType app) {
  switch (app) {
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

// The names whose entries are written, each once, in first-occurrence order.
std::vector<std::string> shape_list(AppType app, const ProviderSpec& spec) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& m) {
    if (seen.insert(m).second) names.push_back(m);
  };
  if (main_model_first(app) && spec.model) add(*spec.model);
  for (const auto& m : spec.models) add(m);
  return names;
}

json::object workbuddy_entry(const std::string& m, json::value n) {
  json::object reasoning;
  reasoning["canDisableThinking"] = true;
  reasoning["defaultEffort"] = "high";
  reasoning["summary"] = "auto";
  reasoning["supportedEfforts"] = json::array{"low", "medium", "high", "xhigh", "max"};
  json::object e;
  e["id"] = m;
  e["maxInputTokens"] = std::move(n);
  e["maxOutputTokens"] = kOutputTokens;
  e["supportsToolCall"] = true;
  e["supportsImages"] = true;
  e["supportsReasoning"] = true;
  e["onlyReasoning"] = false;
  e["reasoning"] = std::move(reasoning);
  return e;
}

// Begins with the provider id and "/".
bool is_ours(std::string_view text, std::string_view provider_id) {
  return text.size() > provider_id.size() && text.starts_with(provider_id) && text[provider_id.size()] == '/';
}

std::string qualified(std::string_view provider_id, std::string_view model) {
  return std::string(provider_id) + "/" + std::string(model);
}

// The string under `key` of an object value; none for anything else.
std::optional<std::string> string_at(const json::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::value* v = value->as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

json::value string_or_null(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

// Why `value` cannot stand for OpenClaw's `agents.defaults`; none when it can.
std::optional<std::string> openclaw_shape_error(const json::value& value) {
  if (!value.is_object()) return "invalid type: agents.defaults must be an object";
  const json::object& o = value.as_object();
  if (const json::value* model = o.if_contains("model"); model != nullptr && !model->is_null()) {
    if (!model->is_object()) return "invalid type: agents.defaults.model must be an object";
    const json::object& m = model->as_object();
    if (const json::value* p = m.if_contains("primary"); p != nullptr && !p->is_string()) {
      return "invalid type: agents.defaults.model.primary must be a string";
    }
    if (const json::value* f = m.if_contains("fallbacks"); f != nullptr && !f->is_null()) {
      if (!f->is_array()) return "invalid type: agents.defaults.model.fallbacks must be an array";
      for (const auto& item : f->as_array()) {
        if (!item.is_string()) return "invalid type: agents.defaults.model.fallbacks must hold strings";
      }
    }
  }
  if (const json::value* models = o.if_contains("models"); models != nullptr && !models->is_null()) {
    if (!models->is_object()) return "invalid type: agents.defaults.models must be an object";
    for (const auto& entry : models->as_object()) {
      if (!entry.value().is_object()) {
        return "invalid type: agents.defaults.models." + std::string(entry.key()) + " must be an object";
      }
    }
  }
  return std::nullopt;
}

// The tool's default as it stands before ours takes over.
ToolResult<json::value> before_value(const AppState& state, AppType app) {
  switch (app) {
    case AppType::Hermes: {
      VZ_TRY(auto section, from_engine(tools::of(state).hermes->get_model_config()));
      json::object before;
      const json::value as_value = section ? json::value(*section) : json::value(nullptr);
      before["default"] = string_or_null(string_at(&as_value, "default"));
      before["provider"] = string_or_null(string_at(&as_value, "provider"));
      return before;
    }
    case AppType::OpenCode: {
      VZ_TRY(auto current, from_engine(commands::provider::get_opencode_default_model(state)));
      json::object before;
      before["model"] = string_or_null(current);
      return before;
    }
    case AppType::OpenClaw: {
      VZ_TRY(auto defaults, openclaw_defaults(state));
      json::object before;
      const json::value* model =
          defaults && defaults->is_object() ? defaults->as_object().if_contains("model") : nullptr;
      before["model"] = model != nullptr ? *model : json::value(nullptr);
      return before;
    }
    default: return json::value(nullptr);
  }
}

ToolResult<void> start_with_ours(const AppState& state, AppType app, std::string_view provider_id,
                                 const ProviderSpec& spec) {
  const std::string& main = *spec.model;
  switch (app) {
    case AppType::OpenCode:
      return from_engine(commands::provider::set_opencode_default_model(state, qualified(provider_id, main)));
    case AppType::Hermes: {
      const auto& hermes = tools::of(state).hermes;
      VZ_TRY(auto section, from_engine(hermes->get_model_config()));
      json::object model = section ? std::move(*section) : json::object();
      model["default"] = main;
      model["provider"] = provider_id;
      return from_engine(hermes->set_model_config(model));
    }
    case AppType::OpenClaw: {
      VZ_TRY(auto current, openclaw_defaults(state));
      json::value defaults = current ? std::move(*current) : json::value(json::object());
      if (!defaults.is_object()) return std::unexpected(not_json(*openclaw_shape_error(defaults)));
      json::object& o = defaults.as_object();
      json::object primary;
      primary["primary"] = qualified(provider_id, main);
      o["model"] = std::move(primary);
      if (json::value* models = o.if_contains("models"); models != nullptr && models->is_object()) {
        json::object& catalog = models->as_object();
        std::vector<std::string> ours;
        for (const auto& entry : catalog) {
          if (is_ours(entry.key(), provider_id)) ours.emplace_back(entry.key());
        }
        for (const auto& key : ours) catalog.stable_erase(key);
        for (const auto& m : spec.models) catalog.emplace(qualified(provider_id, m), json::object());
      }
      return set_openclaw_defaults(state, defaults);
    }
    default: return {};
  }
}

// The stored provider with its line-up set: steps shared by both entry points.
ToolResult<Provider> with_line_up(const AppState& state, AppType app, std::string_view provider_id,
                                  const ProviderSpec& spec) {
  VZ_TRY(Provider provider, imported_provider(state, app, provider_id));
  // Our tools' settings are objects; anything else has nothing to keep beside the line-up.
  if (!provider.settings_config.is_object()) provider.settings_config = json::object();
  provider.settings_config.as_object()["models"] = models_in_the_shape_of(app, provider_id, spec);
  return provider;
}

}  // namespace

json::value window_json(const ContextWindows& windows, const std::string& model) {
  const std::uint64_t n = windows.window_of(model);
  if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
  return n;
}

json::value models_in_the_shape_of(AppType app, std::string_view provider_id, const ProviderSpec& spec) {
  const auto names = shape_list(app, spec);
  switch (app) {
    case AppType::OpenCode:
    case AppType::Mcode:
    case AppType::Dsh: {
      json::object out;
      for (const auto& m : names) {
        json::object limit;
        limit["context"] = window(spec, m);
        if (app == AppType::OpenCode) limit["output"] = kOutputTokens;
        json::object e;
        e["name"] = m;
        e["limit"] = std::move(limit);
        out[m] = std::move(e);
      }
      return out;
    }
    case AppType::Kimi: {
      json::object out;
      for (const auto& m : names) {
        json::object e;
        e["model"] = m;
        e["max_context_size"] = window(spec, m);
        e["capabilities"] = json::array{"tool_use"};
        out[qualified(provider_id, m)] = std::move(e);
      }
      return out;
    }
    default: break;
  }
  json::array out;
  for (const auto& m : names) {
    json::object e;
    switch (app) {
      case AppType::Hermes:
        e["id"] = m;
        e["name"] = m;
        e["context_length"] = window(spec, m);
        break;
      case AppType::Copilot:
        e["id"] = m;
        e["maxContextWindowTokens"] = window(spec, m);
        break;
      case AppType::WorkBuddy: e = workbuddy_entry(m, window(spec, m)); break;
      default:
        e["id"] = m;
        e["name"] = m;
        e["contextWindow"] = window(spec, m);
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

ToolResult<Provider> imported_provider(const AppState& state, AppType app, std::string_view provider_id) {
  VZ_TRY(auto rows, from_engine(ProviderService::list(state, app)));
  const Provider* provider = rows.find(provider_id);
  if (provider == nullptr) return std::unexpected(ToolConfigError::did_not(std::string(kKeepImported)));
  return *provider;
}

ToolResult<void> save_provider(const AppState& state, AppType app, std::string_view provider_id, Provider provider,
                               std::string_view phrase) {
  VZ_TRY(bool saved, from_engine(ProviderService::update(state, app, std::string(provider_id), std::move(provider))));
  if (!saved) return std::unexpected(ToolConfigError::did_not(std::string(phrase)));
  return {};
}

ToolResult<void> every_model(const AppState& state, AppType app, std::string_view provider_id,
                             const ProviderSpec& spec) {
  VZ_TRY(Provider provider, with_line_up(state, app, provider_id, spec));
  return save_provider(state, app, provider_id, std::move(provider), kListEveryModel);
}

ToolResult<void> every_model_and_start_with_ours(const AppState& state, AppType app, std::string_view provider_id,
                                                 const ProviderSpec& spec) {
  VZ_TRY(Provider provider, with_line_up(state, app, provider_id, spec));
  VZ_TRY(json::value before, before_value(state, app));
  Stored stored{spec.note, before.is_null() ? std::nullopt : std::optional<json::value>(std::move(before))};
  provider.notes = stored.text();
  VZ_TRY_VOID(save_provider(state, app, provider_id, std::move(provider), kListEveryModel));
  if (!spec.model) return {};
  return start_with_ours(state, app, provider_id, spec);
}

ToolResult<void> forget(const AppState& state, AppType app, std::string_view provider_id,
                        const std::optional<json::value>& before) {
  const json::value* recorded = before ? &*before : nullptr;
  switch (app) {
    case AppType::OpenCode: {
      VZ_TRY(auto current, from_engine(commands::provider::get_opencode_default_model(state)));
      if (!current || !is_ours(*current, provider_id)) return {};
      if (auto earlier = string_at(recorded, "model")) {
        return from_engine(commands::provider::set_opencode_default_model(state, std::move(*earlier)));
      }
      return opencode::clear_default_model(state, *current);
    }
    case AppType::Hermes: {
      const auto& hermes = tools::of(state).hermes;
      VZ_TRY(auto section, from_engine(hermes->get_model_config()));
      if (!section) return {};
      const json::value* owner = section->if_contains("provider");
      if (owner == nullptr || !owner->is_string() || owner->as_string() != provider_id) return {};
      for (const char* key : {"default", "provider"}) {
        if (auto earlier = string_at(recorded, key)) {
          (*section)[key] = *earlier;
        } else {
          section->stable_erase(key);
        }
      }
      return from_engine(hermes->set_model_config(*section));
    }
    case AppType::OpenClaw: {
      VZ_TRY(auto current, openclaw_defaults(state));
      if (!current) return {};
      json::value defaults = std::move(*current);
      if (defaults.is_object()) {
        json::object& o = defaults.as_object();
        const json::value* model = o.if_contains("model");
        auto primary = string_at(model, "primary");
        if (primary && is_ours(*primary, provider_id)) {
          const json::value* earlier =
              recorded != nullptr && recorded->is_object() ? recorded->as_object().if_contains("model") : nullptr;
          if (earlier != nullptr && !earlier->is_null()) {
            o["model"] = *earlier;
          } else {
            o.stable_erase("model");
          }
        }
        if (json::value* models = o.if_contains("models"); models != nullptr && models->is_object()) {
          json::object& catalog = models->as_object();
          std::vector<std::string> ours;
          for (const auto& entry : catalog) {
            if (is_ours(entry.key(), provider_id)) ours.emplace_back(entry.key());
          }
          for (const auto& key : ours) catalog.stable_erase(key);
        }
      }
      return set_openclaw_defaults(state, defaults);
    }
    default: return {};
  }
}

ToolResult<std::optional<json::value>> openclaw_defaults(const AppState& state) {
  return from_engine(commands::openclaw::get_openclaw_agents_defaults(state));
}

ToolResult<void> set_openclaw_defaults(const AppState& state, const json::value& value) {
  if (auto error = openclaw_shape_error(value)) return std::unexpected(not_json(*error));
  return from_engine(commands::openclaw::set_openclaw_agents_defaults(state, value));
}

ToolConfigError not_json(std::string_view json_error) { return ToolConfigError::failed(std::string(json_error)); }

}  // namespace vevodaz::tool_config::models
