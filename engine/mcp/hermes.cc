/*
 * Turns an engine server definition into the smaller entry Hermes takes and hands it to
 * hermes_config to store or remove. Both writers first ask whether Hermes' directory exists; a
 * write then builds the entry, so a spec with an unknown transport fails before the config is
 * touched. The merge rule stands apart as a pure function that lets the user's values of Hermes'
 * own keys win over the engine's.
 */
#include "engine/mcp/hermes.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/mcp/validation.h"
#include "engine/formats/text/try.h"
#include "engine/tools/hermes_config.h"
#include "engine/tools/hermes_config/sections.h"

namespace vevodaz::mcp::hermes {

namespace {

constexpr std::array<std::string_view, 7> kHermesKeys = {"enabled",  "timeout", "connect_timeout", "tools",
                                                         "sampling", "roots",   "auth"};

bool is_hermes_key(std::string_view key) {
  return std::find(kHermesKeys.begin(), kHermesKeys.end(), key) != kHermesKeys.end();
}

}  // namespace

// With an existing {"url":"a","enabled":false} and a spec {"url":"b","enabled":true}, "enabled" is
// copied first and the spec's is skipped, giving {"enabled":false,"url":"b"}.
boost::json::object merge_hermes_spec(const boost::json::value& existing, const boost::json::value& spec) {
  boost::json::object merged;
  if (const auto* old = existing.if_object()) {
    for (std::string_view key : kHermesKeys) {
      if (const auto* value = old->if_contains(key)) merged[key] = *value;
    }
  }
  if (const auto* incoming = spec.if_object()) {
    for (const auto& member : *incoming) {
      // A Hermes key the existing entry lacks is still taken from the spec, which is how a new
      // entry gets its "enabled".
      if (is_hermes_key(member.key()) && merged.contains(member.key())) continue;
      merged[member.key()] = member.value();
    }
  }
  return merged;
}

bool should_sync_hermes_mcp() {
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling one counts as present. The overload with
  // an error code reports a failure as an unknown status, which reads as not existing.
  return std::filesystem::exists(std::filesystem::symlink_status(hermes_config::get_hermes_dir(), ec));
}

Result<boost::json::object> hermes_entry(const boost::json::value& spec) {
  const auto* fields = spec.if_object();
  if (fields == nullptr) return std::unexpected(AppError::mcp_validation("MCP spec must be a JSON object"));
  const std::string transport = validation::spec_transport_type(spec);
  boost::json::object entry;
  if (transport == "stdio") {
    if (const auto* command = fields->if_contains("command")) entry["command"] = *command;
    // An empty or wrongly typed "args" is left out instead of failing; "env" and "headers" below
    // follow the same rule.
    if (const auto* args = fields->if_contains("args"); args && args->is_array() && !args->get_array().empty()) {
      entry["args"] = *args;
    }
    if (const auto* env = fields->if_contains("env"); env && env->is_object() && !env->get_object().empty()) {
      entry["env"] = *env;
    }
  } else if (transport == "http" || transport == "sse") {
    if (const auto* url = fields->if_contains("url")) entry["url"] = *url;
    if (const auto* headers = fields->if_contains("headers");
        headers && headers->is_object() && !headers->get_object().empty()) {
      entry["headers"] = *headers;
    }
  } else {
    return std::unexpected(AppError::mcp_validation(fmt::format("Unknown MCP type: {}", transport)));
  }
  entry["enabled"] = true;
  return entry;
}

Result<void> sync_single_server_to_hermes(std::string_view id, const boost::json::value& spec) {
  if (!should_sync_hermes_mcp()) return {};
  VZ_TRY(boost::json::object entry, hermes_entry(spec));
  return hermes_config::update_mcp_servers_yaml(id, entry);
}

Result<void> remove_server_from_hermes(std::string_view id) {
  if (!should_sync_hermes_mcp()) return {};
  return hermes_config::remove_mcp_server_yaml(id);
}

}  // namespace vevodaz::mcp::hermes
