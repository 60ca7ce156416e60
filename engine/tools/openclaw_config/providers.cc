#include "engine/tools/openclaw_config/providers.h"

#include <fmt/format.h>

#include "engine/formats/json/record.h"

namespace vevodaz::openclaw_config {

namespace json = boost::json;

namespace {

using Section = Result<std::optional<json::value>>;

const json::object* object_at(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* inner = v.as_object().if_contains(key);
  return inner != nullptr ? inner->if_object() : nullptr;
}

// The root as an object to edit; a root of another kind starts empty (the rewrite then refuses it).
json::object root_object(const json::value& config) {
  return config.is_object() ? config.as_object() : json::object();
}

// `parent[key]` as an object: added last when missing, replaced in place when of another kind.
json::object& object_member(json::object& parent, std::string_view key, const json::object& fresh) {
  json::value& v = parent[key];
  if (!v.is_object()) v = fresh;
  return v.as_object();
}

json::object fresh_models() {
  json::object models;
  models["mode"] = "merge";
  models["providers"] = json::object();
  return models;
}

}  // namespace

Result<json::object> get_providers() {
  VZ_TRY(json::value config, read_openclaw_config());
  const json::object* models = object_at(config, "models");
  if (models == nullptr) return json::object();
  const json::value* providers = models->if_contains("providers");
  if (providers == nullptr || !providers->is_object()) return json::object();
  return providers->as_object();
}

Result<OpenClawWriteOutcome> set_provider(std::string_view id, const json::value& value, const Clock& clock) {
  return rewrite_root_section(
      "models",
      [&](const json::value& config) -> Section {
        json::object root = root_object(config);
        if (!root.contains("models")) root["models"] = fresh_models();
        json::object& models = object_member(root, "models", json::object());
        json::object& providers = object_member(models, "providers", json::object());
        providers[id] = value;
        return json::value(std::move(models));
      },
      clock);
}

Result<OpenClawWriteOutcome> set_typed_provider(std::string_view id, const OpenClawProviderConfig& config,
                                                const Clock& clock) {
  return set_provider(id, formats::json::to_value(config), clock);
}

Result<OpenClawWriteOutcome> remove_provider(std::string_view id, const Clock& clock) {
  return rewrite_root_section(
      "models",
      [&](const json::value& config) -> Section {
        const json::object* models = object_at(config, "models");
        if (models == nullptr) return std::nullopt;
        json::object edited = *models;
        json::value* providers = edited.if_contains("providers");
        if (providers == nullptr || !providers->is_object() || !providers->as_object().contains(id)) {
          return std::nullopt;
        }
        providers->as_object().erase(id);
        return json::value(std::move(edited));
      },
      clock);
}

Result<std::optional<OpenClawAgentsDefaults>> get_agents_defaults() {
  VZ_TRY(json::value config, read_openclaw_config());
  const json::object* agents = object_at(config, "agents");
  const json::value* defaults = agents != nullptr ? agents->if_contains("defaults") : nullptr;
  if (defaults == nullptr) return std::optional<OpenClawAgentsDefaults>();
  auto record = formats::json::read_value<OpenClawAgentsDefaults>(*defaults);
  if (!record) {
    return std::unexpected(
        AppError::config(fmt::format("Failed to parse agents.defaults: {}", record.error().to_string())));
  }
  return std::optional<OpenClawAgentsDefaults>(std::move(*record));
}

Result<OpenClawWriteOutcome> set_agents_defaults(const OpenClawAgentsDefaults& defaults, const Clock& clock) {
  json::value written = formats::json::to_value(defaults);
  written.as_object().erase("timeout");
  return rewrite_root_section(
      "agents",
      [&](const json::value& config) -> Section {
        json::object root = root_object(config);
        json::object& agents = object_member(root, "agents", json::object());
        agents["defaults"] = written;
        return json::value(std::move(agents));
      },
      clock);
}

}  // namespace vevodaz::openclaw_config
