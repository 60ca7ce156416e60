/*
 * Converts providers between the JSON settings and the profile nodes, in both directions. For
 * reading, get_providers() parses each profile, looks up the API key and passes every node through
 * node_to_settings(), merging the results under the provider key. For writing, native_provider()
 * yields a node and credentials text, and update_provider() puts such a node into a profile's
 * text. Both directions start from a copy of their source object, so fields they do not know are
 * carried along. Results are returned as values or text, and saving them is left to the caller.
 */
#include "engine/tools/dsh_config/providers.h"

#include <array>
#include <cstdlib>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/text/utf8.h"
#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/tools/dsh_config/checks.h"
#include "engine/tools/dsh_config/credentials.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/dsh_config/item_splice.h"
#include "engine/tools/dsh_config/paths.h"

namespace vevodaz::dsh_config {
namespace {

namespace bj = boost::json;
using formats::json::swap_erase;

// Spellings a node may use as effort levels; normalize_reasoning_efforts() drops entries under
// other names, apart from "false", which it renames.
constexpr std::array<std::string_view, 7> kEffortLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

// Sets `key` in its place, or appends it.
void put(bj::object& obj, std::string_view key, bj::value value) { obj.insert_or_assign(key, std::move(value)); }

const bj::value* find(const bj::object& obj, std::string_view key) { return obj.if_contains(key); }

// A set environment variable's value when it is valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  // A node without apiKeyEnv leads here with an empty name, which counts as no variable.
  if (name.empty()) return std::nullopt;
  // The view need not end in a null byte, which getenv() requires, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !formats::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Used when a model says reasoning is on but names no usable efforts; null stands for "off", the
// other levels map to their own names.
bj::object default_efforts() {
  bj::object out;
  out.emplace("off", nullptr);
  out.emplace("low", "low");
  out.emplace("medium", "medium");
  out.emplace("high", "high");
  return out;
}

// One model of the settings as a node's model item.
bj::object model_to_item(std::string_view id, const bj::object& model) {
  bj::object item = model;
  put(item, "id", bj::value(id));
  if (const auto* limit = find(item, "limit"); limit != nullptr && limit->is_object()) {
    // Copied because put() on item may move its storage, which would leave the limit pointer
    // dangling before the second lookup.
    bj::object lim = limit->get_object();
    // A null or absent limit leaves the item's own contextWindow or maxTokens, if it had one, as
    // it was.
    if (const auto* c = find(lim, "context"); c != nullptr && !c->is_null()) put(item, "contextWindow", *c);
    if (const auto* o = find(lim, "output"); o != nullptr && !o->is_null()) put(item, "maxTokens", *o);
  }
  swap_erase(item, "limit");
  bj::value inputs;
  const bj::value* modalities = find(item, "modalities");
  const bj::value* from_modalities =
      modalities != nullptr && modalities->is_object() ? modalities->get_object().if_contains("input") : nullptr;
  // modalities.input wins over the model's own input as soon as it is present, even if it is no
  // array. The value is copied out before the source keys are erased below.
  if (from_modalities != nullptr) {
    inputs = *from_modalities;
  } else if (const auto* own = find(item, "input")) {
    inputs = *own;
  }
  // Anything but an array counts as empty, and an empty list leaves the item with no input key at
  // all.
  if (!inputs.is_array()) inputs = bj::array();
  swap_erase(item, "input");
  if (!inputs.get_array().empty()) put(item, "input", inputs);
  swap_erase(item, "modalities");
  const bj::value* reasoning = find(item, "reasoning");
  // Both flags are taken now, since the writes to item below can invalidate the reasoning pointer.
  bool reasoning_false = reasoning != nullptr && reasoning->is_bool() && !reasoning->get_bool();
  bool reasoning_true = reasoning != nullptr && reasoning->is_bool() && reasoning->get_bool();
  if (reasoning_false) {
    put(item, "reasoningEfforts", false);
  } else {
    if (const auto* efforts = find(item, "reasoningEfforts")) {
      auto normalized = normalize_reasoning_efforts(*efforts);
      if (normalized) put(item, "reasoningEfforts", std::move(*normalized));
      else swap_erase(item, "reasoningEfforts");
    }
    // Tested after normalizing, so unusable efforts are replaced too: reasoning true with {"low":
    // 5} loses its only entry and gets the defaults. An explicit reasoningEfforts of false counts
    // as present and stays.
    if (reasoning_true && find(item, "reasoningEfforts") == nullptr) put(item, "reasoningEfforts", default_efforts());
  }
  swap_erase(item, "reasoning");
  return item;
}

}  // namespace

std::string api_key_reference(std::string_view key) {
  std::string out = "VANTREL_DSH_";
  for (char c : key) {
    // Only ASCII letters change case; digits and other bytes pass through unchanged.
    if (c == '-') out.push_back('_');
    else if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else out.push_back(c);
  }
  return out;
}

std::optional<bj::value> normalize_reasoning_efforts(const bj::value& value) {
  // Only false has a meaning as a boolean; true falls through to the object test and yields none.
  if (value.is_bool() && !value.get_bool()) return bj::value(false);
  const bj::object* efforts = value.if_object();
  if (efforts == nullptr) return std::nullopt;
  bj::object out;
  for (const auto& [level, v] : *efforts) {
    if (!v.is_string() && !v.is_null()) continue;
    std::string_view name = level;
    if (name == "false") {
      // "off" wins in either order: if it came first, "false" is skipped here; if it comes later,
      // put() overwrites the value that "false" left. {"false": "x", "off": null} gives {"off":
      // null}.
      if (out.contains("off")) continue;
      name = "off";
    } else if (std::find(kEffortLevels.begin(), kEffortLevels.end(), name) == kEffortLevels.end()) {
      continue;
    }
    put(out, name, v);
  }
  if (out.empty()) return std::nullopt;
  return bj::value(std::move(out));
}

bj::object node_to_settings(std::string_view key, const bj::object& node, std::string api_key) {
  // The copy keeps fields such as api and apiKeyEnv; the models list is later replaced by an
  // object keyed by id.
  bj::object settings = node;
  bj::object models;
  if (const auto* list = find(node, "models"); list != nullptr && list->is_array()) {
    for (const auto& entry : list->get_array()) {
      const bj::object* item = entry.if_object();
      if (item == nullptr) continue;
      const auto* id = find(*item, "id");
      // The id becomes the key in the models object, so an entry without a text id is left out.
      if (id == nullptr || !id->is_string()) continue;
      bj::object model = *item;
      bj::object limit;
      if (const auto* c = find(*item, "contextWindow")) limit.emplace("context", *c);
      if (const auto* o = find(*item, "maxTokens")) limit.emplace("output", *o);
      // Set even when both numbers are missing, so each converted model has a limit object,
      // possibly empty. contextWindow and maxTokens also stay in the copy.
      put(model, "limit", std::move(limit));
      if (const auto* efforts = find(*item, "reasoningEfforts")) {
        auto normalized = normalize_reasoning_efforts(*efforts);
        if (!normalized) {
          swap_erase(model, "reasoningEfforts");
        } else {
          // An efforts object means reasoning is on, false means off: {"low": "low"} gives true.
          // model_to_item() reads this flag on the way back.
          put(model, "reasoning", normalized->is_object());
          put(model, "reasoningEfforts", std::move(*normalized));
        }
      }
      if (const auto* input = find(*item, "input")) {
        bj::object modalities;
        modalities.emplace("input", *input);
        modalities.emplace("output", bj::array{"text"});
        put(model, "modalities", std::move(modalities));
      }
      // If an id occurs twice, the later entry replaces the earlier one but keeps its place.
      put(models, std::string_view(id->get_string()), std::move(model));
    }
  }
  const auto* display = find(node, "displayName");
  put(settings, "name", display != nullptr ? *display : bj::value(key));
  bj::object options;
  const auto* base_url = find(node, "baseURL");
  options.emplace("baseURL", base_url != nullptr ? *base_url : bj::value(nullptr));
  options.emplace("apiKey", std::move(api_key));
  const auto* headers = find(node, "headers");
  options.emplace("headers", headers != nullptr ? *headers : bj::value(bj::object()));
  put(settings, "options", std::move(options));
  put(settings, "models", std::move(models));
  return settings;
}

Result<bj::object> get_providers() {
  std::filesystem::path credentials = credentials_path();
  std::filesystem::path authoritative = config_path();
  bj::object result;
  for (const auto& path : read_paths()) {
    // Run as a lambda so that VZ_TRY and the early returns end only this profile; the code after
    // it decides whether the failure is fatal.
    auto profile = [&]() -> Result<bj::object> {
      VZ_TRY(std::string text, read_text_or_empty(path));
      VZ_TRY(auto item, provider_entry(text));
      VZ_TRY(auto document, credential_document(credentials));
      bj::object out;
      for (const auto& [k, v] : providers_of(item)) {
        const std::string* key = k.untagged().as_string();
        if (key == nullptr) return std::unexpected(AppError::config("Invalid DeepSeek Harness provider id"));
        auto converted = formats::yaml::to_json(v);
        // A value with no JSON form cannot be shown as settings, and one such provider fails its
        // whole profile.
        if (!converted) {
          return std::unexpected(
              AppError::config(fmt::format("Provider '{}' contains dynamic YAML; edit it in DeepSeek Harness", *key)));
        }
        if (!converted->is_object()) {
          return std::unexpected(AppError::config(fmt::format("Invalid DeepSeek Harness provider '{}'", *key)));
        }
        const bj::object& node = converted->get_object();
        std::string reference;
        if (const auto* env = node.if_contains("apiKeyEnv"); env != nullptr && env->is_string()) {
          reference = std::string(env->get_string());
        }
        std::string api_key;
        // The credentials document comes before the environment. If neither knows the reference,
        // the key stays empty and the provider is still listed.
        if (auto stored = credential_ref(document, reference)) {
          api_key = std::move(*stored);
        } else if (auto from_env = env_text(reference)) {
          api_key = std::move(*from_env);
        }
        put(out, *key, node_to_settings(*key, node, std::move(api_key)));
      }
      return out;
    }();
    if (!profile) {
      // Skipping the authoritative file would let copies from lower-ranking profiles pass for the
      // current configuration, so its failure ends the call.
      if (same_path(path, authoritative)) return std::unexpected(with_profile_path(std::move(profile).error(), path));
      log::get("dsh_config")
          ->warn("跳过无法解析的 DeepSeek Harness profile {}: {}", path_display(path), profile.error().to_string());
      continue;
    }
    for (auto& [key, settings] : *profile) {
      // read_paths() starts with the authoritative file, so keeping the first copy of a key makes
      // that file win. Later profiles only add keys not seen yet.
      if (!result.contains(key)) result.emplace(key, std::move(settings));
    }
  }
  return result;
}

Result<bool> provider_key_exists(std::string_view key) {
  // Stricter than get_providers(): a target that fails to read or parse ends the search with an
  // error, since the key might be in it. A hit returns at once, without looking at later targets.
  for (const auto& path : target_paths()) {
    VZ_TRY(std::string text, read_text_or_empty(path));
    auto item = provider_entry(text);
    if (!item) return std::unexpected(with_profile_path(std::move(item).error(), path));
    if (providers_of(*item).contains(key)) return true;
  }
  return false;
}

Result<NativeProvider> native_provider(std::string_view key, const bj::value& settings,
                                       std::string_view credentials_text) {
  // Must come first: the code below takes settings, options, models and each model as objects
  // without checking.
  VZ_TRY_VOID(validate_provider(key, settings));
  const bj::object& source = settings.get_object();
  bj::object node = source;
  // These keys belong to the settings form. The name returns as displayName, and headers are taken
  // from options alone, so a top-level headers field does not reach the node.
  for (std::string_view removed : {"name", "options", "kind", "enabled", "headers"}) swap_erase(node, removed);
  const auto* name = find(source, "name");
  put(node, "displayName", name != nullptr ? *name : bj::value(key));
  const bj::object& options = source.at("options").get_object();
  const auto* base_url = find(options, "baseURL");
  put(node, "baseURL", base_url != nullptr ? *base_url : bj::value(nullptr));
  if (const auto* headers = find(options, "headers")) put(node, "headers", *headers);
  bj::array models;
  for (const auto& [id, model] : source.at("models").get_object()) {
    models.push_back(model_to_item(id, model.get_object()));
  }
  put(node, "models", std::move(models));

  NativeProvider out{std::move(node), std::string(credentials_text)};
  const auto* api_key = find(options, "apiKey");
  // A blank key stores nothing: the credentials text goes back unchanged and the node keeps
  // whatever apiKeyEnv the settings had. Trimming serves this test only; the key is compared and
  // stored with its spaces.
  if (api_key == nullptr || !api_key->is_string() || trim_unicode_whitespace(std::string_view(api_key->get_string())).empty()) {
    return out;
  }
  std::string_view key_text = api_key->get_string();
  VZ_TRY(auto document, credential_document_from(credentials_text));
  if (const auto* env = find(source, "apiKeyEnv"); env != nullptr && env->is_string()) {
    std::string_view reference = env->get_string();
    auto stored = credential_ref(document, reference);
    auto from_env = env_text(reference);
    // The named reference already yields this exact key, so neither the node nor the credentials
    // text needs a change.
    if ((stored && *stored == key_text) || (from_env && *from_env == key_text)) return out;
  }
  // Reached when the key is new or differs from what apiKeyEnv yields. For provider "acme" with
  // apiKeyEnv "ACME_KEY" holding "s0" and a new key "s1", refs gains VANTREL_DSH_ACME: s1 and the
  // node points to that name; ACME_KEY is left alone.
  std::string reference = api_key_reference(key);
  formats::yaml::Mapping& fields = *document.untagged().as_mapping();
  formats::yaml::Value* refs = fields.find("refs");
  // A missing or null refs becomes an empty mapping, and it is looked up again because the earlier
  // pointer is null or refers to the replaced value.
  if (refs == nullptr || refs->untagged().is_null()) {
    fields.set("refs", formats::yaml::Value::mapping());
    refs = fields.find("refs");
  }
  refs->untagged().as_mapping()->set(reference, formats::yaml::Value(key_text));
  auto written = formats::yaml::emit(document);
  if (!written) return std::unexpected(AppError::config(written.error().to_string()));
  out.credentials_text = std::move(*written);
  put(out.node, "apiKeyEnv", bj::value(reference));
  return out;
}

Result<std::string> update_provider(std::string_view text, std::string_view key,
                                    const std::optional<bj::object>& node, bool refuse_if_exists) {
  VZ_TRY(auto item, provider_entry(text));
  formats::yaml::Mapping& providers = providers_of(item);
  bool present = providers.contains(key);
  // Removing an absent key returns the input as it is, which spares the item from being written
  // anew and keeps its formatting.
  if (!node && !present) return std::string(text);
  // Checked before the mapping is touched. It does not look at node, so a removal with this flag
  // set is refused as well.
  if (refuse_if_exists && present) {
    return std::unexpected(AppError::concurrency(fmt::format("DeepSeek Harness provider '{}' already exists", key)));
  }
  // providers refers into item, so either change is already part of what replace_entry() writes.
  if (!node) providers.swap_remove(key);
  else providers.set(key, formats::yaml::from_json(bj::value(*node)));
  return replace_entry(text, kPluginId, item);
}

}  // namespace vevodaz::dsh_config
