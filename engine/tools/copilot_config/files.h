// Reading GitHub Copilot CLI's two files: settings.json (the CLI's own settings; the engine reads
// its selected model and never writes it) and providers.json (the bring-your-own-model cards and
// their model entries, which the engine adds, replaces and removes: writes.h).
//
//   VZ_TRY(auto providers, copilot_config::get_providers());        // card name -> settings
//   VZ_TRY(auto current, copilot_config::current_provider());       // the card of the selected model
//   VZ_TRY(boost::json::array entries, copilot_config::model_entries("main", settings));
//
// Provider settings of a card (the row's settings) are {"provider": the card without "name",
// "models": its entries without "provider", and without a "maxPromptTokens" that merely restates
// the derived limit}, plus optional "env" and "reasoningEffort". `provider_entry` and
// `model_entries` turn them into what providers.json holds; `get_providers` turns it back.
//
// settings.json is read leniently (strict JSON, then JSON5); providers.json strictly, because the
// CLI itself refuses anything else there. Nothing here writes or creates a file, takes a lock or
// caches: the readers may run beside a writer and then see the old or the new file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/tools/copilot_config.h"

namespace vevodaz::copilot_config {

// One of the CLI's JSON files read leniently: none when missing; an empty object for a text that is
// blank; strict JSON, else JSON5. Errors: AppError::io with the path (also for text that is not
// UTF-8); the configuration errors "Invalid Copilot CLI JSON {path}: {JSON5 reader's error}" and
// "Copilot CLI {path} must be a JSON object".
[[nodiscard]] Result<std::optional<boost::json::object>> read_json_document(const std::filesystem::path& path);
// read_json_document(settings_path()).
[[nodiscard]] Result<std::optional<boost::json::object>> read_settings_document();

// The file's bytes, none when it does not exist; other failures are AppError::io with the path.
[[nodiscard]] Result<std::optional<std::string>> read_raw(const std::filesystem::path& path);
// The providers document from its bytes (none: an empty object). Strict JSON only. Errors:
// "copilot.providers.invalid_json" (not UTF-8, not JSON) and "copilot.providers.invalid_shape" (not an
// object, or "providers"/"models" present and not arrays, null included). `path` only names the file.
[[nodiscard]] Result<boost::json::object> parse_providers(const std::filesystem::path& path,
                                                          const std::optional<std::string>& bytes);
// read_raw, then parse_providers.
[[nodiscard]] Result<boost::json::object> read_providers(const std::filesystem::path& path);

// The names of the document's cards: every element of "providers" that is an object with a string
// "name", in order (other elements are ignored, never refused).
std::vector<std::string> card_names(const boost::json::value& document);

// settings.json's "model" trimmed, when it is a text that is not blank; none otherwise or when the
// file is missing. Read and parse errors are returned.
[[nodiscard]] Result<std::optional<std::string>> selected_model();
// The card that owns `selected` ("<card>/<model id>"): the text before the first "/" when it is not
// empty and is a card name of `document`; none otherwise.
std::optional<std::string> current_provider_in(const std::optional<std::string>& selected,
                                               const boost::json::value& document);
// The card the CLI uses now: selected_model, then the providers file (its errors returned even when
// nothing is selected), then current_provider_in.
[[nodiscard]] Result<std::optional<std::string>> current_provider();

// The CLI's cards as provider settings, card name -> {"provider", "models"}, in file order; a later
// card with a name seen before replaces the earlier one's value in the earlier one's place.
[[nodiscard]] Result<boost::json::object> get_providers();

// The prompt budget an entry's numbers imply: maxContextWindowTokens - maxOutputTokens when both
// are JSON numbers, the window finite, the output finite and not negative, and the difference a
// whole number from 1 to 4294967295; none otherwise. Pure.
std::optional<std::uint64_t> derived_max_prompt_tokens(const boost::json::object& entry);

// The entries `settings` contributes to providers.json, in order: "id" (when the model has one),
// "provider" = `id`, the model's other members except "id" and "provider", then a derived
// "maxPromptTokens" when the model has none. No "models": an empty list. Errors:
// "copilot.validation.models_not_array", "copilot.validation.model_not_object" (the first element
// that is not an object; no partial list).
[[nodiscard]] Result<boost::json::array> model_entries(std::string_view id, const boost::json::value& settings);
// The card: "name" = `id`, then the members of settings' "provider" other than its own "name".
// Error: "copilot.validation.provider_not_object".
[[nodiscard]] Result<boost::json::object> provider_entry(std::string_view id, const boost::json::value& settings);

// Whether providers.json has a card named `id`. Read and parse errors are returned, never false.
[[nodiscard]] Result<bool> provider_key_exists(std::string_view id);

// What the settings ask of the CLI itself.
struct CopilotProjection {
  std::optional<std::string> model;             // env.COPILOT_MODEL, trimmed, when not blank
  std::optional<std::string> reasoning_effort;  // reasoningEffort, trimmed, when not blank
  static CopilotProjection of(const boost::json::value& settings);
  friend bool operator==(const CopilotProjection&, const CopilotProjection&) = default;
};
// True when the settings name a model of the CLI's own (CopilotProjection::of finds a model).
bool has_managed_content(const boost::json::value& settings);

// The CLI's live configuration as provider settings: {"env": {...}} with COPILOT_MODEL = the stored
// "model" (untrimmed) unless that selects a model of a card. A providers.json that cannot be read
// counts as having no cards here. Errors: "copilot.config.missing" when settings.json is missing;
// settings.json's read and parse errors.
[[nodiscard]] Result<boost::json::value> read_live_settings();

}  // namespace vevodaz::copilot_config
