// The key a tool's files carry while the tool is routed through the local proxy.
//
//   patch.set.push_back({KeyPath{"env", "ANTHROPIC_AUTH_TOKEN"}, boost::json::value(kProxyPlaceholderKey)});
//   if (api_key == kProxyPlaceholderKey) { /* the file is in proxy form */ }
//
// One word for every tool: the proxy recognises it as its own and never sends it upstream, and the
// writers recognise files (and model tables) left in proxy form by it. Changing it orphans every
// file already written with the old word, so it never changes.
#pragma once

#include <string_view>

namespace vevodaz {

inline constexpr std::string_view kProxyPlaceholderKey = "PROXY_MANAGED";

// Whether a key value is the placeholder: exact, case-sensitive, nothing trimmed.
constexpr bool is_proxy_placeholder(std::string_view value) { return value == kProxyPlaceholderKey; }

}  // namespace vevodaz
