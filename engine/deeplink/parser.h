// Import links: "vevodaz://v1/import?resource=<provider|mcp|skill|prompt>&<parameters>".
//
//   VZ_TRY(DeepLinkImportRequest r, parse_deeplink_url(
//       "vevodaz://v1/import?resource=provider&app=codex&name=Relay&endpoint=https://relay.example/v1"));
//   r.app;        // "codex"
//   VZ_TRY_VOID(check_link_values(AppType::Pi, r));   // refuses "$HOME", "${X}", "{file:...}" for Pi
//
// The link is read by the URL standard's rules: the scheme in any case, the host exactly "v1", the
// path exactly "/import", the query decoded as application/x-www-form-urlencoded (a repeated
// parameter keeps its last value, names are case-sensitive, unknown names are ignored) and the
// fragment ignored. Each resource's reader then checks its parameters in a fixed order and the
// first fault is the result, as an invalid-input AppError.
//
// Links are untrusted. A value that a catalog tool would expand into a command, an environment
// variable or a local file is refused (check_link_values), and a link that asks for its
// configuration to be fetched from a URL is refused. Parsing is a pure function of the text (the
// Oh My Pi key check alone reads the environment and Oh My Pi's ".env" files).
#pragma once

#include <string>
#include <string_view>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/deeplink/request.h"
#include "engine/formats/url/form_urlencoded.h"

namespace vevodaz::deeplink {

using LinkParams = formats::url::FormParams;

[[nodiscard]] Result<DeepLinkImportRequest> parse_deeplink_url(std::string_view link);

// The resource readers: `params` is the decoded query; `version` and `resource` become the
// record's fields.
[[nodiscard]] Result<DeepLinkImportRequest> parse_provider_deeplink(const LinkParams& params, std::string version,
                                                                    std::string resource);
[[nodiscard]] Result<DeepLinkImportRequest> parse_mcp_deeplink(const LinkParams& params, std::string version,
                                                               std::string resource);
[[nodiscard]] Result<DeepLinkImportRequest> parse_skill_deeplink(const LinkParams& params, std::string version,
                                                                 std::string resource);
[[nodiscard]] Result<DeepLinkImportRequest> parse_prompt_deeplink(const LinkParams& params, std::string version,
                                                                  std::string resource);

// For the catalog tools (the kinds `spec(app).additive` marks), refuses the first of name, endpoint,
// apiKey and model that the tool would expand: "${", "{env:" and "{file:" everywhere; for Pi also
// "$" before a letter or "_", and a key starting with "!" (a command); for Oh My Pi also a key
// that names an environment variable or that its key resolution would change. Other kinds pass.
[[nodiscard]] Result<void> check_link_values(AppType app, const DeepLinkImportRequest& request);

// Whether `text` holds "${", "{env:" or "{file:"; with `dollar_names`, also "$" directly followed
// by an ASCII letter or "_".
bool has_dynamic_reference(std::string_view text, bool dollar_names);

}  // namespace vevodaz::deeplink
