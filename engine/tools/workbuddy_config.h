// workbuddy_config: WorkBuddy's "models.json", the one file where WorkBuddy reads the models it may
// use. Several engine providers share it with the user's own cards, so every card the engine writes
// carries the owner tag "vantrelProviderId" (the provider id); a write adds, replaces or removes
// one provider's cards and leaves every other card and every other key of the file as it was.
//
//   auto dir = workbuddy_config::data_dir();                       // ~/.workbuddy unless WORKBUDDY_CONFIG_DIR
//   VZ_TRY_VOID(workbuddy_config::validate_provider(settings));
//   VZ_TRY_VOID(workbuddy_config::set_provider("p1", settings));   // p1's cards replaced, 0600
//   VZ_TRY(auto providers, workbuddy_config::get_providers());     // id -> settings, read back
//   VZ_TRY_VOID(workbuddy_config::remove_provider("p1"));
//
// Provider settings: {"vendor", "url", "apiKey", "api" (all optional, shared by every model that
// does not set its own), "models": [{"id", ...card keys}]}. A card is written as the model's "id",
// its other keys, the shared values it lacks, a "name" taken from the vendor when it has none, and
// the owner tag last; reading the cards back gives the settings again.
//
// Every read-merge-write of the file holds MODELS_LOCK (the tool-access layer's clean-up of older
// entries takes it too), so two writers in this process never lose each other's cards. Other
// processes are not locked out; the replacement itself is atomic (staged file and rename). No
// settings override applies to WorkBuddy's directory. When a key is removed from a JSON object
// here, the object's last key moves into its place.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::workbuddy_config {

// The key of a card that names the engine provider owning it.
inline constexpr std::string_view kOwnerTag = "vantrelProviderId";

// Guards every read-merge-write of "models.json" within this process.
inline constinit sync_utils::FileOperationLock MODELS_LOCK;

// $WORKBUDDY_CONFIG_DIR trimmed, when that is not blank; else <home>/.workbuddy. Never fails.
std::filesystem::path data_dir();
// data_dir()/models.json.
std::filesystem::path models_path();

// The file's top-level object: a missing file, or one holding only byte-order marks and white
// space, is an empty object; null is an empty object; an array is {"models": <array>}. Errors:
// `AppError::io` (unreadable), `AppError::json` (not JSON), `AppError::Config` "WorkBuddy
// models.json must be a JSON object" (a text, number or boolean).
[[nodiscard]] Result<boost::json::object> read(const std::filesystem::path& path);

// Provider id -> settings, groups in order of their first card, cards in file order. Cards that
// are not objects or carry no text owner tag belong to nobody and are not listed. A "models" that
// is neither an array nor null fails with `AppError::Config` `WorkBuddy models.json "models" must
// be an array`. Takes MODELS_LOCK for the read.
[[nodiscard]] Result<boost::json::object> get_providers();

// The first broken rule, as `AppError::InvalidInput`: "Add at least one WorkBuddy model", "Every
// WorkBuddy model needs a model ID", "Duplicate WorkBuddy model ID '{}'", "Enter a valid WorkBuddy
// endpoint URL" (each model's own "url", else the provider's, must be an http(s) URL with a host;
// a value containing "${" is taken as written).
[[nodiscard]] Result<void> validate_provider(const boost::json::value& settings);

// Validates, then writes the provider's cards into models_path(). Creates the directory and file.
[[nodiscard]] Result<void> set_provider(std::string_view id, const boost::json::value& settings);
// Removes the provider's cards; a missing file, or a provider that owns no card, writes nothing.
[[nodiscard]] Result<void> remove_provider(std::string_view id);

// The single write path: with settings, the provider's cards are replaced by cards built from
// them (appended after every other card); without, they are removed. "availableModels", when it
// already holds an entry, drops the ids the provider gave up and gains its new ones. A new model
// id already used by another card fails with the localized "workbuddy.model.duplicate" and writes
// nothing. Written as pretty JSON with a final newline, mode 0600, under MODELS_LOCK.
[[nodiscard]] Result<void> update(const std::filesystem::path& path, std::string_view id,
                                  const boost::json::value* settings);

// The trimmed, non-empty "id" texts of the cards owned by `id`, in card order.
std::vector<std::string> provider_model_ids(const boost::json::array& cards, std::string_view id);

// `cards` without every object whose owner tag is a text equal to `id` (byte for byte); the other
// values keep their order. Never fails.
boost::json::array drop_provider_models(boost::json::array cards, std::string_view id);

// Whether the provider is one of WorkBuddy's official sign-in cards: its category is exactly
// "official". Such providers are never written into the models file.
bool is_official_provider(const Provider& provider);

// One provider's settings rebuilt from the cards it owns (in file order): "vendor", "url",
// "apiKey", "api" each from the first card that has the key, then "models": each card without its
// owner tag, without a "name" equal to its own "vendor", and without every shared key whose value
// equals the provider-level one (JSON equality).
boost::json::object workbuddy_provider_settings(std::span<const boost::json::object> entries);

}  // namespace vevodaz::workbuddy_config
