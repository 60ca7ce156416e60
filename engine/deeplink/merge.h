// Completing an import request from the configuration its link carries.
//
//   VZ_TRY(DeepLinkImportRequest full, parse_and_merge_config(request));
//   // a link with only config={"env":{"ANTHROPIC_AUTH_TOKEN":..,"ANTHROPIC_BASE_URL":..}} now has
//   // api_key, endpoint and homepage
//
// A merge only fills what is missing (API key, endpoint or homepage absent or empty; a model
// absent) and never changes a value the link set. Each tool family reads the configuration in
// its own shape. Links are untrusted: a configuration that supplies its key indirectly through
// env_key is refused, and for the catalog tools the merged values go through check_link_values
// again. Merges work on a copy, so a failure leaves the caller's request as it was.
#pragma once

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/deeplink/request.h"

namespace vevodaz::deeplink {

// The request completed from its decoded configuration; an unchanged copy when it has none, is
// not a provider link or names no tool.
[[nodiscard]] Result<DeepLinkImportRequest> parse_and_merge_config(const DeepLinkImportRequest& request);

// The merges by tool family; `config` is the decoded configuration.
[[nodiscard]] Result<void> merge_claude_config(DeepLinkImportRequest& request, const boost::json::value& config);
[[nodiscard]] Result<void> merge_gemini_config(DeepLinkImportRequest& request, const boost::json::value& config);
[[nodiscard]] Result<void> merge_agy_config(DeepLinkImportRequest& request, const boost::json::value& config);
[[nodiscard]] Result<void> merge_codex_config(DeepLinkImportRequest& request, const boost::json::value& config);
[[nodiscard]] Result<void> merge_copilot_config(DeepLinkImportRequest& request, const boost::json::value& config);
[[nodiscard]] Result<void> merge_grokbuild_config(DeepLinkImportRequest& request, const boost::json::value& config);
[[nodiscard]] Result<void> merge_additive_config(DeepLinkImportRequest& request, const boost::json::value& config);

}  // namespace vevodaz::deeplink
