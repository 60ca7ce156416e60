// The Provider record an import request turns into, for every tool kind.
//
//   VZ_TRY(DeepLinkImportRequest full, parse_and_merge_config(request));
//   VZ_TRY(Provider p, build_provider_from_request(AppType::Claude, full));
//   p.settings_config;   // {"env": {"ANTHROPIC_AUTH_TOKEN": ..., "ANTHROPIC_BASE_URL": ...}}
//   p.meta;              // usage query, apiFormat, Claude Desktop mode and routes, as they apply
//
// The record is complete but for its id (the importer gives it one) and is not stored. The API
// format and the link values are checked once more; each tool kind's settings object is built by
// its builder; a coding-plan endpoint gets its vendor's usage query. A Claude configuration seeds
// only the "ANTHROPIC_" members of its "env": an untrusted link must not set variables that
// reroute Claude Code's traffic or wrap its shell. Pure: no file, no database, no network.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/deeplink/api_format.h"
#include "engine/deeplink/request.h"

namespace vevodaz::deeplink {

[[nodiscard]] Result<Provider> build_provider_from_request(AppType app, const DeepLinkImportRequest& request);

// The usage key when it differs from the provider's own key (both trimmed); none when absent,
// blank or the same.
std::optional<std::string> usage_api_key_override(const DeepLinkImportRequest& request);
// The usage base URL (trimmed, trailing "/" removed) when it differs from the primary endpoint
// compared the same way; none when absent, empty or the same.
std::optional<std::string> usage_base_url_override(const DeepLinkImportRequest& request);

// OpenClaw's provider entry: "baseUrl" (when the endpoint is not empty), "apiKey" (when given),
// "api", "models" (when a model is given).
boost::json::value build_additive_app_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format);

}  // namespace vevodaz::deeplink
