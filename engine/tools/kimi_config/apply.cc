// The pure edits of Kimi Code's configuration value: a provider in or out, the default model, the
// services of a removed sign-in.
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/tools/kimi_config.h"

namespace vevodaz::kimi_config {
namespace {

namespace json = boost::json;

AppError invalid(std::string text) { return AppError::invalid_input(std::move(text)); }

// Gives null both when the key is absent and when its value is not an object, so callers handle a
// malformed table like a missing one. The pointer looks into `o`.
const json::object* object_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

bool text_equals(const json::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

// The provider a model table names.
bool owned_by(const json::value& model, std::string_view key) {
  const json::object* m = model.if_object();
  return m != nullptr && text_equals(m->if_contains("provider"), key);
}

// Whether the write drops `model_key` from the provider `key`: it is a model of that provider,
// and the provider goes or its new models lack it.
bool drops_model(const json::object* models, std::string_view model_key, std::string_view key,
                 const std::optional<json::value>& settings) {
  if (models == nullptr) return false;
  const json::value* model = models->if_contains(model_key);
  if (model == nullptr || !owned_by(*model, key)) return false;
  if (!settings) return true;
  const json::object* s = settings->if_object();
  const json::object* new_models = s ? object_member(*s, "models") : nullptr;
  // Settings without a "models" object count as listing none, so any model the provider owns is
  // dropped. Just the key is compared: a1 with new contents under the same key is not a drop.
  return new_models == nullptr || !new_models->contains(model_key);
}

std::string_view text_or_empty(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

bool is_official_entry(const json::value& provider_table) {
  const json::object* p = provider_table.if_object();
  if (p == nullptr || !text_equals(p->if_contains("type"), "kimi")) return false;
  const json::object* oauth = object_member(*p, "oauth");
  const json::value* key = oauth ? oauth->if_contains("key") : nullptr;
  return key != nullptr && key->is_string() && !trim_unicode_whitespace(key->get_string()).empty();
}

Result<json::object> apply_provider_unchecked(const json::object& config, std::string_view key,
                                              const std::optional<json::value>& settings, bool create_only) {
  // The edits go to this copy while the checks read `config`, so the pointers taken into `config`
  // stay valid throughout.
  json::object out = config;
  if (settings) VZ_TRY_VOID(validate_provider(key, *settings));
  const json::object* providers = object_member(config, "providers");
  const bool exists = providers != nullptr && providers->contains(key);
  // Removing an unknown key succeeds with the copy unchanged; models that still name that key stay
  // too.
  if (!settings && !exists) return out;
  if (create_only && exists) return std::unexpected(invalid(fmt::format("Kimi Code provider key '{}' already exists", key)));

  const json::object* models = object_member(config, "models");
  // With `default_model` a1 owned by a, saving a with just a2 would leave the default naming
  // nothing, so it is refused; so is removing a. A default owned by another provider passes.
  if (models != nullptr && drops_model(models, text_or_empty(config.if_contains("default_model")), key, settings)) {
    return std::unexpected(invalid("Select another default model in Kimi Code before removing this model or provider"));
  }
  if (models != nullptr) {
    if (const json::object* secondary = object_member(config, "secondary_model")) {
      bool drops = false;
      if (const json::value* d = secondary->if_contains("default_model"); d && d->is_string()) {
        drops = drops_model(models, d->get_string(), key, settings);
      }
      if (const json::object* listed = object_member(*secondary, "models")) {
        for (const auto& m : *listed) drops = drops || drops_model(models, m.key(), key, settings);
      }
      if (drops) {
        return std::unexpected(
            invalid("Update the secondary model selection in Kimi Code before removing this model or provider"));
      }
    }
  }
  const json::object* new_models = nullptr;
  if (settings && settings->is_object()) new_models = object_member(settings->get_object(), "models");
  // Checked before any edit, since the insert below would overwrite another provider's model under
  // the same key. An existing entry without a matching `provider` text counts as foreign too.
  if (models != nullptr && new_models != nullptr) {
    for (const auto& m : *new_models) {
      const json::value* existing = models->if_contains(m.key());
      if (existing != nullptr && !owned_by(*existing, key)) {
        return std::unexpected(invalid(fmt::format("Kimi Code model key '{}' belongs to another provider", m.key())));
      }
    }
  }

  // operator[] adds a null when the key is absent, so a missing and a malformed table both become
  // an empty object. Both inserts come before the references below are taken, because adding a key
  // to `out` may move its values.
  if (!out["providers"].is_object()) out["providers"] = json::object();
  if (!out["models"].is_object()) out["models"] = json::object();
  json::object& out_providers = out["providers"].as_object();
  json::object& out_models = out["models"].as_object();
  // The keys are copied first because erasing while iterating would disturb the loop. stable_erase
  // keeps the order of the remaining models, which select_provider_model relies on when it takes
  // the first match.
  std::vector<std::string> owned;
  for (const auto& m : out_models) {
    if (owned_by(m.value(), key)) owned.emplace_back(m.key());
  }
  for (const auto& k : owned) out_models.stable_erase(k);

  if (!settings) {
    out_providers.erase(key);  // the last provider moves into its place
    return out;
  }
  // Counts on validate_provider having run above: as_object throws when the value is not an
  // object.
  const json::object& s = settings->as_object();
  const json::value* table = s.if_contains("provider");
  // An existing key gets its value replaced in place; a new key goes to the end.
  out_providers.insert_or_assign(key, table ? *table : json::value(nullptr));
  if (new_models != nullptr) {
    for (const auto& m : *new_models) {
      // The key given here wins over any `provider` in the settings. Since the owned models were
      // erased above, the new ones land at the end: with a1, b1, b2, pro, saving a with a1 gives
      // b1, b2, pro, a1.
      json::value copy = m.value();
      copy.as_object()["provider"] = key;
      out_models.insert_or_assign(m.key(), std::move(copy));
    }
  }
  // Fills an empty or non-text default with the first model of the settings; a non-empty default
  // is left alone, even when it names no model.
  if (text_or_empty(out.if_contains("default_model")).empty() && new_models != nullptr && !new_models->empty()) {
    out["default_model"] = new_models->begin()->key();
  }
  return out;
}

Result<json::object> apply_provider(const json::object& config, std::string_view key,
                                    const std::optional<json::value>& settings, bool create_only) {
  const json::object* providers = object_member(config, "providers");
  const json::value* existing = providers ? providers->if_contains(key) : nullptr;
  // Judged by the entry the config holds, not by the settings given, so a save cannot turn a
  // sign-in into an ordinary provider.
  const bool official = existing != nullptr && is_official_entry(*existing);
  std::optional<json::value> given = settings;
  // Swapped in before the call, so validation sees the table that will be kept and not the one
  // given.
  if (official && given && given->is_object()) given->as_object()["provider"] = *existing;
  VZ_TRY(json::object updated, apply_provider_unchecked(config, key, given, create_only));
  if (official && !settings) repoint_services(config, updated, key);
  return updated;
}

// Both sign-ins are looked up in `previous`, because `updated` has already lost the removed one.
void repoint_services(const json::object& previous, json::object& updated, std::string_view removed_key) {
  if (removed_key == kManagedKey) return;
  const json::object* providers = object_member(previous, "providers");
  if (providers == nullptr) return;
  const json::object* removed = object_member(*providers, removed_key);
  const json::object* removed_oauth = removed ? object_member(*removed, "oauth") : nullptr;
  const json::value* removed_ref = removed_oauth ? removed_oauth->if_contains("key") : nullptr;
  if (removed_ref == nullptr || !removed_ref->is_string()) return;
  const json::object* managed = object_member(*providers, kManagedKey);
  const json::object* managed_oauth = managed ? object_member(*managed, "oauth") : nullptr;
  if (managed_oauth == nullptr) return;
  json::value* services = updated.if_contains("services");
  if (services == nullptr || !services->is_object()) return;
  for (auto& service : services->as_object()) {
    json::object* s = service.value().if_object();
    if (s == nullptr) continue;
    const json::object* oauth = object_member(*s, "oauth");
    const json::value* ref = oauth ? oauth->if_contains("key") : nullptr;
    // The whole `oauth` table is replaced, so fields beside `key` come along, while the service's
    // other fields stay.
    if (ref != nullptr && *ref == *removed_ref) (*s)["oauth"] = *managed_oauth;
  }
}

Result<void> select_provider_model(json::object& config, std::string_view key) {
  const std::string kNoModels = "The Kimi Code provider has no models";
  const json::object* models = object_member(config, "models");
  if (models == nullptr) return std::unexpected(invalid(kNoModels));
  if (const json::value* current = config.if_contains("default_model"); current && current->is_string()) {
    const json::value* model = models->if_contains(current->get_string());
    if (model != nullptr && owned_by(*model, key)) return {};
  }
  for (const auto& m : *models) {
    if (owned_by(m.value(), key)) {
      std::string chosen(m.key());  // copied: inserting into `config` may move the models
      config["default_model"] = std::move(chosen);
      return {};
    }
  }
  return std::unexpected(invalid(kNoModels));
}

}  // namespace vevodaz::kimi_config
