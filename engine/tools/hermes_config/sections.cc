/*
 * Reads and edits the provider, model, title-model and MCP server settings in Hermes'
 * "config.yaml", handing JSON to callers and YAML to the file. Nothing is cached between calls: an
 * edit reads the document, changes a copy of one top-level section and passes it to the section
 * writer. Functions that hold `hermes_write_lock()` must use the `_locked` writer, because the
 * lock is not reentrant. The "providers" dict is only read here; edits go to "custom_providers".
 * Switching to a provider or removing one can also change the title model under "auxiliary", and a
 * failed write there is logged without failing the call.
 */
#include "engine/tools/hermes_config/sections.h"

#include <array>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/mcp/hermes.h"
#include "engine/tools/hermes_config/file.h"

namespace vevodaz::hermes_config {

namespace json = boost::json;
namespace yaml = formats::yaml;

namespace {

constexpr std::string_view kLog = "hermes_config";

// Left the camel-case spelling, right the one kept in the file. `sanitize_hermes_provider_keys`
// walks this table, so another rename needs only a new pair and the new array size.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeyForms = {{
    {"baseUrl", "base_url"},
    {"apiKey", "api_key"},
    {"apiMode", "api_mode"},
    {"maxTokens", "max_tokens"},
    {"contextLength", "context_length"},
}};

// For messages only: a value the writer rejects becomes a placeholder, so that logging cannot
// fail.
std::string debug_text(const json::value& v) { return formats::json::write_compact(v).value_or("<unprintable>"); }

// The text under `key` of a YAML mapping (tags looked through), or null.
const std::string* text_at(const yaml::Value& mapping, std::string_view key) {
  // The pointer reaches into `mapping` and is good only while that value lives unchanged. A value
  // that is not text, such as a number, counts as absent.
  const yaml::Value* v = mapping.get(key);
  return v ? v->untagged().as_string() : nullptr;
}

// A copy of the section `key` of the document when it is of the wanted kind (tags looked through).
yaml::Value mapping_or_empty(const yaml::Value* v) {
  // A missing section and one of another kind look the same to the caller: both give an empty
  // mapping that can be edited at once. The document stays untouched, since only the copy is
  // written back.
  if (v && v->untagged().is_mapping()) return v->untagged();
  return yaml::Value::mapping();
}

// The counterpart of `mapping_or_empty` for lists; it returns the bare entries, which the caller
// wraps in a YAML value again for writing.
yaml::Sequence sequence_or_empty(const yaml::Value* v) {
  if (v && v->untagged().is_sequence()) return *v->untagged().as_sequence();
  return {};
}

// Blank text counts as none, so a title model of spaces is treated by `next_auxiliary` like a
// missing one.
std::optional<std::string> trimmed_text(const std::string* text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The model id the settings list first, trimmed; none when the first entry has no usable "id".
std::optional<std::string> first_listed_model(const json::value& settings) {
  // Expects the list form of "models" that callers pass. The mapping form kept in the file yields
  // none, and a later entry with a good id is not tried.
  const auto* o = settings.if_object();
  const json::value* models = o ? o->if_contains("models") : nullptr;
  if (!models || !models->is_array() || models->as_array().empty()) return std::nullopt;
  const auto* first = models->as_array().front().if_object();
  const json::value* id = first ? first->if_contains("id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(std::string_view(id->as_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Wording for the type errors of `model_config_from_json`. Scalars are shown with their value,
// while arrays and objects are named by kind only, which keeps the message short.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.as_bool());
    case json::kind::int64: return fmt::format("integer `{}`", v.as_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.as_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", debug_text(v));
    case json::kind::string: return fmt::format("string {}", debug_text(v));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

AppError model_parse_error(std::string_view why) {
  return AppError::config(fmt::format("Failed to parse Hermes model config: {}", why));
}

// The new "auxiliary" section after moving its title model from `previous` to `desired`, or none
// when the section stays as it is.
Result<std::optional<yaml::Value>> next_auxiliary(std::optional<std::string_view> desired,
                                                  std::optional<std::string_view> previous) {
  // Only computes the section and leaves the write to the caller. That lets it serve both
  // `apply_switch_defaults`, which holds the write lock, and `sync_title_generation_model`, which
  // does not; the read takes no lock.
  VZ_TRY(yaml::Value doc, read_hermes_config());
  yaml::Value aux = mapping_or_empty(doc.get("auxiliary"));
  yaml::Value title = mapping_or_empty(aux.get("title_generation"));
  // A title model with a provider of its own (anything but blank or "auto") or its own "base_url"
  // does not follow the active provider, so it is left alone.
  if (auto provider = trimmed_text(text_at(title, "provider")); provider && *provider != "auto") return std::nullopt;
  if (trimmed_text(text_at(title, "base_url"))) return std::nullopt;
  const std::optional<std::string> current = trimmed_text(text_at(title, "model"));
  if (current) {
    if (desired && *desired == *current) return std::nullopt;
    // The current model may be replaced only if it came from a provider: the caller names it as
    // `previous`, or some catalog entry declares it. Any other value is taken as the user's own
    // choice and stays. The catalog is read only when the comparison with `previous` does not
    // settle it.
    bool ours = previous && *previous == *current;
    if (!ours) {
      VZ_TRY(json::object catalog, get_providers());
      for (const auto& entry : catalog) {
        if (auto declared = declared_title_generation_model(entry.value()); declared && *declared == *current) {
          ours = true;
          break;
        }
      }
    }
    if (!ours) return std::nullopt;
    // Only "model" changes; other keys of the title mapping, such as "provider: auto", stay as
    // they are.
    if (desired) {
      title.as_mapping()->set("model", yaml::Value(*desired));
    } else {
      title.as_mapping()->swap_remove("model");
    }
  } else {
    // No model is set and none is wanted, so there is nothing to write.
    if (!desired) return std::nullopt;
    title.as_mapping()->set("model", yaml::Value(*desired));
  }
  // An emptied title mapping is dropped instead of being written as "{}". Example:
  // {title_generation: {model: t1}} with `previous` "t1" and no desired model ends as an empty
  // "auxiliary" mapping.
  if (title.as_mapping()->empty()) {
    aux.as_mapping()->swap_remove("title_generation");
  } else {
    aux.as_mapping()->set("title_generation", std::move(title));
  }
  return std::optional<yaml::Value>(std::move(aux));
}

// For callers already holding the write lock; `set_model_config` does the same work but takes the
// lock and would block under it.
Result<std::optional<std::string>> set_model_config_locked(const HermesModelConfig& record) {
  VZ_TRY(yaml::Value section, json_to_yaml(json::value(model_config_to_json(record))));
  return write_yaml_section_to_config_locked("model", section);
}

}  // namespace

// Empty fields are left out, not written as null. Members of `other` come last and would overwrite
// a field of the same key; records built by `model_config_from_json` hold no such clash.
json::object model_config_to_json(const HermesModelConfig& record) {
  json::object o;
  if (record.default_model) o["default"] = *record.default_model;
  if (record.provider) o["provider"] = *record.provider;
  if (record.base_url) o["base_url"] = *record.base_url;
  if (record.context_length) o["context_length"] = *record.context_length;
  if (record.max_tokens) o["max_tokens"] = *record.max_tokens;
  for (const auto& member : record.other) o[member.key()] = member.value();
  return o;
}

Result<HermesModelConfig> model_config_from_json(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return std::unexpected(model_parse_error(fmt::format("invalid type: {}, expected a mapping", describe(value))));
  HermesModelConfig record;
  for (const auto& member : *o) {
    const std::string_view key = member.key();
    const json::value& v = member.value();
    // At most one of `text` and `count` is non-null, and it points at the record field to fill. If
    // both are null, the key is not one the record has a field for.
    std::optional<std::string>* text = key == "default"    ? &record.default_model
                                       : key == "provider" ? &record.provider
                                       : key == "base_url" ? &record.base_url
                                                           : nullptr;
    std::optional<std::uint64_t>* count = key == "context_length" ? &record.context_length
                                          : key == "max_tokens"   ? &record.max_tokens
                                                                  : nullptr;
    if (text) {
      // A known key with a null value leaves its field empty and does not go to `other`, so the
      // key is gone once the record is written back.
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return std::unexpected(
            model_parse_error(fmt::format("invalid type: {}, expected a string for `{}`", describe(v), key)));
      }
      *text = std::string(v.as_string());
    } else if (count) {
      if (v.is_null()) continue;
      // A JSON integer may be stored as signed or unsigned, so 4096 can arrive either way and both
      // are taken. -1, 4096.0 and the text "4096" are errors.
      if (v.is_uint64()) {
        *count = v.as_uint64();
      } else if (v.is_int64() && v.as_int64() >= 0) {
        *count = static_cast<std::uint64_t>(v.as_int64());
      } else {
        return std::unexpected(model_parse_error(
            fmt::format("invalid type: {}, expected a non-negative integer for `{}`", describe(v), key)));
      }
    } else {
      // Carried along untouched, so a read followed by a write keeps settings that the record has
      // no field for.
      record.other[key] = v;
    }
  }
  return record;
}

void sanitize_hermes_provider_keys(json::value& value) {
  auto* o = value.if_object();
  if (!o) return;
  for (const auto& [camel, snake] : kKeyForms) {
    auto it = o->find(camel);
    if (it == o->end()) continue;
    // The value is taken out first, because erasing invalidates the iterator. The snake-case key
    // wins when both exist: {"maxTokens": 1, "max_tokens": 2} ends as {"max_tokens": 2}.
    json::value moved = std::move(it->value());
    o->erase(it);
    if (!o->contains(snake)) (*o)[snake] = std::move(moved);
  }
  // `get_providers` adds "_qv_source" and "provider_key" for its callers. Dropping them here keeps
  // them out of the file when an entry read that way is handed back to `set_provider`.
  for (std::string_view dropped : {"api", "_qv_source", "provider_key"}) o->erase(dropped);
}

// The file maps model ids to settings, while callers get a list: {m1: {context_length: 8}, m2:
// null} becomes [{context_length: 8, id: m1}, {id: m2}]. `set_provider` does the reverse. A
// "models" value that is not an object passes unchanged.
void denormalize_provider_models_for_read(json::value& value) {
  auto* o = value.if_object();
  json::value* models = o ? o->if_contains("models") : nullptr;
  if (!models || !models->is_object()) return;
  json::array list;
  for (const auto& model : models->as_object()) {
    json::value entry;
    if (model.value().is_null()) {
      entry = json::object();
    } else if (model.value().is_object()) {
      entry = model.value();
    } else {
      log::get(kLog)->warn("Unexpected Hermes model entry for '{}': {}, skipping", std::string_view(model.key()),
                           debug_text(model.value()));
      continue;
    }
    // Set after the copy, so the mapping key wins over an "id" found inside the settings.
    entry.as_object()["id"] = model.key();
    list.push_back(std::move(entry));
  }
  *models = std::move(list);
}

// Builds one catalog keyed by provider name from the editable "custom_providers" list and the
// "providers" dict. An entry that cannot be converted is skipped with a warning, so one bad
// provider does not hide the rest; only a failed read of the file is an error.
Result<json::object> get_providers() {
  VZ_TRY(yaml::Value doc, read_hermes_config());
  json::object catalog;
  if (const yaml::Value* list = doc.get("custom_providers"); list && list->untagged().is_sequence()) {
    for (const yaml::Value& entry : *list->untagged().as_sequence()) {
      const std::string* name = text_at(entry, "name");
      if (!name) continue;
      auto converted = yaml_to_json(entry);
      if (!converted) {
        log::get(kLog)->warn("Failed to convert Hermes provider '{}' to JSON: {}", *name,
                             converted.error().to_string());
        continue;
      }
      json::value item = std::move(*converted);
      // The order matters: sanitizing erases a "_qv_source" that stands in the file, so the marker
      // has to be set after it.
      sanitize_hermes_provider_keys(item);
      denormalize_provider_models_for_read(item);
      if (auto* o = item.if_object()) (*o)["_qv_source"] = "custom_providers";
      catalog[*name] = std::move(item);
    }
  }
  if (const yaml::Value* own = doc.get("providers"); own && own->untagged().is_mapping()) {
    std::vector<std::pair<std::string, json::value>> collected;
    for (const auto& [key, value] : *own->untagged().as_mapping()) {
      const std::string* key_text = key.untagged().as_string();
      if (!key_text) continue;
      const std::string trimmed_key(trim_unicode_whitespace(*key_text));
      if (trimmed_key.empty()) continue;
      if (!value.untagged().is_mapping()) {
        log::get(kLog)->debug("Skipping Hermes providers['{}']: not a mapping", trimmed_key);
        continue;
      }
      auto converted = yaml_to_json(value);
      if (!converted) {
        log::get(kLog)->warn("Failed to normalize Hermes providers['{}']: {}", trimmed_key,
                             converted.error().to_string());
        continue;
      }
      json::value item = std::move(*converted);
      // The dict key names the provider unless the mapping has a non-blank "name": key "p1" with
      // name "My P" is listed under "My P". The key then remains available as "provider_key".
      std::string display = trimmed_key;
      if (auto named = trimmed_text(text_at(value, "name"))) display = std::move(*named);
      if (auto* o = item.if_object()) {
        (*o)["name"] = display;
        (*o)["provider_key"] = trimmed_key;
        (*o)["_qv_source"] = "providers_dict";
      }
      collected.emplace_back(std::move(display), std::move(item));
    }
    for (auto& [display, item] : collected) {
      // Entries from the list win over the dict, and of two dict entries with the same display
      // name the first one stays.
      if (catalog.contains(display)) continue;
      denormalize_provider_models_for_read(item);
      catalog[display] = std::move(item);
    }
  }
  return catalog;
}

Result<std::optional<json::value>> get_provider(std::string_view name) {
  VZ_TRY(json::object catalog, get_providers());
  // An unknown name is a success holding none; an error means the file could not be read.
  if (const json::value* entry = catalog.if_contains(name)) return std::optional<json::value>(*entry);
  return std::optional<json::value>();
}

Result<void> ensure_provider_writable(const yaml::Value& config, std::string_view name, std::string_view action) {
  // The list is checked first: a name found there may be edited even if the dict has it too, in
  // line with `get_providers`, where the list entry wins.
  if (const yaml::Value* list = config.get("custom_providers"); list && list->untagged().is_sequence()) {
    for (const yaml::Value& entry : *list->untagged().as_sequence()) {
      if (const std::string* n = text_at(entry, "name"); n && *n == name) return {};
    }
  }
  if (const yaml::Value* own = config.get("providers"); own && own->untagged().is_mapping()) {
    for (const auto& [key, value] : *own->untagged().as_mapping()) {
      const std::string* key_text = key.untagged().as_string();
      const std::string* named = text_at(value, "name");
      // Either the dict key or the "name" inside the mapping is enough to refuse, since callers
      // may know the provider by one or the other.
      const bool matches = (key_text && *key_text == name) || (named && *named == name);
      if (matches && value.untagged().is_mapping()) {
        return std::unexpected(AppError::config(fmt::format(
            "Provider '{}' is managed by Hermes' 'providers:' dict — {} via Hermes Web UI", name, action)));
      }
    }
  }
  // A name found nowhere passes as well, which is what lets `set_provider` add a new provider.
  return {};
}

Result<std::optional<std::string>> set_provider(std::string_view name, const json::value& settings) {
  // Held from the read to the write; otherwise another writer's change made in between would be
  // overwritten with the older list.
  auto guard = sync_utils::lock_file_operation(hermes_write_lock());
  VZ_TRY(yaml::Value doc, read_hermes_config());
  VZ_TRY_VOID(ensure_provider_writable(doc, name, "edit"));
  yaml::Sequence entries = sequence_or_empty(doc.get("custom_providers"));

  json::value copy = settings;
  sanitize_hermes_provider_keys(copy);
  std::optional<std::string> first_model;
  if (auto* o = copy.if_object()) {
    if (json::value* models = o->if_contains("models"); models && models->is_array()) {
      // Turns the list into the mapping kept in the file: [{id: " m1 ", context_length: 8}, {id:
      // m2}] becomes {m1: {context_length: 8}, m2: {}}. Elements without a usable text id are
      // dropped, and for a repeated id the later settings win.
      json::object by_id;
      for (json::value& element : models->as_array()) {
        auto* model = element.if_object();
        if (!model) continue;
        // `id` takes over the text before the key is erased, because `trimmed` below is a view
        // into it.
        json::value id = model->contains("id") ? std::move(model->at("id")) : json::value();
        model->erase("id");
        if (!id.is_string()) continue;
        const std::string_view trimmed = trim_unicode_whitespace(std::string_view(id.as_string()));
        if (trimmed.empty()) continue;
        by_id[trimmed] = std::move(*model);
      }
      *models = std::move(by_id);
    }
    if (const json::value* models = o->if_contains("models"); models && models->is_object() &&
                                                              !models->as_object().empty()) {
      // A JSON object keeps insertion order, so the first key is the first usable model of the
      // caller's list; it becomes the provider's "model".
      first_model = std::string(models->as_object().begin()->key());
    }
  }
  VZ_TRY(yaml::Value entry, json_to_yaml(copy));
  if (yaml::Mapping* m = entry.untagged().as_mapping()) {
    // Overrides a name inside the settings, so the entry is stored under the name the caller asked
    // for.
    m->set("name", yaml::Value(name));
    if (first_model) {
      m->set("model", yaml::Value(*first_model));
    } else {
      m->swap_remove("model");
    }
  }

  bool replaced = false;
  for (yaml::Value& old : entries) {
    const std::string* n = text_at(old, "name");
    if (!n || *n != name) continue;
    yaml::Mapping* fresh = entry.untagged().as_mapping();
    const yaml::Mapping* before = old.untagged().as_mapping();
    if (fresh && before) {
      // Keys that the new entry lacks are carried over from the old one, so additions made by hand
      // survive an edit; where both have a key, the new value stands. Leaving a key out of the
      // settings therefore does not delete it.
      for (const auto& [key, value] : *before) {
        const std::string* key_text = key.untagged().as_string();
        const bool has = key_text ? fresh->contains(*key_text) : fresh->find(key) != nullptr;
        if (!has) fresh->append(key, value);
      }
    }
    old = std::move(entry);
    replaced = true;
    break;
  }
  // A new provider goes to the end of the list, while a replaced one has kept its position.
  if (!replaced) entries.push_back(std::move(entry));
  return write_yaml_section_to_config_locked("custom_providers", yaml::Value(std::move(entries)));
}

Result<std::optional<std::string>> remove_provider(std::string_view name) {
  // Looked up before the removal, because afterwards the entry and the title model it declares can
  // no longer be read from the file.
  VZ_TRY(std::optional<json::value> entry, get_provider(name));
  const std::optional<std::string_view> released_view =
      entry ? declared_title_generation_model(*entry) : std::optional<std::string_view>();
  const std::optional<std::string> released =
      released_view ? std::optional<std::string>(*released_view) : std::nullopt;

  std::optional<std::string> backup;
  {
    // The scope ends this hold before the title model is synced below. That sync takes the same
    // lock through `write_yaml_section_to_config` and would block on it.
    auto guard = sync_utils::lock_file_operation(hermes_write_lock());
    VZ_TRY(yaml::Value doc, read_hermes_config());
    VZ_TRY_VOID(ensure_provider_writable(doc, name, "remove"));
    yaml::Sequence entries = sequence_or_empty(doc.get("custom_providers"));
    yaml::Sequence kept;
    for (yaml::Value& e : entries) {
      const std::string* n = text_at(e, "name");
      if (n && *n == name) continue;
      kept.push_back(std::move(e));
    }
    // Nothing matched, so the file stays untouched and no title model is released. Moving elements
    // out does not change the size of `entries`, which keeps the comparison valid.
    if (kept.size() == entries.size()) return std::optional<std::string>();
    VZ_TRY(backup, write_yaml_section_to_config_locked("custom_providers", yaml::Value(std::move(kept))));
  }

  if (released) {
    VZ_TRY(std::optional<HermesModelConfig> model, get_model_config());
    std::optional<std::string> desired;
    // The title model passes to the one declared by the provider now active. Without such a
    // provider or declaration `desired` stays empty, and the released model is removed instead of
    // replaced.
    if (model && model->provider) {
      VZ_TRY(std::optional<json::value> active, get_provider(*model->provider));
      if (active) {
        if (auto declared = declared_title_generation_model(*active)) desired = std::string(*declared);
      }
    }
    // The provider is already gone from the file, so a failure here is logged and the call still
    // returns its backup.
    if (auto synced = sync_title_generation_model(desired, *released); !synced) {
      log::get(kLog)->warn("Failed to release Hermes auxiliary.title_generation.model: {}",
                           synced.error().to_string());
    }
  }
  return backup;
}

Result<std::optional<HermesModelConfig>> get_model_config() {
  VZ_TRY(yaml::Value doc, read_hermes_config());
  const yaml::Value* section = doc.get("model");
  // No section gives none, but a section that is not a mapping or has a field of the wrong type is
  // an error. `apply_switch_defaults` then stops before writing anything.
  if (!section) return std::optional<HermesModelConfig>();
  VZ_TRY(json::value as_json, yaml_to_json(*section));
  VZ_TRY(HermesModelConfig record, model_config_from_json(as_json));
  return std::optional<HermesModelConfig>(std::move(record));
}

Result<std::optional<std::string>> set_model_config(const HermesModelConfig& record) {
  VZ_TRY(yaml::Value section, json_to_yaml(json::value(model_config_to_json(record))));
  return write_yaml_section_to_config("model", section);
}

Result<std::optional<std::string>> apply_switch_defaults(std::string_view name, const json::value& settings) {
  const std::optional<std::string> first_model = first_listed_model(settings);
  auto guard = sync_utils::lock_file_operation(hermes_write_lock());
  VZ_TRY(std::optional<HermesModelConfig> existing, get_model_config());
  // Starts from the existing record, so that fields not set below, and the keys held in `other`,
  // survive the switch.
  HermesModelConfig record = existing ? std::move(*existing) : HermesModelConfig{};
  // Without a usable first model the previous default stays.
  if (first_model) record.default_model = *first_model;
  record.provider = std::string(name);
  VZ_TRY(std::optional<std::string> backup, set_model_config_locked(record));

  // No previous model is known here, so an existing title model is replaced only if some provider
  // in the catalog declares it. The file is read again at this point and already has the new
  // "model" section.
  auto title = next_auxiliary(declared_title_generation_model(settings), std::nullopt);
  Result<void> synced;
  if (!title) {
    synced = std::unexpected(std::move(title).error());
  } else if (*title) {
    // The guard is still held, which is why this uses the `_locked` writer and not
    // `sync_title_generation_model`.
    if (auto written = write_yaml_section_to_config_locked("auxiliary", **title); !written) {
      synced = std::unexpected(std::move(written).error());
    }
  }
  if (!synced) {
    log::get(kLog)->warn("Failed to sync Hermes auxiliary.title_generation.model: {}", synced.error().to_string());
  }
  // This is the backup of the "model" write; one made for "auxiliary" is not reported.
  return backup;
}

std::optional<std::string_view> declared_title_generation_model(const json::value& settings) {
  // The result is a view into `settings`, so a caller that keeps it longer than that value must
  // copy it.
  const auto* o = settings.if_object();
  const json::value* v = o ? o->if_contains("title_generation_model") : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

Result<void> sync_title_generation_model(std::optional<std::string_view> desired,
                                         std::optional<std::string_view> previous) {
  VZ_TRY(std::optional<yaml::Value> aux, next_auxiliary(desired, previous));
  // Takes the write lock itself, so this function must not be called with the lock held. Nothing
  // is written when the title model is to stay as it is.
  if (aux) VZ_TRY_VOID(write_yaml_section_to_config("auxiliary", *aux));
  return {};
}

Result<void> update_mcp_servers_yaml(std::string_view id, const json::value& spec) {
  auto guard = sync_utils::lock_file_operation(hermes_write_lock());
  VZ_TRY(yaml::Value doc, read_hermes_config());
  yaml::Value servers = mapping_or_empty(doc.get("mcp_servers"));
  yaml::Value entry;
  // A known server is merged with the new spec by `merge_hermes_spec`, which works on JSON, hence
  // the conversion there and back; a new one is stored as given. A failed conversion returns
  // before the file is touched.
  if (const yaml::Value* existing = servers.as_mapping()->find(id)) {
    VZ_TRY(json::value before, yaml_to_json(*existing));
    VZ_TRY(entry, json_to_yaml(json::value(mcp::hermes::merge_hermes_spec(before, spec))));
  } else {
    VZ_TRY(entry, json_to_yaml(spec));
  }
  servers.as_mapping()->set(id, std::move(entry));
  VZ_TRY_VOID(write_yaml_section_to_config_locked("mcp_servers", servers));
  return {};
}

Result<void> remove_mcp_server_yaml(std::string_view id) {
  auto guard = sync_utils::lock_file_operation(hermes_write_lock());
  VZ_TRY(yaml::Value doc, read_hermes_config());
  yaml::Value servers = mapping_or_empty(doc.get("mcp_servers"));
  // Rewriting the section for a server that is not there would only lose the section's comments.
  if (!servers.as_mapping()->swap_remove(id)) return {};
  // Removing the last server leaves an empty mapping, so the section stays in the file as
  // "mcp_servers: {}".
  VZ_TRY_VOID(write_yaml_section_to_config_locked("mcp_servers", servers));
  return {};
}

}  // namespace vevodaz::hermes_config
