// The checks a GitHub Copilot CLI provider passes before anything is saved or written. The CLI
// refuses to start when providers.json holds a field it does not know, so every card the engine
// writes, and every document it is about to write, is checked here first.
//
//   VZ_TRY_VOID(copilot_config::validate_provider(id, settings));          // before a row is saved
//   VZ_TRY_VOID(copilot_config::validate_document(document, "main"));      // before providers.json is written
//   VZ_TRY_VOID(copilot_config::check_default(selected, document, "main", std::nullopt));  // removal
//
// Each check reports the first rule that fails, as a localized error of messages.h (key, Chinese and
// English text); a label names the object at fault ("providers[0]", "provider "main"", "models[2]",
// "model "main/gpt-x"", "model "main/gpt-x".systemMessage.sections.tone"). Unknown fields are refused
// only on the card being saved and its models: another program's cards are the CLI's business.
// All functions are pure: no file, no lock, no log.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::copilot_config {

// A provider's stored settings: not an object, a bad reasoningEffort, then either the card form
// (any settings with a "provider" member: validate_card) or the env form (texts without control
// characters, CR and LF allowed in COPILOT_PROVIDER_HEADERS only; null passes).
[[nodiscard]] Result<void> validate_provider(std::string_view id, const boost::json::value& settings);
// Card-form settings as the card they become: the id (non-empty, no "/", white space or control
// character, at most 64 characters), "provider" an object, an http(s) base URL with a host, at least
// one model, no control character anywhere in the card or its entries, then validate_document.
[[nodiscard]] Result<void> validate_card(std::string_view id, const boost::json::value& settings);
// A whole providers.json document. With `id`, that card and its models also get the unknown-field,
// token-limit and system-message rules.
[[nodiscard]] Result<void> validate_document(const boost::json::value& document,
                                             std::optional<std::string_view> id = std::nullopt);
// A model's "systemMessage"; `model_label` is the model's label ("model "main/gpt-x"").
[[nodiscard]] Result<void> validate_system_message(const boost::json::object& system_message,
                                                   std::string_view model_label);
// The guard that keeps the CLI's selected model ("<card>/<model id>") from being removed with its
// card (no `new_settings`) or dropped from it (new settings without a model of that id). A selection
// that names no card of `document`, or another card, never blocks anything.
[[nodiscard]] Result<void> check_default(const std::optional<std::string>& selected, const boost::json::value& document,
                                         std::string_view provider_name,
                                         const std::optional<boost::json::value>& new_settings);

// The shared checks. Each passes an absent key. `check_enum`: exactly one of `allowed`;
// `check_kind`: a string (`kKindString`) or an object (`kKindObject`); `check_unknown_keys`: the
// first key in document order outside `accepted`.
inline constexpr std::string_view kKindString = "a string";
inline constexpr std::string_view kKindObject = "an object";
[[nodiscard]] Result<void> check_enum(const boost::json::object& object, std::string_view label, std::string_view key,
                                      std::initializer_list<std::string_view> allowed);
[[nodiscard]] Result<void> check_kind(const boost::json::object& object, std::string_view label, std::string_view key,
                                      std::string_view kind);
[[nodiscard]] Result<void> check_unknown_keys(const boost::json::object& object, std::string_view label,
                                              std::initializer_list<std::string_view> accepted);

// The path of the first text or member key holding a control character (U+0000 to U+001F, U+007F to
// U+009F), depth first in document order: "providers[0].headers.X-Team", "models[1].id". A key
// with one yields its own path without its value being visited.
std::optional<std::string> first_control_char(const boost::json::value& value);

}  // namespace vevodaz::copilot_config
