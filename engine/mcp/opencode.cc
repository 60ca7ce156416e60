/*
 * Turns an engine server definition into OpenCode's entry and hands it to opencode_config to
 * store. The sync first asks whether OpenCode's directory exists, then builds the entry, and calls
 * the store last, so a refused spec never reaches the file. The conversion itself touches no disk.
 */
#include "engine/mcp/opencode.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/formats/text/try.h"
#include "engine/mcp/validation.h"
#include "engine/tools/opencode_config.h"

namespace vevodaz::mcp::opencode {

Result<bool> should_sync_opencode_mcp() {
  const std::filesystem::path dir = opencode_config::get_opencode_dir();
  std::error_code ec;
  // With an error code, a missing directory is plain false; `ec` is set when the lookup itself
  // fails, as on a link loop.
  const bool present = std::filesystem::exists(dir, ec);
  if (ec) return std::unexpected(AppError::io(dir, ec));
  return present;
}

Result<boost::json::object> opencode_entry(const boost::json::value& spec) {
  const auto* fields = spec.if_object();
  if (fields == nullptr) return std::unexpected(AppError::mcp_validation("MCP spec must be a JSON object"));
  // Not simply the "type" member: a spec without one can be stdio, and {"type":"stdio","url":"U"}
  // ends up remote.
  const std::string transport = validation::spec_transport_type(spec);
  boost::json::object entry;
  if (transport == "stdio") {
    entry["type"] = "local";
    boost::json::array command;
    const auto* program = fields->if_contains("command");
    // The program's slot is filled even without a text command, so the first argument cannot move
    // into its place: {"args":["a"]} gives ["","a"].
    command.emplace_back(program && program->is_string() ? program->get_string() : boost::json::string());
    if (const auto* args = fields->if_contains("args"); args && args->is_array()) {
      for (const auto& arg : args->get_array()) command.push_back(arg);
    }
    entry["command"] = std::move(command);
    if (const auto* env = fields->if_contains("env"); env && env->is_object() && !env->get_object().empty()) {
      entry["environment"] = *env;
    }
  } else if (transport == "http" || transport == "sse") {
    entry["type"] = "remote";
    // A missing "url" is left out rather than refused.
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

Result<void> sync_single_server_to_opencode(std::string_view id, const boost::json::value& spec) {
  VZ_TRY(bool present, should_sync_opencode_mcp());
  // Returns before the spec is looked at, so even an invalid one succeeds when OpenCode is absent.
  if (!present) return {};
  VZ_TRY(boost::json::object entry, opencode_entry(spec));
  return opencode_config::set_mcp_server(id, entry);
}

}  // namespace vevodaz::mcp::opencode
