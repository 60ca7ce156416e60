// Importing a provider link: the request becomes a stored provider of one tool kind.
//
//   VZ_TRY(auto request, deeplink::parse_deeplink_url(link));
//   request.enabled = true;                                   // also make it the tool's current provider
//   VZ_TRY(std::string id, deeplink::import_provider_from_deeplink(state, std::move(request)));
//
// The import completes the request from the configuration the link carries, insists on the values
// a provider cannot live without (app, name, key unless Copilot, endpoint, homepage given or
// inferable), builds the record, gives it an id and stores it through the provider service. Every
// check and the building come first: a failure there leaves nothing behind. Once stored, the extra
// endpoints are added one by one (a refused one is logged and skipped) and, where the link asks
// for it, the provider is switched to; a failing switch is returned and leaves the stored provider
// in place, not current.
//
// Runs on the caller's thread and takes no lock of its own: the provider service takes its locks
// inside each operation, so call it from a blocking worker, never from an executor thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/deeplink/request.h"

namespace vevodaz::deeplink {

// The new provider's id. Refusals are invalid-input errors ("无效输入: " and the message); the
// errors of the merge, the record builder and the provider service come back unchanged. `clock`
// gives the milliseconds of the time-stamped ids; an id the tool already has moves on a
// millisecond at a time until it is free, so an import never replaces an existing row.
[[nodiscard]] Result<std::string> import_provider_from_deeplink(const AppState& state, DeepLinkImportRequest request,
                                                                const Clock& clock = Clock::system());

// A GitHub Copilot CLI provider key that neither the database nor Copilot's providers file holds:
// the name's slug cut to 56 bytes, then "-2" up to "-999", and past those a random suffix. The
// database is asked first; either lookup's failure is returned.
[[nodiscard]] Result<std::string> copilot_link_provider_id(const AppState& state, std::string_view name);

// Prefixes every key of the settings' "models" object with "{provider_id}/", keeping order and
// values. Settings without a "models" object are left alone.
void namespace_kimi_models(boost::json::value& settings, std::string_view provider_id);

// The ASCII slug of a name: its runs of ASCII letters and digits, lower-cased, joined with "-";
// "provider" when there are none.
std::string provider_name_slug(std::string_view name);

// The name reduced to Unicode letters, digits, "-" and "_", fully lower-cased, then "-" and the
// milliseconds since the Unix epoch.
std::string timestamped_provider_id(std::string_view name, const Clock& clock);

}  // namespace vevodaz::deeplink
