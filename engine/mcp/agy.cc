#include "engine/mcp/agy.h"

#include <utility>

#include "engine/formats/text/try.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/validation.h"
#include "engine/tools/agy_config.h"

namespace vevodaz::mcp::agy {
namespace {

namespace fs = std::filesystem;

const json_file::ReadRules kRules{.blank_is_missing = true, .syntax_error = "Invalid Antigravity MCP JSON"};

AppError invalid_entry() { return AppError::config("Invalid Antigravity MCP entry"); }

Result<json_file::File> read_file(const fs::path& path) {
  VZ_TRY(json_file::File file, json_file::read(path, kRules));
  const auto* root = file.value.if_object();
  const auto* servers = root ? root->if_contains("mcpServers") : nullptr;
  if (root == nullptr || (servers != nullptr && !servers->is_object())) {
    return std::unexpected(AppError::config("Invalid Antigravity mcpServers object"));
  }
  return file;
}

}  // namespace

Result<boost::json::object> read(const fs::path& path) {
  VZ_TRY(json_file::File file, read_file(path));
  boost::json::object root = std::move(file.value.as_object());
  if (!file.doc) json_file::servers(root);
  return root;
}

boost::json::value unified_spec(const boost::json::value& value) {
  boost::json::value copy = value;
  auto* object = copy.if_object();
  if (object == nullptr) return copy;
  if (const auto* server_url = object->if_contains("serverUrl")) {
    boost::json::value url = *server_url;  // copied first: appending may move the members
    json_file::remove_member(*object, "serverUrl");
    if (!object->contains("url")) (*object)["url"] = std::move(url);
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

Result<void> sync_file(const fs::path& path, std::string_view id, const std::optional<boost::json::value>& spec) {
  VZ_TRY(json_file::File file, read_file(path));
  boost::json::value wanted = file.value;
  boost::json::object& servers = json_file::servers(wanted.as_object());
  if (spec) {
    const boost::json::value unified = unified_spec(*spec);
    VZ_TRY_VOID(validation::validate_server_spec(unified));
    if (const auto* type = spec->as_object().if_contains("type"); type && type->is_string() && type->get_string() == "sse") {
      return std::unexpected(AppError::config("Antigravity supports stdio and streamable HTTP, not SSE"));
    }
    const auto* existing = servers.if_contains(id);
    boost::json::value base = existing ? *existing : boost::json::value(boost::json::object());
    if (!base.is_object()) return std::unexpected(invalid_entry());
    boost::json::object& entry = base.as_object();
    json_file::remove_keys(entry, {"command", "args", "env", "url", "headers", "type"});
    json_file::put_members(entry, unified.as_object());
    json_file::remove_keys(entry, {"enabled", "disabled", "serverUrl", "type"});
    entry["disabled"] = false;
    servers[id] = std::move(base);
  } else if (auto* existing = servers.if_contains(id)) {
    if (!existing->is_object()) return std::unexpected(invalid_entry());
    existing->as_object()["disabled"] = true;
  }
  return json_file::write(std::move(file), std::move(wanted), {.final_newline = false, .mode = json_file::Mode::kPrivate});
}

Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  return sync_file(agy_config::customizations_dir() / "mcp_config.json", id, spec);
}

}  // namespace vevodaz::mcp::agy
