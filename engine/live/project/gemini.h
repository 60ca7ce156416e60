// live::project::gemini: what a Gemini CLI provider puts into Gemini's two live files: its own
// ".env" variables, and the authentication type and model name of settings.json.
//
//   GeminiProjection p = GeminiProjection::of(provider.settings_config, /*official=*/false);
//   DotenvPatch env;  env.set = p.env;  env.clear = &live::floor::gemini_floor_env;
//   JsonPatch settings = p.settings_patch();
//   GeminiProjection routed = p.proxy_contract(proxy_url, kProxyPlaceholderKey);
//   boost::json::value record = routed.to_value();     // what the mode controller keeps
//
// The .env patch clears every provider-owned variable before writing these, so nothing of the
// previous provider survives. All operations are pure and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/live/patch/json.h"

namespace vevodaz::live::project {

inline constexpr std::string_view kGeminiApiKeyAuth = "gemini-api-key";
inline constexpr std::string_view kGeminiOauthAuth = "oauth-personal";

struct GeminiProjection {
  std::vector<std::pair<std::string, std::string>> env;  // provider-owned .env variables, in order
  std::optional<boost::json::value> model;                // settings.json model.name, any JSON type
  std::optional<std::string> auth_type;                   // kGeminiApiKeyAuth or kGeminiOauthAuth

  // The "env" members that live::floor::gemini_floor_env accepts and that are strings (others are
  // skipped), "/config/model/name" unless missing or null, and "oauth-personal" for an official
  // (Google sign-in) provider, else "gemini-api-key".
  static GeminiProjection of(const boost::json::value& settings, bool official);

  // The proxy form: this projection's "GEMINI_MODEL", then "GOOGLE_GEMINI_BASE_URL" = proxy_url and
  // "GEMINI_API_KEY" = key; every other variable left out; the same model; API-key auth.
  GeminiProjection proxy_contract(std::string_view proxy_url, std::string_view key) const;

  // Sets (or, when absent, removes) security.auth.selectedType and model.name; nothing else.
  JsonPatch settings_patch() const;

  // {"env": [[key, value], ...], "selectedType": text or null, "modelName": value or null}.
  boost::json::value to_value() const;

  friend bool operator==(const GeminiProjection&, const GeminiProjection&) = default;
};

}  // namespace vevodaz::live::project
