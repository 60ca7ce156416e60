// DeepSeek Harness providers in both forms, and the conversions between them.
//
// The engine keeps a provider's settings as a JSON object (`settings_config`):
//   {name, api, options: {baseURL, apiKey, headers}, models: {<id>: {limit: {context, output},
//    modalities: {input, output}, reasoning, ...}}, apiKeyEnv, ...}
// DeepSeek Harness keeps a provider node under its key in `config.providers` of the llm-pi-ai item
// of every profile file:
//   {api, displayName, baseURL, headers, apiKeyEnv, models: [{id, contextWindow, maxTokens,
//    input, reasoningEfforts, ...}], ...}
// with the key itself held apart in the credentials document and named by `apiKeyEnv`
// ("VANTREL_DSH_MY_GW_2" for the provider key my-gw-2).
//
//   VZ_TRY(auto providers, dsh_config::get_providers());                       // key -> settings
//   VZ_TRY(auto native, dsh_config::native_provider(key, settings, credentials_text));
//   VZ_TRY(auto text, dsh_config::update_provider(profile_text, key, native.node, false));
//
// Object keys keep their place when set again; new keys are appended; a removed key's place is
// taken by the object's last key. Nothing here writes a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::dsh_config {

// The reference name under which the engine stores a provider's key: "VANTREL_DSH_" and the key
// upper-cased with "-" as "_".
std::string api_key_reference(std::string_view key);

// Every provider of every readable profile as settings, the authoritative profile first (its
// copy wins), then the others in `read_paths()` order. A profile that fails to read is logged
// and skipped, unless it is the authoritative one: then its error (invalid YAML named with its
// path) is returned. An unreadable credentials document fails every profile.
[[nodiscard]] Result<boost::json::object> get_providers();

// Whether any target profile holds `key` among its providers.
[[nodiscard]] Result<bool> provider_key_exists(std::string_view key);

struct NativeProvider {
  boost::json::object node;
  std::string credentials_text;  // equal to the text passed in when no key had to be stored
};

// The provider node for `settings` (validated first) and the credentials text to write: a key
// that the settings' `apiKeyEnv` already names (in the document's `refs` or the process
// environment, with exactly that value) stays referenced there; any other key is stored under the
// provider's own reference name and the whole document is written anew.
[[nodiscard]] Result<NativeProvider> native_provider(std::string_view key, const boost::json::value& settings,
                                                     std::string_view credentials_text);

// Reasoning efforts as a node holds them: false stays false; a mapping keeps the entries whose
// level is one of off, minimal, low, medium, high, xhigh, max and whose value is text or null
// ("false" counting as "off" unless "off" is there); anything else, and an empty result, is none.
std::optional<boost::json::value> normalize_reasoning_efforts(const boost::json::value& value);

// The provider node of `key` converted to settings, with `api_key` as its key.
boost::json::object node_to_settings(std::string_view key, const boost::json::object& node, std::string api_key);

// The profile text with `node` set under `key` in the llm-pi-ai item's providers (in its place,
// or appended), or with `key` removed when `node` is none (the text unchanged when it is not
// there). With `refuse_if_exists`, a key already present is the AppError::Conflict
// "DeepSeek Harness provider '<key>' already exists". The whole llm-pi-ai item is written anew
// and spliced in place of the old one.
[[nodiscard]] Result<std::string> update_provider(std::string_view text, std::string_view key,
                                                  const std::optional<boost::json::object>& node,
                                                  bool refuse_if_exists);

}  // namespace vevodaz::dsh_config
