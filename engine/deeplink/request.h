// DeepLinkImportRequest: one parsed import link, the record every step of an import reads.
//
//   VZ_TRY(auto request, deeplink::parse_deeplink_url(
//       "vevodaz://v1/import?resource=provider&app=codex&name=-&model=-"));
//   request.api_key = key;                  // a caller may set further fields before importing
//   request.enabled = true;
//
// A plain value: one optional field per link parameter, absent unless the link carried it (and,
// for flags and the interval, carried it in the accepted form). Fields that do not belong to the
// link's resource are always absent. Texts are kept exactly as the link had them unless the
// reader of that parameter normalises them (the icon, the icon URL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vevodaz::deeplink {

struct DeepLinkImportRequest {
  std::string version;   // "v1"
  std::string resource;  // "provider", "mcp", "skill" or "prompt"
  std::optional<std::string> app;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> homepage;
  // One or more base URLs separated by ","; the first is the primary endpoint.
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> icon;
  std::optional<std::string> icon_url;
  std::optional<std::string> model;
  std::optional<std::string> notes;
  std::optional<std::string> haiku_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> opus_model;
  std::optional<std::string> api_format;
  std::optional<std::string> content;
  std::optional<std::string> description;
  std::optional<std::string> apps;
  std::optional<std::string> repo;
  std::optional<std::string> directory;
  std::optional<std::string> branch;
  // Base64 text of the tool's own configuration, read by decode_link_config.
  std::optional<std::string> config;
  std::optional<std::string> config_format;
  // Never filled by the link reader (a link carrying configUrl is refused).
  std::optional<std::string> config_url;
  std::optional<bool> usage_enabled;
  std::optional<std::string> usage_script;  // Base64 text
  std::optional<std::string> usage_api_key;
  std::optional<std::string> usage_base_url;
  std::optional<std::string> usage_access_token;
  std::optional<std::string> usage_user_id;
  std::optional<std::uint64_t> usage_auto_interval;

  friend bool operator==(const DeepLinkImportRequest&, const DeepLinkImportRequest&) = default;
};

}  // namespace vevodaz::deeplink
