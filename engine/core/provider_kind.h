// ProviderKind: the sign-in family of a provider, which decides whose token signs its requests.
//
//   switch (ProviderKind::of(provider)) {
//     case ProviderKind::GithubCopilot: ...   // a GitHub Copilot sign-in
//     case ProviderKind::CodexOAuth: ...      // a ChatGPT (Codex) sign-in
//     case ProviderKind::XaiOAuth: ...        // an xAI sign-in
//     case ProviderKind::Other: ...           // an API key or nothing
//   }
//
// A provider counts as GitHub Copilot when it is typed "github_copilot" or when its Claude base
// URL ("/env/ANTHROPIC_BASE_URL") really addresses the Copilot API: an https URL whose host is
// the Copilot domain or under it. A URL that merely mentions that host elsewhere (in its path,
// query or user part) does not count, so a provider delivered by an import link cannot obtain
// the user's Copilot token by naming the host somewhere in its URL.
#pragma once

#include <cstdint>
#include <string_view>

namespace vevodaz {

struct Provider;

// The domain of the GitHub Copilot API (api.githubcopilot.com, api.individual.githubcopilot.com,
// ...) and the ChatGPT back end that serves Codex sign-ins.
inline constexpr std::string_view kCopilotApiDomain = "githubcopilot.com";
inline constexpr std::string_view kChatGptHost = "chatgpt.com";
inline constexpr std::string_view kChatGptCodexPath = "/backend-api/codex";

class ProviderKind {
 public:
  enum Value : std::uint8_t { GithubCopilot = 0, CodexOAuth = 1, XaiOAuth = 2, Other = 3 };

  constexpr ProviderKind(Value v) : value_(v) {}  // NOLINT: implicit, so the enumerators read as kinds
  constexpr operator Value() const { return value_; }  // NOLINT: usable in switch

  // The Copilot URL test first (it wins over any type), then the exact `providerType` texts
  // "github_copilot", "codex_oauth", "xai_oauth"; anything else is Other. Never fails.
  static ProviderKind of(const Provider& provider);

 private:
  Value value_;
};

// True when `url` parses as an https URL whose host is `domain` or a subdomain of it (ASCII case
// ignored) and, when `path_prefix` is given, whose path is that prefix or continues it after "/".
bool is_https_url_on(std::string_view url, std::string_view domain, std::string_view path_prefix = {});
// The Claude base URL addresses the GitHub Copilot API / the ChatGPT Codex back end.
bool is_copilot_api_url(std::string_view url);
bool is_chatgpt_codex_url(std::string_view url);

}  // namespace vevodaz
