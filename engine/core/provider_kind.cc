#include "engine/core/provider_kind.h"

#include <boost/url/parse.hpp>

#include "engine/core/provider.h"
#include "engine/core/unicode_text.h"

namespace vevodaz {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The Claude base URL of the settings document, when it is a string.
std::optional<std::string_view> claude_base_url(const Provider& p) {
  const auto* obj = p.settings_config.if_object();
  const auto* env = obj ? obj->if_contains("env") : nullptr;
  const auto* env_obj = env ? env->if_object() : nullptr;
  const auto* url = env_obj ? env_obj->if_contains("ANTHROPIC_BASE_URL") : nullptr;
  if (!url || !url->is_string()) return std::nullopt;
  return std::string_view(url->get_string().data(), url->get_string().size());
}

// Whether `text` contains `lower` (lower case) in any ASCII case.
bool contains_ascii_ci(std::string_view text, std::string_view lower) {
  if (lower.empty()) return true;
  for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[k]) break;
      ++k;
    }
    if (k == lower.size()) return true;
  }
  return false;
}

}  // namespace

bool is_https_url_on(std::string_view url, std::string_view domain, std::string_view path_prefix) {
  // Without percent escapes the host is the URL's own text: a URL that does not name the domain
  // anywhere cannot be on it, and needs no parse.
  if (url.find('%') == std::string_view::npos && !contains_ascii_ci(url, domain)) return false;
  auto parsed = boost::urls::parse_uri(trim_unicode_whitespace(url));
  if (!parsed) return false;
  const auto& u = *parsed;
  if (ascii_lower(u.scheme()) != "https" || u.host_type() != boost::urls::host_type::name) return false;
  const std::string host = ascii_lower(u.host());
  const bool on_domain = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                            host[host.size() - domain.size() - 1] == '.');
  if (!on_domain) return false;
  if (path_prefix.empty()) return true;
  const std::string path = u.path();
  return path.starts_with(path_prefix) && (path.size() == path_prefix.size() || path[path_prefix.size()] == '/');
}

bool is_copilot_api_url(std::string_view url) { return is_https_url_on(url, kCopilotApiDomain); }

bool is_chatgpt_codex_url(std::string_view url) { return is_https_url_on(url, kChatGptHost, kChatGptCodexPath); }

ProviderKind ProviderKind::of(const Provider& provider) {
  const std::string* type = provider.meta && provider.meta->provider_type ? &*provider.meta->provider_type : nullptr;
  auto url = claude_base_url(provider);
  if ((type && *type == "github_copilot") || (url && is_copilot_api_url(*url))) return GithubCopilot;
  if (type && *type == "codex_oauth") return CodexOAuth;
  if (type && *type == "xai_oauth") return XaiOAuth;
  return Other;
}

bool Provider::is_xai_oauth() const { return meta && meta->provider_type == "xai_oauth"; }

bool Provider::is_codex_oauth() const { return meta && meta->provider_type == "codex_oauth"; }

bool Provider::uses_managed_account_auth() const {
  if (ProviderKind::of(*this) == ProviderKind::GithubCopilot) return true;
  if (is_xai_oauth() || is_codex_oauth()) return true;
  auto url = claude_base_url(*this);
  return url && is_chatgpt_codex_url(*url);
}

}  // namespace vevodaz
