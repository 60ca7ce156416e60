// Grok Build providers from import links: the settings object {"config": "<config.toml>"}.
//
//   VZ_TRY(boost::json::value settings, build_grokbuild_settings(request));
//   VZ_TRY(GrokLinkProfile p, GrokLinkProfile::parse(link_toml));
//   VZ_TRY(std::string text, GrokLinkProfile::render(p, "Relay", "grok-4.7", endpoint, key));
//
// A link's own Grok Build configuration is read for one [model."<name>"] table only (the one
// [models] default names, or the only one), keeping thirty allow-listed settings; a table that
// would make Grok run a credential provider or read credentials from this computer is refused.
// `render` writes a fresh file around the link's own model, endpoint, name and key. Every string
// goes through the TOML encoder: a value from the link can never add a key or a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/deeplink/request.h"
#include "engine/formats/tomldoc/item.h"

namespace vevodaz::deeplink {

struct GrokLinkProfile {
  // The chosen model table reduced to the allow-listed keys, in allow-list order.
  formats::tomldoc::Item table = formats::tomldoc::Item::table();
  std::string name;  // the chosen table's key
  std::optional<std::string> model;     // its "model", trimmed, when a non-blank string
  std::optional<std::string> base_url;  // likewise "base_url"
  std::optional<std::string> api_key;   // likewise "api_key"
  bool uses_env_key = false;            // it has an "env_key"

  [[nodiscard]] static Result<GrokLinkProfile> parse(std::string_view text);
  // The configuration text; the arguments are plain text, encoded here. Fails only if the editor
  // could not write the document it was given (which it always can).
  [[nodiscard]] static Result<std::string> render(const GrokLinkProfile& profile, std::string_view name,
                                                  std::string_view model, std::string_view base_url,
                                                  std::string_view api_key);
};

// The Grok Build TOML text of a decoded link configuration: its "config" member when that is a
// string, else the whole value written as TOML.
[[nodiscard]] Result<std::string> grokbuild_config_text(const boost::json::value& value);

// The Grok Build settings object of a request: the fixed template, or the link's profile rendered.
[[nodiscard]] Result<boost::json::value> build_grokbuild_settings(const DeepLinkImportRequest& request);

}  // namespace vevodaz::deeplink
