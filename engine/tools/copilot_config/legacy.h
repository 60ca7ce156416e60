// Copilot CLI providers stored in the older form, as the CLI's environment variables
// ({"env": {"COPILOT_PROVIDER_BASE_URL": ..., "COPILOT_MODEL": ..., ...}}), read as cards.
//
//   if (auto card_form = copilot_config::convert_legacy_settings(settings)) settings = *card_form;
//   auto [base_url, key] = copilot_config::usage_credentials(settings);
//
// The conversion happens in memory only; a stored row changes when the provider is saved again.
// It checks nothing (an unknown type is carried over as it is): validation.h does that on save.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

namespace vevodaz::copilot_config {

// Settings in the older form (an "env" object whose COPILOT_PROVIDER_BASE_URL is a text that is not
// blank, and no "provider" object) rewritten into the card form: "provider" (type, wireApi,
// transport, baseUrl, apiKey, bearerToken, azure, headers: those the variables give, trimmed),
// "models" (one entry when a model id is found, else empty), then the other members except "env"
// (a copied "provider" or "models" replaces the built one in its place). None when there is
// nothing to convert. Never fails.
std::optional<boost::json::value> convert_legacy_settings(const boost::json::value& settings);

// The base URL and key of a Copilot provider's usage queries: the card's "baseUrl", and its "apiKey"
// or, when that is not a non-empty text, its "bearerToken"; the card of the converted settings when
// they are in the older form. Empty texts when there is no card. The usage reader the provider
// record is handed for Copilot.
std::pair<std::string, std::string> usage_credentials(const boost::json::value& settings);

}  // namespace vevodaz::copilot_config
