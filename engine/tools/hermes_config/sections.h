// What the engine keeps in Hermes' "config.yaml": its provider catalog ("custom_providers"), the
// default model ("model"), the title-generation model ("auxiliary" → "title_generation" → "model")
// and the MCP servers ("mcp_servers"). "providers" is Hermes' own catalog: read, never written.
//
//   VZ_TRY(auto backup, hermes_config::set_provider("p1", settings));   // adds or replaces "p1"
//   VZ_TRY(auto catalog, hermes_config::get_providers());                // name -> entry, file order
//   VZ_TRY(auto backup, hermes_config::apply_switch_defaults("p1", settings));
//   VZ_TRY_VOID(hermes_config::update_mcp_servers_yaml("files", spec));
//   VZ_TRY_VOID(hermes_config::remove_mcp_server_yaml("files"));
//
// JSON is the working form; YAML values exist only at the file boundary (file.h). Every write goes
// through the section writer, which keeps all text outside the section and backs the file up.
// Keys of an object: "insert" replaces in place or appends; "remove" moves the last key into the
// gap. Name comparisons are byte for byte.
//
// Locking: `set_provider`, `update_mcp_servers_yaml`, `remove_mcp_server_yaml` and
// `apply_switch_defaults` hold `hermes_write_lock()` from their first read to their last write;
// `remove_provider` holds it around its catalog edit; `set_model_config` and
// `sync_title_generation_model` take it for their section write only. Plain reads take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::hermes_config {

// Hermes' "model" section. Read: it must be a mapping; null fields are absent. Written: the five
// fields in this order, each when present, then the other keys.
struct HermesModelConfig {
  std::optional<std::string> default_model;  // "default"
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_tokens;
  boost::json::object other;
  friend bool operator==(const HermesModelConfig&, const HermesModelConfig&) = default;
};

// The record as the section's JSON object.
boost::json::object model_config_to_json(const HermesModelConfig& record);
// A JSON object as the record. Error: "Failed to parse Hermes model config: {}" (a field of the wrong
// type, or a value that is not an object).
[[nodiscard]] Result<HermesModelConfig> model_config_from_json(const boost::json::value& value);

// Catalog: name -> entry, the "custom_providers" entries first (file order; a repeated name keeps
// its first place and its last content), then "providers" entries whose display name is new. Each
// entry has its "models" as a list of objects carrying "id", and "_qv_source" ("custom_providers"
// or "providers_dict"; the latter also "name" and "provider_key"). Unusable entries are skipped.
[[nodiscard]] Result<boost::json::object> get_providers();
[[nodiscard]] Result<std::optional<boost::json::value>> get_provider(std::string_view name);

// Fails with "Provider '{}' is managed by Hermes' 'providers:' dict — {} via Hermes Web UI" when
// `name` is only in Hermes' own "providers" (by key or by its "name"); `action` is "edit" or "remove".
[[nodiscard]] Result<void> ensure_provider_writable(const formats::yaml::Value& config, std::string_view name,
                                                    std::string_view action);

// camelCase settings keys to the file's snake_case (an existing snake_case value wins); drops
// "api", "_qv_source" and "provider_key". Top-level keys of an object only.
void sanitize_hermes_provider_keys(boost::json::value& value);
// An object's "models" mapping as a list of entries each carrying its "id".
void denormalize_provider_models_for_read(boost::json::value& value);

// Adds `name` to "custom_providers" or replaces its first entry there (keys of the old entry that
// the new one lacks are kept after the new ones). Returns the backup path, if one was made.
[[nodiscard]] Result<std::optional<std::string>> set_provider(std::string_view name,
                                                              const boost::json::value& settings);
// Removes every "custom_providers" entry named `name`; nothing is written when there is none.
// Then releases the provider's title model. An error after the catalog write is returned although
// the provider is gone from the file.
[[nodiscard]] Result<std::optional<std::string>> remove_provider(std::string_view name);

// The "model" section; none when the file has none.
[[nodiscard]] Result<std::optional<HermesModelConfig>> get_model_config();
// Writes the whole "model" section (its comments and key order are not kept).
[[nodiscard]] Result<std::optional<std::string>> set_model_config(const HermesModelConfig& record);

// After a switch to `name`: "model" gets provider = name and default = the first model id of the
// settings (when it has one), and the title-generation model follows the provider's declared one.
// The whole change runs under one hold of `hermes_write_lock()`, so another engine writer cannot
// slip in between the read and the writes. A failed title sync is only a warning. Returns the
// backup path of the "model" write.
[[nodiscard]] Result<std::optional<std::string>> apply_switch_defaults(std::string_view name,
                                                                       const boost::json::value& settings);

// The settings' "title_generation_model", trimmed; none when missing, not text or empty.
std::optional<std::string_view> declared_title_generation_model(const boost::json::value& settings);

// Moves "auxiliary" → "title_generation" → "model" from `previous` to `desired`, but only while the
// user has not pinned title generation elsewhere (a "provider" other than "auto", a "base_url") and
// the current model is unset, `previous`, or some catalog provider's declared title model.
[[nodiscard]] Result<void> sync_title_generation_model(std::optional<std::string_view> desired,
                                                       std::optional<std::string_view> previous);

// Merges `spec` into "mcp_servers" → `id` (Hermes' own keys of an existing entry win).
[[nodiscard]] Result<void> update_mcp_servers_yaml(std::string_view id, const boost::json::value& spec);
// Removes "mcp_servers" → `id`. Nothing is written when the server is not there.
[[nodiscard]] Result<void> remove_mcp_server_yaml(std::string_view id);

}  // namespace vevodaz::hermes_config
