/*
 * Works out which upstream URL a request goes to. plan_upstream_url does this in two steps: it
 * first rewrites the client's endpoint for the provider's API format, then joins the result to the
 * base URL, and the first matching branch wins in each step. The query travels both inside the
 * rewritten endpoint and on its own, because a base URL that is already complete takes only the
 * query. Standalone Codex endpoints may instead replace the known path at the end of such a base
 * URL. is_streaming_request stands apart and only reads the request.
 */
#include "engine/proxy/forwarder/endpoint.h"

#include <array>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/forwarder/headers.h"

namespace vevodaz::proxy::forwarder {
namespace {

// Suffixes are compared with paths that were lower-cased and stripped of trailing slashes, so
// entries here must be lower-case and must not end in a slash.
constexpr std::array<std::string_view, 2> kAlphaSearchSources = {"/responses/compact", "/responses"};
constexpr std::array<std::string_view, 5> kImagesSources = {"/images/generations", "/images/edits",
                                                           "/chat/completions", "/responses/compact", "/responses"};

// Returns a view into the argument, which must outlive it; a text of slashes alone becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) { return lower_ascii(text); }

// The query pieces that survive a filter, rejoined with "&".
template <typename Keep>
std::string filter_query(std::string_view query, Keep keep) {
  std::string out;
  std::size_t start = 0;
  // The bound is <= so that an empty last piece is still visited; `start` then becomes size + 1
  // and the loop ends. Empty pieces are dropped, so "a=1&&b=2" comes back as "a=1&b=2".
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty() && keep(piece)) {
      if (!out.empty()) out.push_back('&');
      out.append(piece);
    }
    start = end + 1;
  }
  return out;
}

// Copies the view, since the rewrite result may outlive the endpoint text it was cut from.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// `path`, then "?" and the query when the query is non-empty; the query comes back as given.
EndpointRewrite with_query(std::string path, std::optional<std::string_view> query) {
  // For "/v1/responses?" the query is present but empty: the path loses its "?", while the
  // returned query remains an empty string and not nullopt.
  if (query && !query->empty()) {
    path.push_back('?');
    path.append(*query);
  }
  return EndpointRewrite{std::move(path), owned(query)};
}

bool format_needs_translation(std::string_view format) {
  return format == "openai_chat" || format == "openai_responses" || format == "gemini_native";
}

}  // namespace

bool is_streaming_request(std::string_view endpoint, const boost::json::value& body, const HeaderMap& headers) {
  if (const auto* object = body.if_object()) {
    // Only a JSON true counts; "true" or 1 does not. A false does not settle the answer either:
    // the endpoint and the Accept header can still make the request a streaming one.
    if (const auto* stream = object->if_contains("stream"); stream && stream->is_bool() && stream->get_bool()) {
      return true;
    }
  }
  if (endpoint.find("streamGenerateContent") != std::string_view::npos) return true;
  if (endpoint.find("alt=sse") != std::string_view::npos) return true;
  // A header value that is not readable text is treated as if it were missing.
  if (auto accept = headers.get("accept"); accept && is_readable_header_text(*accept)) {
    return accept->find("text/event-stream") != std::string_view::npos;
  }
  return false;
}

std::optional<CodexStandaloneEndpoint> CodexStandaloneEndpoint::from_effective_endpoint(std::string_view endpoint) {
  // The query is cut off and the rest must match in full, so "/v1/images/edits" is not a
  // standalone endpoint.
  std::string_view path = split_endpoint_and_query(endpoint).first;
  if (path == "/alpha/search") return AlphaSearch;
  if (path == "/images/generations") return ImagesGenerations;
  if (path == "/images/edits") return ImagesEdits;
  return std::nullopt;
}

bool CodexStandaloneEndpoint::base_url_is_source_endpoint(CodexStandaloneEndpoint kind, std::string_view base_url) {
  // True when the base URL already ends in an endpoint path that this kind can replace, which lets
  // plan_upstream_url rewrite it even outside full URL mode.
  for (std::string_view suffix : kind.source_suffixes()) {
    if (base_url_is_full_endpoint(base_url, suffix)) return true;
  }
  return false;
}

std::string_view CodexStandaloneEndpoint::label() const {
  switch (value_) {
    case AlphaSearch: return "Codex Alpha Search";
    case ImagesGenerations: return "Codex Images generations";
    case ImagesEdits: return "Codex Images edits";
  }
  return {};
}

std::string_view CodexStandaloneEndpoint::target_path() const {
  switch (value_) {
    case AlphaSearch: return "/alpha/search";
    case ImagesGenerations: return "/images/generations";
    case ImagesEdits: return "/images/edits";
  }
  return {};
}

// The spans point at constants with static storage, so they stay valid after the object is gone.
std::span<const std::string_view> CodexStandaloneEndpoint::source_suffixes() const {
  if (value_ == AlphaSearch) return kAlphaSearchSources;
  return kImagesSources;
}

// Wording for the error message only; matching goes by source_suffixes.
std::string_view CodexStandaloneEndpoint::suffix_text() const {
  if (value_ == AlphaSearch) return "/responses";
  return "/responses, /chat/completions, /images/generations, or /images/edits";
}

bool base_url_is_full_endpoint(std::string_view base_url, std::string_view endpoint) {
  std::string_view text = trim_unicode_whitespace(base_url);
  // Query and fragment go before the slashes are trimmed, because the slash to trim may stand just
  // before the "?": "host/V1/Responses/?x=1" becomes "host/v1/responses". Only the base URL is
  // lower-cased, so `endpoint` must already be lower-case.
  text = text.substr(0, text.find_first_of("?#"));
  return lower(trim_trailing_slashes(text)).ends_with(endpoint);
}

std::string append_query_to_full_url(std::string_view url, const std::optional<std::string>& query) {
  if (!query || query->empty()) return std::string(url);
  // A URL that has a query is extended with "&": "u?a=1" and "b=2" give "u?a=1&b=2".
  const char* separator = url.find('?') != std::string_view::npos ? "&" : "?";
  return fmt::format("{}{}{}", url, separator, *query);
}

// Both parts are views into `endpoint`. No "?" gives nullopt while a final "?" gives an empty
// query, and any later "?" belongs to the query.
std::pair<std::string_view, std::optional<std::string_view>> split_endpoint_and_query(std::string_view endpoint) {
  std::size_t mark = endpoint.find('?');
  if (mark == std::string_view::npos) return {endpoint, std::nullopt};
  return {endpoint.substr(0, mark), endpoint.substr(mark + 1)};
}

std::string build_copilot_unversioned_url(std::string_view base_url, std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  // Slashes are stripped on both sides, so exactly one joins the parts: "base/" and
  // "//chat/completions" give "base/chat/completions".
  return fmt::format("{}/{}", trim_trailing_slashes(base_url), endpoint);
}

EndpointRewrite rewrite_claude_transform_endpoint(std::string_view endpoint, std::string_view api_format,
                                                  bool is_copilot, const boost::json::value& body) {
  auto [path, query] = split_endpoint_and_query(endpoint);
  // Any other path passes through unchanged, with its "beta=" pieces still in the query.
  if (path != "/v1/messages" && path != "/claude/v1/messages") {
    return EndpointRewrite{std::string(endpoint), owned(query)};
  }
  // Drops the pieces that start with "beta=", so "beta=true&x=1" becomes "x=1".
  std::string filtered =
      filter_query(query.value_or(""), [](std::string_view piece) { return !piece.starts_with("beta="); });

  if (api_format == "gemini_native") {
    // This view may come to point into `body`, which outlives its use here. The default stands
    // when the body is not an object or has no string model.
    std::string_view model = "unknown";
    bool streaming = false;
    if (const auto* object = body.if_object()) {
      if (const auto* m = object->if_contains("model"); m && m->is_string()) model = m->get_string();
      if (const auto* s = object->if_contains("stream"); s && s->is_bool()) streaming = s->get_bool();
    }
    // The path below adds "models/" itself, so a given prefix has to go: "/models/foo" becomes
    // "foo". The 7 is the length of "models/".
    if (model.starts_with('/')) model.remove_prefix(1);
    if (model.starts_with("models/")) model.remove_prefix(7);
    std::string gemini_path = fmt::format("/v1beta/models/{}:{}", model,
                                          streaming ? "streamGenerateContent" : "generateContent");
    // The client's own "alt=" is removed first, so the stream flag alone decides it and it cannot
    // appear twice: "alt=json&x=1" becomes "x=1&alt=sse" when streaming and "x=1" otherwise.
    std::string pieces = filter_query(filtered, [](std::string_view piece) { return !piece.starts_with("alt="); });
    if (streaming) pieces.append(pieces.empty() ? "alt=sse" : "&alt=sse");
    if (pieces.empty()) return EndpointRewrite{std::move(gemini_path), std::nullopt};
    // Initializers in braces are evaluated from left to right, so the text is formatted before
    // `pieces` is moved from. Keep this order.
    return EndpointRewrite{fmt::format("{}?{}", gemini_path, pieces), std::move(pieces)};
  }

  // The Responses format is tested before is_copilot, so it wins for Copilot too; any other
  // format, an empty one included, takes a chat path.
  std::string new_path = api_format == "openai_responses" ? "/v1/responses"
                         : is_copilot                     ? "/chat/completions"
                                                          : "/v1/chat/completions";
  if (filtered.empty()) return EndpointRewrite{std::move(new_path), std::nullopt};
  return EndpointRewrite{fmt::format("{}?{}", new_path, filtered), std::move(filtered)};
}

std::expected<std::string, ProxyError> rewrite_codex_standalone_full_url(std::string_view base_url,
                                                                        const std::optional<std::string>& query,
                                                                        CodexStandaloneEndpoint kind) {
  std::string_view trimmed = trim_unicode_whitespace(base_url);
  auto parsed = formats::url::Url::parse(trimmed);
  // Parsing checks the URL and supplies the path for matching. The result is still cut from the
  // caller's own text, which keeps its spelling.
  if (!parsed || !parsed->host()) {
    return std::unexpected(ProxyError::config(fmt::format("{} requires a valid full URL", kind.label())));
  }
  std::string_view raw = trimmed.substr(0, trimmed.find('#'));
  auto [base_part, base_query] = split_endpoint_and_query(raw);
  base_part = trim_trailing_slashes(base_part);
  // This lower-cased copy serves only to find the suffix; it is never written into the result.
  std::string path = lower(trim_trailing_slashes(parsed->path()));

  for (std::string_view suffix : kind.source_suffixes()) {
    if (!path.ends_with(suffix)) continue;
    // The suffix was found in the parsed path, not in `base_part`, so the length is checked before
    // the unsigned subtraction below can wrap around.
    if (base_part.size() < suffix.size()) return std::unexpected(ProxyError::config("Invalid Codex full URL"));
    // For ImagesEdits, "host/v1/Responses/?k=1" with the request query "q=2" has a base part of
    // "host/v1/Responses". Cutting the 10 characters of "/responses" leaves "host/v1", and the
    // result is "host/v1/images/edits?k=1&q=2".
    std::string url(base_part.substr(0, base_part.size() - suffix.size()));
    url.append(kind.target_path());
    // Empty queries count as missing, so no stray "?" or "&" is left behind.
    bool has_base_query = base_query && !base_query->empty();
    bool has_request_query = query && !query->empty();
    if (has_base_query && has_request_query) {
      url.append(fmt::format("?{}&{}", *base_query, *query));
    } else if (has_base_query) {
      url.append(fmt::format("?{}", *base_query));
    } else if (has_request_query) {
      url.append(fmt::format("?{}", *query));
    }
    return url;
  }
  // Without a known suffix there is no telling which part of the path to replace, so the request
  // is refused rather than sent to a guessed URL.
  return std::unexpected(ProxyError::config(
      fmt::format("{} cannot derive {} from an opaque full URL; use a base URL or a full URL ending in {}",
                  kind.label(), kind.target_path(), kind.suffix_text())));
}

EndpointRewrite rewrite_codex_endpoint_for_copilot(std::string_view endpoint, std::string_view target_path) {
  auto [path, query] = split_endpoint_and_query(endpoint);
  std::string target(trim_trailing_slashes(target_path));
  // Keeps a compact request compact: the target "/responses/" is trimmed, matches, and becomes
  // "/responses/compact". Other targets, such as a chat path, have no such variant here and stay
  // as given.
  if (path.ends_with("/responses/compact") && (target == "/v1/responses" || target == "/responses")) {
    target.append("/compact");
  }
  return with_query(std::move(target), query);
}

EndpointRewrite rewrite_codex_responses_endpoint_to_chat(std::string_view endpoint) {
  // The incoming path is discarded whatever it was; only the query survives.
  return with_query("/chat/completions", split_endpoint_and_query(endpoint).second);
}

EndpointRewrite rewrite_codex_responses_endpoint_to_anthropic(std::string_view endpoint) {
  return with_query("/v1/messages", split_endpoint_and_query(endpoint).second);
}

std::expected<UrlPlan, ProxyError> plan_upstream_url(const UrlPlanInput& in) {
  // Stands in for a null body pointer. It is a JSON null and not an object, so the rewrite finds
  // neither a model nor a stream flag in it.
  static const boost::json::value kNoBody;
  const boost::json::value& body = in.body ? *in.body : kNoBody;
  // A given api_format decides alone, even against the adapter; adapter_needs_transform counts
  // only when no format is set.
  const bool claude_transform =
      in.claude_adapter && (in.api_format ? format_needs_translation(*in.api_format) : in.adapter_needs_transform);
  const bool gemini_native = in.claude_adapter && in.api_format && *in.api_format == "gemini_native";

  UrlPlan plan;
  // The Copilot target comes first, so it overrides both Codex conversions when several conditions
  // hold.
  if (in.codex_tool && in.copilot_target_path) {
    plan.rewritten = rewrite_codex_endpoint_for_copilot(in.endpoint, *in.copilot_target_path);
  } else if (in.codex_to_chat) {
    plan.rewritten = rewrite_codex_responses_endpoint_to_chat(in.endpoint);
  } else if (in.codex_to_anthropic) {
    plan.rewritten = rewrite_codex_responses_endpoint_to_anthropic(in.endpoint);
  } else if (claude_transform) {
    plan.rewritten = rewrite_claude_transform_endpoint(in.endpoint, in.api_format.value_or(""), in.is_copilot, body);
  } else {
    plan.rewritten = EndpointRewrite{std::string(in.endpoint), owned(split_endpoint_and_query(in.endpoint).second)};
  }
  // These refer into `plan`, so plan.rewritten must not be assigned again below.
  const std::string& endpoint = plan.rewritten.endpoint;
  const std::optional<std::string>& query = plan.rewritten.query;

  // Looks at the rewritten endpoint, not the incoming one, so a request already converted to chat
  // or messages is no longer standalone.
  if (in.codex_tool) plan.standalone = CodexStandaloneEndpoint::from_effective_endpoint(endpoint);

  // Tested before full URL mode because the resolver is told the mode and handles it itself.
  if (gemini_native) {
    if (!in.gemini_native_url) return std::unexpected(ProxyError::internal("no Gemini URL resolver installed"));
    plan.url = in.gemini_native_url(in.base_url, endpoint, in.full_url_mode);
  } else if (in.full_url_mode) {
    if (!plan.standalone) {
      // The base URL is complete in this mode, so the endpoint's path is ignored and only its
      // query is added.
      plan.url = append_query_to_full_url(in.base_url, query);
    } else {
      auto url = rewrite_codex_standalone_full_url(in.base_url, query, *plan.standalone);
      if (!url) return std::unexpected(std::move(url.error()));
      plan.url = std::move(*url);
    }
  } else if (plan.standalone && CodexStandaloneEndpoint::base_url_is_source_endpoint(*plan.standalone, in.base_url)) {
    // The base URL ends in another endpoint although full URL mode is off. Joining would put one
    // endpoint path after the other, so the old one is replaced.
    auto url = rewrite_codex_standalone_full_url(in.base_url, query, *plan.standalone);
    if (!url) return std::unexpected(std::move(url.error()));
    plan.url = std::move(*url);
  } else if ((in.codex_to_chat && base_url_is_full_endpoint(in.base_url, "/chat/completions")) ||
             (in.codex_to_anthropic && base_url_is_full_endpoint(in.base_url, "/v1/messages"))) {
    // The base URL already ends in the path that the rewrite produced, so adding the endpoint
    // would repeat it.
    plan.url = append_query_to_full_url(in.base_url, query);
  } else if (std::string_view path = split_endpoint_and_query(endpoint).first;
             in.is_copilot && (path == "/responses" || path == "/responses/compact" || path == "/chat/completions")) {
    // The comparison leaves the query out, but the full endpoint is passed on so that the query
    // reaches the URL.
    plan.url = build_copilot_unversioned_url(in.base_url, endpoint);
  } else if (in.build_url) {
    plan.url = in.build_url(in.base_url, endpoint);
  } else {
    // A missing builder matters only when no earlier branch has produced a URL.
    return std::unexpected(ProxyError::internal("no upstream URL builder for this provider"));
  }
  return plan;
}

}  // namespace vevodaz::proxy::forwarder
