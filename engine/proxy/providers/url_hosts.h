// Host tests on provider URLs that several provider adapters and translations share.
//
//   if (is_mistral_api(base_url)) reasoning_content = false;
//   if (url_host_is_or_under(base_url, std::array{kOpenRouterDomain})) ...   // hosts.h
//
// Both parse the text as an absolute URL by the URL standard's rules (formats::url::Url), so only
// the URL's real host counts: a domain named in the path, query, user part or fragment never
// matches. Pure; neither fails: a text that is not a URL answers false.
#pragma once

#include <span>
#include <string_view>

namespace vevodaz::proxy::providers {

// The URL, parsed as given, has exactly the Mistral API host (kMistralApiHost, hosts.h). Domain
// hosts come out of the parser in lower case, so the case of the input host does not matter.
bool is_mistral_api(std::string_view url);

// The URL, after trimming white space, has a host that equals one of `domains` or ends with "."
// followed by one. The host is ASCII-lower-cased; the entries are compared as given (write them
// in lower case). No host or no URL: false.
bool url_host_is_or_under(std::string_view url, std::span<const std::string_view> domains);

// The URL addresses a Moonshot or Kimi API: its host is one of kMoonshotCnApiHost,
// kMoonshotAiApiHost, kKimiApiHost (hosts.h) or under one, by `url_host_is_or_under`. The scheme
// does not count: the upstream refuses the same schemas whether it is reached over http or https
// (a plain-http base URL, or one behind a local TLS-terminating relay).
bool is_moonshot_api(std::string_view url);

}  // namespace vevodaz::proxy::providers
