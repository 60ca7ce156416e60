// The value routines of import links: URL checks, tolerant Base64, the homepage guessed from an
// endpoint, the primary endpoint, and the decoding of a link's own configuration.
//
//   VZ_TRY_VOID(validate_url(homepage, "homepage"));
//   VZ_TRY(std::string script, decode_base64_param("usage_script", *request.usage_script));
//   infer_homepage_from_endpoint("http://api-eu.example.com:8443/v1");   // "https://eu.example.com"
//   get_primary_endpoint(request);                                       // first endpoint, trimmed
//   VZ_TRY(std::optional<boost::json::value> config, decode_link_config(request));
//
// Every refusal is an invalid-input AppError ("无效输入: " and the message) except a TOML
// configuration that cannot be turned into JSON, a plain-message error. All of this is pure: no
// file, no network, no environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/deeplink/request.h"

namespace vevodaz::deeplink {

// The invalid-input error every refusal of a link is.
inline AppError invalid_link(std::string message) { return AppError::invalid_input(std::move(message)); }

// What is wrong with bytes that should be UTF-8 ("invalid UTF-8 sequence at byte 5"); none when
// they are well-formed.
std::optional<std::string> utf8_fault(std::string_view bytes);

// Succeeds when `url` parses as an absolute URL whose scheme is http or https. `field` names the
// value in the messages ("homepage", "endpoint[2]"). Host, port, path and credentials of any form
// pass.
[[nodiscard]] Result<void> validate_url(std::string_view url, std::string_view field);

// Base64 as links carry it, repaired where it can be: line breaks at both ends are dropped, a
// space is tried as the "+" a form decoder turned into it, missing "=" are tried, and each
// candidate goes through the strict standard and URL-safe decoders with and without padding. The
// first success gives the bytes (not necessarily UTF-8). Failure names `field` and the last
// decoder's complaint, in Chinese.
[[nodiscard]] Result<std::string> decode_base64_param(std::string_view field, std::string_view value);

// "https://" and the endpoint's host, without a leading "api." or "api-"; none when the endpoint
// is no URL or has no host. Scheme, port and path are dropped.
std::optional<std::string> infer_homepage_from_endpoint(std::string_view endpoint);

// The text of `endpoint` before its first ",", trimmed; "" without an endpoint.
std::string get_primary_endpoint(const DeepLinkImportRequest& request);

// The configuration the link carries as a JSON value (a TOML one converted, tables to objects),
// none when it carries none. A request with `config_url` but no `config` is refused: nothing is
// ever fetched.
[[nodiscard]] Result<std::optional<boost::json::value>> decode_link_config(const DeepLinkImportRequest& request);

}  // namespace vevodaz::deeplink
