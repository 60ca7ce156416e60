// OpenCode's model providers: the older section "provider" (format v1) and the native V2 section
// "providers" of the configuration file, each member one provider keyed by its id.
//
//   VZ_TRY(auto fragment, opencode_config::provider_fragment(id, settings, recorded_format));
//   if (fragment.second == OpenCodeConfigFormat::V2) VZ_TRY_VOID(opencode_config::validate_native_provider(id, fragment.first));
//   VZ_TRY_VOID(opencode_config::set_provider_with_format(id, fragment.first, fragment.second));
//   VZ_TRY(auto listing, opencode_config::get_providers_with_format());   // file order, V2 preferred
//
// A native entry is only trusted once `native_provider_problem` finds nothing wrong with it: an
// invalid one in the user's file is left out of the listing (with a warning), never blocks a v1
// write and is never removed alongside a v1 entry: the user's text stays as they wrote it.
// Writes and removals run the edit cycle of document.h; listing and the checks take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider_meta_records.h"

namespace vevodaz::opencode_config {

// The recorded format when one is given; otherwise read from the entry's keys: "npm", "options"
// or "api" make v1; else "package", "settings", "headers", "body" or "canonical" make V2; else v1.
OpenCodeConfigFormat provider_format(const boost::json::value& entry, std::optional<OpenCodeConfigFormat> format);

// The one entry of stored provider settings that goes into the file, with its format. Settings
// that hold a whole configuration ("$schema", "provider" or "providers") are cut down to the id's
// member (V2 preferred when valid); an id in neither section is "provider.opencode.fragment_missing".
[[nodiscard]] Result<std::pair<const boost::json::value*, OpenCodeConfigFormat>> provider_fragment(
    std::string_view id, const boost::json::value& settings, std::optional<OpenCodeConfigFormat> format);

// One listed provider.
struct ListedProvider {
  std::string id;
  boost::json::value entry;
  OpenCodeConfigFormat format = OpenCodeConfigFormat::V1;
};

// Every v1 entry in file order, then every valid V2 entry (replacing a v1 entry of the same id in
// its place, else appended). Errors: those of resolving and loading the file.
[[nodiscard]] Result<std::vector<ListedProvider>> get_providers_with_format();
// The same listing as id -> entry.
[[nodiscard]] Result<boost::json::object> get_providers();

// None for a valid native V2 entry; else the first invalid field ("settings", "models.m1.limit",
// or "" when the entry is not an object).
std::optional<std::string> native_provider_problem(const boost::json::value& entry);
// "provider.opencode.native_not_object" or "provider.opencode.native_invalid_field".
[[nodiscard]] Result<void> validate_native_provider(std::string_view id, const boost::json::value& entry);
bool native_model_settings(const boost::json::value& value);
bool native_compatibility(const boost::json::value& value);
bool native_cost(const boost::json::value& value);

// Writes the entry into "providers" (V2, validated first) or "provider" (v1, refused while a valid
// V2 entry of the id exists). A V2 write into a "providers" that is not an object is refused; a
// v1 write replaces a "provider" that is not an object (with a warning).
[[nodiscard]] Result<void> set_provider_with_format(std::string_view id, const boost::json::value& entry,
                                                    OpenCodeConfigFormat format);

// Removes the id from both sections (a V2 entry beside a removed v1 entry only when it is valid).
// An id in neither section writes nothing.
[[nodiscard]] Result<void> remove_provider(std::string_view id);

// True when `name` equals a prefix or continues it with "@" ("oh-my-openagent@latest").
bool matches_any_plugin_prefix(std::string_view name, const std::vector<std::string_view>& prefixes);

}  // namespace vevodaz::opencode_config
