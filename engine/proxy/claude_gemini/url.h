// The upstream URL of one Gemini generateContent call, from the provider's base URL and the
// request's endpoint ("/v1beta/models/{model}:streamGenerateContent?alt=sse").
//
//   gemini_url::resolve_gemini_native_url("https://host/v1beta/", endpoint, false);
//   // "https://host/v1beta/models/{model}:streamGenerateContent?alt=sse"
//
// A base may be an origin, an origin with a path prefix, a version ("/v1beta", "/v1"), a Gemini or
// OpenAI-compatible endpoint path, or a model method URL: the version, compatibility suffix or
// "/models/..." tail is cut and the endpoint put in its place, so trailing or doubled slashes never
// produce "//". With the full-URL option a complete method URL (a Vertex AI URL with project,
// location and model, or any URL on a host that is not Google's) is used as it is, only the
// queries being merged. Queries of base and endpoint are joined, base pieces first, empty pieces
// dropped; a fragment of the base is dropped. Pure text work: never fails, no URL parser involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vevodaz::proxy::gemini_url {

std::string resolve_gemini_native_url(std::string_view base_url, std::string_view endpoint, bool full_url);

// (origin, path): the origin runs to the first "/" after "://"; without either, all is origin.
std::pair<std::string_view, std::string_view> split_origin_and_path(std::string_view text);

// The non-empty "&" pieces of both queries, base first; none when no piece is left.
std::optional<std::string> merge_queries(std::optional<std::string_view> base_query,
                                         std::optional<std::string_view> endpoint_query);

}  // namespace vevodaz::proxy::gemini_url
