/*
 * Lists, checks, stores and removes the providers in OpenCode's configuration, where V1 entries
 * sit under "provider" and V2 entries under "providers". Small predicates on JSON values are
 * combined into tables of key and test, and native_provider_problem runs these over a V2 entry to
 * name the first field that fails. The other operations lean on that verdict: where both sections
 * hold the same id, the V2 entry takes precedence only if it passes. Changes go through
 * edit_config, so an error from any step of an edit leaves the file unwritten.
 */
#include "engine/tools/opencode_config/providers.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/tools/opencode_config/document.h"

namespace vevodaz::opencode_config {

namespace {

namespace json = boost::json;
using Format = OpenCodeConfigFormat;

auto logger() { return log::get("opencode_config"); }

// False for a value that is not an object, so callers need no test of their own first.
bool has_key(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o && o->contains(key);
}

bool is_text(const json::value& v) { return v.is_string(); }
bool is_bool(const json::value& v) { return v.is_bool(); }
// Integers pass at once; only a double can be infinite or NaN.
bool is_finite(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::isfinite(v.get_double());
}
// Accepts whole numbers up to 2^53 - 1 in magnitude, the range in which a double holds each
// integer exactly. The stored type does not matter: 3 and 3.0 pass, 3.5 fails. Zero and negative
// numbers pass as well.
bool is_whole(const json::value& v) {
  constexpr double kMax = 9007199254740991.0;
  // Converting before fabs avoids negating the smallest int64, which would overflow. Rounding lets
  // nothing extra in, as 2^53 is exact as a double and already above the limit.
  if (v.is_int64()) return std::fabs(static_cast<double>(v.get_int64())) <= kMax;
  if (v.is_uint64()) return v.get_uint64() <= 9007199254740991ULL;
  if (!v.is_double()) return false;
  const double d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMax;
}
bool is_text_equal(const json::value& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_string()) return false;
  for (auto a : allowed) {
    if (v.get_string() == a) return true;
  }
  return false;
}
// An empty array passes, since there is no element to fail.
bool is_text_array(const json::value& v) {
  const auto* a = v.if_array();
  if (!a) return false;
  for (const auto& e : *a) {
    if (!e.is_string()) return false;
  }
  return true;
}
bool is_text_map(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  for (const auto& m : *o) {
    if (!m.value().is_string()) return false;
  }
  return true;
}
bool is_object(const json::value& v) { return v.is_object(); }

// Each present key passes its test; absent keys pass.
using Test = std::function<bool(const json::value&)>;
// Keys outside the table are not looked at, so unknown keys do not fail an object. A key set to
// null counts as present and is tested.
bool optional_keys(const json::object& o, std::initializer_list<std::pair<std::string_view, Test>> tests) {
  for (const auto& [key, test] : tests) {
    if (const auto* v = o.if_contains(key); v && !test(*v)) return false;
  }
  return true;
}

// Unlike the keys of the optional tables, "type" is required here: an empty object fails.
bool compaction(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("type");
  return type && is_text_equal(*type, {"native", "summary"});
}

bool provider_settings(const json::value& v) {
  const auto* o = v.if_object();
  // A timeout is a finite number or false; true is refused.
  return o && optional_keys(*o, {
                                    {"timeout", [](const json::value& t) { return (t.is_bool() && !t.get_bool()) || is_finite(t); }},
                                    {"chunkTimeout", is_finite},
                                    {"compaction", compaction},
                                    {"transport", [](const json::value& t) { return is_text_equal(t, {"http", "websocket"}); }},
                                });
}

// All three keys are required once the object is there, so a "tools" flag without both text lists
// fails.
bool capabilities(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* tools = o->if_contains("tools");
  const auto* input = o->if_contains("input");
  const auto* output = o->if_contains("output");
  return tools && tools->is_bool() && input && is_text_array(*input) && output && is_text_array(*output);
}

// A list of objects, each with a text "id"; the other tested keys may be missing. One bad element
// fails the whole list, while an empty list passes.
bool variants(const json::value& v) {
  const auto* a = v.if_array();
  if (!a) return false;
  for (const auto& e : *a) {
    const auto* o = e.if_object();
    if (!o) return false;
    const auto* id = o->if_contains("id");
    if (!id || !id->is_string()) return false;
    if (!optional_keys(*o, {{"settings", native_model_settings}, {"headers", is_text_map}, {"body", is_object}})) {
      return false;
    }
  }
  return true;
}

// Takes either one cost object or a list of them, and an empty list passes.
bool cost(const json::value& v) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!native_cost(e)) return false;
    }
    return true;
  }
  return native_cost(v);
}

bool limit(const json::value& v) {
  const auto* o = v.if_object();
  return o && optional_keys(*o, {{"context", is_whole}, {"input", is_whole}, {"output", is_whole}});
}

// The first failing key of `o` among `tests`, in table order.
std::optional<std::string_view> first_failing(const json::object& o,
                                              std::initializer_list<std::pair<std::string_view, Test>> tests) {
  // The same walk as optional_keys, but it reports which key failed. The returned view refers to a
  // string literal in the caller's table, so it outlives the table itself.
  for (const auto& [key, test] : tests) {
    if (const auto* v = o.if_contains(key); v && !test(*v)) return key;
  }
  return std::nullopt;
}

bool is_valid_native(const json::value& entry) { return !native_provider_problem(entry).has_value(); }

}  // namespace

// An empty object passes; "compaction" is tested only when present.
bool native_model_settings(const json::value& value) {
  const auto* o = value.if_object();
  return o && optional_keys(*o, {{"compaction", compaction}});
}

bool native_compatibility(const json::value& value) {
  const auto* o = value.if_object();
  return o && optional_keys(*o, {
                                    {"reasoningField", is_text},
                                    {"requireReasoning", is_bool},
                                    {"maxTokensField",
                                     [](const json::value& t) { return is_text_equal(t, {"max_completion_tokens", "max_tokens"}); }},
                                    {"requireFinishReason", is_bool},
                                    {"requireAssistantAfterTool", is_bool},
                                    {"supportsPromptCacheKey", is_bool},
                                });
}

// "input" and "output" are required. "tier" may be missing, but when present it must be complete:
// {"type": "context"} without a whole "size" fails the cost. In "cache" each of the two numbers is
// optional.
bool native_cost(const json::value& value) {
  const auto* o = value.if_object();
  if (!o) return false;
  const auto* input = o->if_contains("input");
  const auto* output = o->if_contains("output");
  if (!input || !is_finite(*input) || !output || !is_finite(*output)) return false;
  if (const auto* tier = o->if_contains("tier")) {
    const auto* t = tier->if_object();
    if (!t) return false;
    const auto* type = t->if_contains("type");
    const auto* size = t->if_contains("size");
    if (!type || !is_text_equal(*type, {"context"}) || !size || !is_whole(*size)) return false;
  }
  if (const auto* cache = o->if_contains("cache")) {
    const auto* c = cache->if_object();
    if (!c || !optional_keys(*c, {{"read", is_finite}, {"write", is_finite}})) return false;
  }
  return true;
}

// Has three kinds of answer: none when the entry passes, an empty string when it is not an object
// at all, and otherwise the path of the first failing field. The entry's own fields are tested
// before its models, so a bad "env" is reported ahead of a bad model.
std::optional<std::string> native_provider_problem(const json::value& entry) {
  const auto* o = entry.if_object();
  if (!o) return std::string();
  if (auto key = first_failing(*o, {
                                       {"name", is_text},
                                       {"package", is_text},
                                       {"canonical", is_text},
                                       {"env", is_text_array},
                                       {"settings", provider_settings},
                                       {"headers", is_text_map},
                                       {"body", is_object},
                                       {"models", is_object},
                                   })) {
    return std::string(*key);
  }
  const auto* models = o->if_contains("models");
  if (!models) return std::nullopt;
  // get_object needs no type check here, because the table above has already required "models" to
  // be an object.
  for (const auto& member : models->get_object()) {
    const std::string model_id(member.key());
    const auto* model = member.value().if_object();
    if (!model) return fmt::format("models.{}", model_id);
    // The path stops at the model's own key: a model m1 whose limit is {"context": 1.5} gives
    // "models.m1.limit", without naming "context".
    if (auto key = first_failing(*model, {
                                             {"modelID", is_text},
                                             {"family", is_text},
                                             {"name", is_text},
                                             {"package", is_text},
                                             {"disabled", is_bool},
                                             {"settings", native_model_settings},
                                             {"headers", is_text_map},
                                             {"body", is_object},
                                             {"compatibility", native_compatibility},
                                             {"capabilities", capabilities},
                                             {"variants", variants},
                                             {"cost", cost},
                                             {"limit", limit},
                                         })) {
      return fmt::format("models.{}.{}", model_id, *key);
    }
  }
  return std::nullopt;
}

Result<void> validate_native_provider(std::string_view id, const json::value& entry) {
  auto problem = native_provider_problem(entry);
  if (!problem) return {};
  // The empty string stands for an entry that is no object; there is no field to name, so it gets
  // its own message.
  if (problem->empty()) {
    return std::unexpected(AppError::localized("provider.opencode.native_not_object",
                                               fmt::format("OpenCode 原生供应商「{}」必须是 JSON 对象", id),
                                               fmt::format("Native OpenCode provider '{}' must be a JSON object", id)));
  }
  return std::unexpected(AppError::localized(
      "provider.opencode.native_invalid_field",
      fmt::format("OpenCode 原生供应商「{}」的字段 {} 不符合 OpenCode V2 配置格式", id, *problem),
      fmt::format("Native OpenCode provider '{}' has an invalid field: {}", id, *problem)));
}

// A format given by the caller wins without a look at the entry; otherwise the keys decide.
OpenCodeConfigFormat provider_format(const json::value& entry, std::optional<OpenCodeConfigFormat> format) {
  if (format) return *format;
  // The V1 keys are tried first, so an entry with both "npm" and "headers" counts as V1. An entry
  // with no telling key, such as one with only "name" and "models", also ends up as V1.
  for (auto key : {"npm", "options", "api"}) {
    if (has_key(entry, key)) return Format::V1;
  }
  for (auto key : {"package", "settings", "headers", "body", "canonical"}) {
    if (has_key(entry, key)) return Format::V2;
  }
  return Format::V1;
}

// Accepts either a bare provider entry or a whole configuration that contains it. The returned
// pointer leads into `settings` and is no copy, so `settings` must outlive the result.
Result<std::pair<const json::value*, OpenCodeConfigFormat>> provider_fragment(std::string_view id,
                                                                              const json::value& settings,
                                                                              std::optional<OpenCodeConfigFormat> format) {
  using Out = std::pair<const json::value*, OpenCodeConfigFormat>;
  const auto* root = settings.if_object();
  // Any one of these root keys marks the value as a whole configuration; without them it is taken
  // as the entry itself.
  if (!root || (!root->contains("$schema") && !root->contains("provider") && !root->contains("providers"))) {
    return Out{&settings, provider_format(settings, format)};
  }
  logger()->warn("OpenCode provider '{}' has full config structure in settings_config, attempting to extract fragment",
                 id);
  // A section that is missing or not an object gives null, the same as a section without this id.
  const auto candidate = [&](std::string_view section) -> const json::value* {
    const auto* s = root->if_contains(section);
    const auto* o = s ? s->if_object() : nullptr;
    return o ? o->if_contains(id) : nullptr;
  };
  const json::value* v2 = candidate("providers");
  const json::value* v1 = candidate("provider");
  // With both entries present, V2 is taken only if it passes the checks. A V2 entry standing alone
  // is returned even when it fails them, so a caller that needs a valid one must validate it. From
  // here the section decides the format and the `format` argument is not consulted.
  if (v2 && (!v1 || is_valid_native(*v2))) return Out{v2, Format::V2};
  if (v1) return Out{v1, Format::V1};
  // A section is there but lacks the id, which is an error. With only "$schema" present, the value
  // falls through and is treated as the entry itself.
  if (root->contains("provider") || root->contains("providers")) {
    return std::unexpected(AppError::localized("provider.opencode.fragment_missing",
                                               fmt::format("OpenCode 配置中没有供应商「{}」", id),
                                               fmt::format("OpenCode config does not contain provider '{}'", id)));
  }
  return Out{&settings, provider_format(settings, format)};
}

Result<std::vector<ListedProvider>> get_providers_with_format() {
  VZ_TRY(auto path, get_opencode_config_path());
  VZ_TRY(json::value root, read_opencode_config_from_path(path));
  std::vector<ListedProvider> out;
  // Returns a copy, which the range-for keeps alive for its whole loop. A section that is missing
  // or not an object reads as empty.
  const auto section = [&](std::string_view key) -> json::object {
    const auto* v = root.as_object().if_contains(key);
    return v && v->is_object() ? v->get_object() : json::object();
  };
  for (const auto& m : section("provider")) out.push_back({std::string(m.key()), m.value(), Format::V1});
  for (const auto& m : section("providers")) {
    if (auto problem = native_provider_problem(m.value())) {
      logger()->warn("Invalid native OpenCode provider '{}' at {}, leaving its source untouched",
                     std::string_view(m.key()), problem->empty() ? std::string("<root>") : *problem);
      // Skipping before the lookup keeps a V1 entry of the same id in the list.
      continue;
    }
    ListedProvider listed{std::string(m.key()), m.value(), Format::V2};
    // A valid V2 entry takes the place of its V1 namesake. V1 entries a and b with V2 entries b
    // and c give a, b as V2, then c.
    auto it = std::find_if(out.begin(), out.end(), [&](const ListedProvider& p) { return p.id == listed.id; });
    if (it != out.end()) {
      *it = std::move(listed);
    } else {
      out.push_back(std::move(listed));
    }
  }
  return out;
}

Result<json::object> get_providers() {
  VZ_TRY(auto listed, get_providers_with_format());
  json::object out;
  // The listing holds each id once, so no assignment overwrites another. The format of each entry
  // is dropped here.
  for (auto& p : listed) out[p.id] = std::move(p.entry);
  return out;
}

Result<void> set_provider_with_format(std::string_view id, const json::value& entry, OpenCodeConfigFormat format) {
  // A V2 entry is checked before the file is even read: a refusal never touches it.
  if (format == Format::V2) VZ_TRY_VOID(validate_native_provider(id, entry));
  return edit_config([&](json::object& root) -> Result<void> {
    const std::string_view section = format == Format::V2 ? "providers" : "provider";
    if (format == Format::V1) {
      const auto* natives = root.if_contains("providers");
      const auto* o = natives ? natives->if_object() : nullptr;
      const auto* native = o ? o->if_contains(id) : nullptr;
      // A valid V2 entry would hide the V1 entry in every listing, so the edit would seem to have
      // no effect; it is refused instead. A V2 entry that fails the checks does not block the
      // write.
      if (native && is_valid_native(*native)) {
        return std::unexpected(AppError::localized(
            "provider.opencode.native_shadows_legacy",
            fmt::format("OpenCode 配置中已有原生 V2 格式的供应商「{}」，请重新导入供应商后再编辑", id),
            fmt::format("OpenCode provider '{}' has a native V2 declaration. Reload providers before editing it.", id)));
      }
    }
    if (auto* existing = root.if_contains(section); existing && !existing->is_object()) {
      // The formats differ here: a "providers" of the wrong type is refused and kept, while a
      // "provider" of the wrong type is emptied with a warning.
      if (format == Format::V2) {
        return std::unexpected(AppError::localized("provider.opencode.providers_not_object",
                                                   "OpenCode 配置中的 providers 必须是 JSON 对象",
                                                   "OpenCode providers must be a JSON object"));
      }
      logger()->warn("OpenCode 的供应商配置格式有误，将清空原有供应商配置，再保存当前供应商");
      *existing = json::object();
    }
    // operator[] keeps an existing member in its place and appends a new one.
    auto& target = root[section];
    // A member just added by operator[] is null and becomes an object here.
    if (!target.is_object()) target = json::object();
    // Replaces the whole entry; keys of the old one are not merged in.
    target.as_object()[id] = entry;
    return {};
  });
}

// Looks in both sections, since an id may occur in each. When nothing is erased, the root is
// unchanged and edit_config writes nothing.
Result<void> remove_provider(std::string_view id) {
  return edit_config([&](json::object& root) -> Result<void> {
    bool removed_v1 = false;
    if (auto* legacy = root.if_contains("provider"); legacy && legacy->is_object()) {
      removed_v1 = legacy->get_object().stable_erase(id) > 0;
    }
    if (auto* natives = root.if_contains("providers"); natives && natives->is_object()) {
      auto& o = natives->get_object();
      const auto* entry = o.if_contains(id);
      // When both entries exist and the V2 one is valid, both go, or the id would stay listed. A
      // V2 entry that fails the checks is kept if a V1 entry was removed, because the V1 entry was
      // the one listed; standing alone, it is removed.
      if (entry && (!removed_v1 || is_valid_native(*entry))) o.stable_erase(id);
    }
    return {};
  });
}

bool matches_any_plugin_prefix(std::string_view name, const std::vector<std::string_view>& prefixes) {
  for (auto prefix : prefixes) {
    if (name == prefix) return true;
    // The size test comes first, so the index just past the prefix lies inside the name.
    if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '@') return true;
  }
  return false;
}

}  // namespace vevodaz::opencode_config
