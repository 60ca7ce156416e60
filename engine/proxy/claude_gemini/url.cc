#include "engine/proxy/claude_gemini/url.h"

#include <array>

#include "engine/proxy/providers/hosts.h"

namespace vevodaz::proxy::gemini_url {
namespace {

constexpr std::array<std::string_view, 14> kBaseSuffixes = {
    "/v1beta/openai/chat/completions", "/v1/openai/chat/completions", "/openai/chat/completions",
    "/v1beta/openai/responses",        "/v1/openai/responses",        "/openai/responses",
    "/v1beta/openai",                  "/v1/openai",                  "/openai",
    "/v1beta/models",                  "/v1/models",                  "/models",
    "/v1beta",                         "/v1"};

constexpr std::array<std::string_view, 8> kGoogleBuildSuffixes = {"/v1beta", "/v1beta/models", "/v1beta/openai", "/v1",
                                                                  "/v1/models", "/models", "/v1/openai", "/openai"};

constexpr std::array<std::string_view, 6> kOpenAiEndpoints = {
    "/openai/chat/completions", "/v1beta/openai/chat/completions", "/v1/openai/chat/completions",
    "/openai/responses",        "/v1beta/openai/responses",        "/v1/openai/responses"};

std::string_view cut_at(std::string_view text, char c) { return text.substr(0, text.find(c)); }

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// (main part, query): the query is what follows the first "?", none without one.
std::pair<std::string_view, std::optional<std::string_view>> split_query(std::string_view text) {
  const auto q = text.find('?');
  if (q == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, q), text.substr(q + 1)};
}

bool has_method_marker(std::string_view text) {
  return text.find(":generateContent") != std::string_view::npos ||
         text.find(":streamGenerateContent") != std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_google_host(std::string_view origin) {
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  if (const auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  const std::string host = ascii_lower(trim_trailing_slashes(cut_at(origin, ':')));
  if (host.empty()) return false;
  if (host == providers::kGeminiApiHost || host == providers::kVertexAiHost) return true;
  const std::string regional = "-" + std::string(providers::kVertexAiHost);
  return host.size() > regional.size() && host.ends_with(regional);
}

std::string_view base_path_of(std::string_view path) {
  path = trim_trailing_slashes(path);
  if (path.empty() || path == "/") return {};
  std::string_view result = path;
  bool cut = false;
  for (std::string_view marker : {"/v1beta/models/", "/v1/models/", "/models/"}) {
    if (const auto at = path.find(marker); at != std::string_view::npos) {
      result = path.substr(0, at);
      cut = true;
      break;
    }
  }
  if (!cut) {
    for (std::string_view suffix : kBaseSuffixes) {
      if (path.ends_with(suffix)) {
        result = path.substr(0, path.size() - suffix.size());
        break;
      }
    }
  }
  result = trim_trailing_slashes(result);
  return result == "/" ? std::string_view() : result;
}

std::string with_query(std::string url, std::optional<std::string_view> base_query,
                       std::optional<std::string_view> endpoint_query) {
  if (auto query = merge_queries(base_query, endpoint_query)) url.append("?").append(*query);
  return url;
}

std::string build_from_base(std::string_view base_url, std::string_view endpoint) {
  const auto [base_main, base_query] = split_query(trim_trailing_slashes(cut_at(base_url, '#')));
  auto [endpoint_path, endpoint_query] = split_query(endpoint);
  while (endpoint_path.starts_with('/')) endpoint_path.remove_prefix(1);
  const auto [origin, path] = split_origin_and_path(base_main);
  std::string url(origin);
  url.append(base_path_of(path)).append("/").append(endpoint_path);
  return with_query(std::move(url), base_query, endpoint_query);
}

std::string verbatim(std::string_view base_url, std::string_view endpoint) {
  const auto [base_main, base_query] = split_query(trim_trailing_slashes(cut_at(base_url, '#')));
  return with_query(std::string(base_main), base_query, split_query(endpoint).second);
}

bool use_verbatim(std::string_view base_url) {
  const auto [origin, raw_path] = split_origin_and_path(cut_at(trim_trailing_slashes(cut_at(base_url, '#')), '?'));
  if (raw_path.empty() || raw_path == "/") return false;
  const std::string_view path = trim_trailing_slashes(raw_path);
  // A Vertex method URL: /projects/P/locations/L/publishers/google/models/M:method.
  if (const auto projects = path.find("/projects/"); projects != std::string_view::npos) {
    const auto publishers = path.find("/publishers/google/models/", projects);
    if (publishers != std::string_view::npos &&
        path.substr(projects, publishers - projects).find("/locations/") != std::string_view::npos &&
        has_method_marker(path.substr(publishers + std::string_view("/publishers/google/models/").size()))) {
      return true;
    }
  }
  if (const auto models = path.find("/models/"); models != std::string_view::npos && has_method_marker(path.substr(models))) {
    return false;
  }
  for (std::string_view suffix : kOpenAiEndpoints) {
    if (path.ends_with(suffix)) return false;
  }
  if (!is_google_host(origin)) return true;
  for (std::string_view suffix : kGoogleBuildSuffixes) {
    if (path.ends_with(suffix)) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_origin_and_path(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return {text, {}};
  const auto slash = text.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {text, {}};
  return {text.substr(0, slash), text.substr(slash)};
}

std::optional<std::string> merge_queries(std::optional<std::string_view> base_query,
                                         std::optional<std::string_view> endpoint_query) {
  std::string out;
  for (const auto& query : {base_query, endpoint_query}) {
    if (!query) continue;
    std::string_view rest = *query;
    while (true) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (!piece.empty()) {
        if (!out.empty()) out.push_back('&');
        out.append(piece);
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string resolve_gemini_native_url(std::string_view base_url, std::string_view endpoint, bool full_url) {
  if (full_url && use_verbatim(base_url)) return verbatim(base_url, endpoint);
  return build_from_base(base_url, endpoint);
}

}  // namespace vevodaz::proxy::gemini_url
