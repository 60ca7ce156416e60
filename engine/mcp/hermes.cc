#include "engine/mcp/hermes.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vevodaz::mcp::hermes {

namespace {

constexpr std::array<std::string_view, 7> kHermesKeys = {"enabled",  "timeout", "connect_timeout", "tools",
                                                         "sampling", "roots",   "auth"};

bool is_hermes_key(std::string_view key) {
  return std::find(kHermesKeys.begin(), kHermesKeys.end(), key) != kHermesKeys.end();
}

}  // namespace

boost::json::object merge_hermes_spec(const boost::json::value& existing, const boost::json::value& spec) {
  boost::json::object merged;
  if (const auto* old = existing.if_object()) {
    for (std::string_view key : kHermesKeys) {
      if (const auto* value = old->if_contains(key)) merged[key] = *value;
    }
  }
  if (const auto* incoming = spec.if_object()) {
    for (const auto& member : *incoming) {
      if (is_hermes_key(member.key()) && merged.contains(member.key())) continue;
      merged[member.key()] = member.value();
    }
  }
  return merged;
}

}  // namespace vevodaz::mcp::hermes
