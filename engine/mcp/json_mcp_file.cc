/*
 * Adds, replaces or removes one server entry in a tool's MCP file, steered by a JsonMcpFile
 * descriptor. sync takes the descriptor's lock and calls sync_file, which reads the root, edits a
 * copy of it and passes both to json_file::write. A bad root, spec or entry returns an error
 * before that write.
 */
#include "engine/mcp/json_mcp_file.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/text/try.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/validation.h"

namespace vevodaz::mcp {
namespace {

namespace fs = std::filesystem;

Result<json_file::File> read_file(const JsonMcpFile& file, const fs::path& path) {
  VZ_TRY(json_file::File read,
         json_file::read(path, {.syntax_error = fmt::format("Invalid {} MCP JSON", file.label)}));
  const auto* root = read.value.if_object();
  const auto* servers = root ? root->if_contains("mcpServers") : nullptr;
  // An absent mcpServers passes, since it can be added later. One of another type, null included,
  // is refused here because json_file::servers would replace it with {}.
  if (root == nullptr || (servers != nullptr && !servers->is_object())) {
    return std::unexpected(AppError::config(fmt::format("Invalid {} mcpServers object", file.label)));
  }
  return read;
}

}  // namespace

Result<boost::json::object> JsonMcpFile::read(const JsonMcpFile& file, const fs::path& path) {
  VZ_TRY(json_file::File read, read_file(file, path));
  boost::json::object root = std::move(read.value.as_object());
  // Only a missing file gains the empty mcpServers; an existing {} is returned as {}.
  if (!read.existed) json_file::servers(root);
  return root;
}

boost::json::value JsonMcpFile::unified_spec(const JsonMcpFile& file, const boost::json::value& value) {
  boost::json::value copy = value;
  auto* object = copy.if_object();
  if (object == nullptr) return copy;
  // Must precede the "type" check: {"transport":"streamable-http"} first becomes that type and
  // only then "http".
  if (file.transport_key) {
    if (auto it = object->find("transport"); it != object->end()) {
      // Moved out before the erase, which invalidates the iterator.
      boost::json::value transport = it->value();
      object->stable_erase(it);
      (*object)["type"] = std::move(transport);
    }
  }
  if (auto* type = object->if_contains("type")) {
    if (type->is_string() && type->get_string() == "streamable-http") *type = "http";
  } else if (object->contains("url")) {
    (*object)["type"] = "http";
  } else if (object->contains("command")) {
    (*object)["type"] = "stdio";
  }
  return copy;
}

Result<void> JsonMcpFile::sync_file(const JsonMcpFile& file, const fs::path& path, std::string_view id,
                                    const std::optional<boost::json::value>& spec) {
  VZ_TRY(json_file::File read, read_file(file, path));
  boost::json::value wanted = read.value;
  boost::json::object& servers = json_file::servers(wanted.as_object());
  if (spec) {
    boost::json::value unified = unified_spec(file, *spec);
    VZ_TRY_VOID(validation::validate_server_spec(unified));
    const auto* existing = servers.if_contains(id);
    boost::json::value base = existing ? *existing : boost::json::value(boost::json::object());
    if (!base.is_object()) return std::unexpected(AppError::config(fmt::format("Invalid {} MCP entry", file.label)));
    boost::json::object& entry = base.as_object();
    // Cleared before the new members go in, so an entry that changes from command to url keeps no
    // stale command, args or env.
    json_file::remove_keys(entry, {"command", "args", "env", "url", "headers", "type"});
    if (file.transport_key) json_file::remove_member(entry, "transport");

    boost::json::object members;
    if (file.transport_key) {
      members = std::move(unified.as_object());
      const auto type = members.find("type");
      // Worked out before "type" is erased. {"type":"sse","url":"U"} ends as
      // {"url":"U","transport":"sse"}, while an http spec ends as {"url":"U"}.
      const bool sse = type != members.end() && type->value().is_string() && type->value().get_string() == "sse";
      if (type != members.end()) members.stable_erase(type);
      if (sse) members["transport"] = "sse";
    } else {
      // Uses the spec as given, so {"command":"npx"} gains no "type" in the file; here the unified
      // copy served validation only.
      members = spec->as_object();
    }
    json_file::put_members(entry, members);
    // Set after the members are put in, so it overrides an "enabled": false from the spec or the
    // old entry.
    entry["enabled"] = true;
    servers[id] = std::move(base);
  } else {
    json_file::remove_member(servers, id);
  }
  return json_file::write(std::move(read), std::move(wanted), {.final_newline = false, .mode = json_file::Mode::kPrivate});
}

Result<void> JsonMcpFile::sync(const JsonMcpFile& file, std::string_view id,
                               const std::optional<boost::json::value>& spec) {
  // Held until sync_file returns, so its read and write are one step for every holder of this
  // lock.
  auto guard = sync_utils::lock_file_operation(file.lock);
  return sync_file(file, file.path(), id, spec);
}

}  // namespace vevodaz::mcp
