// services::provider::endpoints: a provider's extra endpoint URLs, as an import link brings them.
//
//   VZ_TRY_VOID(endpoints::add_custom_endpoint(state, AppType::Claude, "p1", " https://relay.example// "));
//   // stores "https://relay.example"
#pragma once

#include <string>
#include <string_view>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/error.h"

namespace vevodaz::services::provider::endpoints {

// The URL as it is stored: white space trimmed, then every trailing "/" removed.
std::string clean_endpoint_url(std::string_view url);

// Stores one more endpoint row for the provider (Database::add_custom_endpoint: no duplicate
// check; a provider without a row fails on the foreign key). A URL that is empty once cleaned is
// refused with the localized "provider.endpoint.url_required" and nothing is stored. Takes no lock
// of its own.
[[nodiscard]] Result<void> add_custom_endpoint(const AppState& state, AppType app, std::string_view provider_id,
                                               std::string_view url);

}  // namespace vevodaz::services::provider::endpoints
