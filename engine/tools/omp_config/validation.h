// Checks of an Oh My Pi provider entry before it goes into the models file, and the request URL
// a provider's usage query is sent to.
//
//   VZ_TRY_VOID(omp_config::validate_provider(id, settings));   // before any write or save
//   VZ_TRY(std::string url, omp_config::provider_base_url(settings));
//
// Strict about the keys Oh My Pi defines (types, allowed texts, what must come together) and
// silent about keys it does not know, which pass untouched. Every failure is the one error
// Config "omp.errors.invalidProvider"; which rule failed is not said. Reads only its arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::omp_config {

// The request APIs a provider (or a model) may name.
extern const std::span<const std::string_view> kChatApis;
// The APIs only a model may name.
extern const std::span<const std::string_view> kMediaApis;

// Config "omp.errors.invalidProvider".
AppError invalid_provider();

// Checks shared by a provider and a model object: an object; `baseUrl` and `apiKey` non-empty
// text when present; `api` text from one of `api_lists` when present; `headers` an object of
// texts; `compat` and its `whenThinking` compatibility objects.
[[nodiscard]] Result<void> check_common(const boost::json::value& value,
                                        std::span<const std::span<const std::string_view>> api_lists);
// A compatibility object: an object whose known keys have their allowed types and texts.
[[nodiscard]] Result<void> check_compat(const boost::json::value& value);
// A discovery object's `injectV1` (absent or boolean) and `timeoutMs` (absent or a finite number
// above zero).
[[nodiscard]] Result<void> check_type(const boost::json::object& discovery);

// The whole entry, first failing rule wins: a key that is not blank; the common checks; `auth`,
// `authHeader`, `disableStrictTools`, `models`; with models, a base URL, a key (or auth "oauth" or
// "none") and well-formed models; without models, at least one setting; a well-formed discovery.
[[nodiscard]] Result<void> validate_provider(std::string_view key, const boost::json::value& value);

// The provider's non-empty `baseUrl` (unchanged), else the first model's non-empty `baseUrl`.
// Errors: "omp.errors.invalidProvider" for a value that is not an object; InvalidInput "Oh My Pi
// provider has no request URL".
[[nodiscard]] Result<std::string> provider_base_url(const boost::json::value& value);

}  // namespace vevodaz::omp_config
