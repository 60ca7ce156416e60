// What the provider's settings (and a built-in list) say about a model's input: text only, or
// image input accepted. The media sanitizer asks before it sends a request upstream; the Codex
// writer uses the built-in list to declare input modalities.
//
//   using namespace vevodaz::model_capabilities;
//   if (is_text_only_model_from_settings(provider.settings_config, "glm-5.1", true)) strip_media();
//   switch (image_input_capability_from_settings(settings, model, use_list)) { ... }
//
// Model entries are looked up in the settings at "modelCatalog"."models", then "modelCatalog",
// then "models" (each an array of entries or an object of model id to entry), in document order.
// Model ids compare after normalising (blanks, a leading "models/", ASCII case, a trailing "[1m]")
// and also by their last "/" segment, so "vendor/Model" matches "model". All functions are pure,
// never fail and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::model_capabilities {

enum class ImageInputCapability : std::uint8_t { Supported, Unsupported, Undecided };

// Trimmed, every leading "models/" removed (exact case), trimmed, ASCII lower-cased, a trailing
// "[1m]" removed and trimmed once more.
std::string normalize_model_id(std::string_view id);
// Equal normalised ids, or equal after taking the last "/" segment of either or both. An empty
// id matches nothing.
bool model_ids_match(std::string_view a, std::string_view b);
// Whether an entry describes `model`: by its key in an object container (when given), else its
// "model", "id" or "name" string.
bool model_entry_matches(const boost::json::value& entry, std::optional<std::string_view> key, std::string_view model);
// True when the entry's input modalities are only "text"; false when they list anything else or
// nothing, or when there are none but the entry has a boolean image flag; none when undecided.
std::optional<bool> explicit_text_only(const boost::json::value& entry);
// The entry's boolean image flag; else whether its input modalities list "image"; else none.
std::optional<bool> explicit_image_support(const boost::json::value& entry);
// Whether the model's last segment is one of the models known to accept text only.
bool is_confirmed_text_only_model(std::string_view model);

// The first matching entry that decides; else, with `use_confirmed_list`, the built-in list.
bool is_text_only_model_from_settings(const boost::json::value& settings, std::string_view model,
                                      bool use_confirmed_list);
ImageInputCapability image_input_capability_from_settings(const boost::json::value& settings, std::string_view model,
                                                          bool use_confirmed_list);

}  // namespace vevodaz::model_capabilities
