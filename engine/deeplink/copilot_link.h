// GitHub Copilot CLI providers from import links.
//
//   VZ_TRY(CopilotLinkConfig c, CopilotLinkConfig::parse(decoded));   // models and credentials
//   VZ_TRY(boost::json::value s, build_copilot_settings(request, format));
//   // {"provider": {"type": "openai", "wireApi": "completions", "baseUrl": ..., "apiKey": ...},
//   //  "models": [{"id": ...}]}
//
// A provider from a link must hold a literal credential and literal model ids: a text holding
// "${", "{env:" or "{file:" would make the tool read an environment variable or a file, and is
// refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/deeplink/api_format.h"
#include "engine/deeplink/request.h"

namespace vevodaz::deeplink {

struct CopilotLinkConfig {
  std::vector<std::string> models;  // trimmed, without duplicates, in the order found
  std::optional<std::string> base_url;  // trimmed, absent when blank or not a string
  std::optional<std::string> api_key;
  std::optional<std::string> bearer_token;

  // Reads the provider shape ({"provider": {...}, "models": [{"id": ...}]}) or the environment
  // shape ({"env": {"COPILOT_MODEL": ..., "COPILOT_PROVIDER_BASE_URL": ..., ...}} or those keys
  // at the top).
  [[nodiscard]] static Result<CopilotLinkConfig> parse(const boost::json::value& value);
};

[[nodiscard]] Result<boost::json::value> build_copilot_settings(const DeepLinkImportRequest& request,
                                                                std::optional<ApiFormat> format);

}  // namespace vevodaz::deeplink
