/*
 * Edits one server entry in Pi's JSON config. A sync holds the process lock, looks up the path and
 * passes it to sync_file, which reads and checks the file, edits a copy of its value and gives the
 * writer both the file as read and the copy. Refusals return before that write step. Enabling
 * swaps the entry's transport keys for those of the spec, while disabling flips a flag and needs
 * no valid spec.
 */
#include "engine/mcp/pi.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/formats/text/try.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/validation.h"
#include "engine/tools/pi_config.h"

namespace vevodaz::mcp::pi {
namespace {

namespace fs = std::filesystem;

// Copied into a new entry in this order, whatever order the spec uses: a spec with "description"
// before "timeout" still gives "timeout" first.
constexpr std::string_view kPiFields[] = {"timeout", "description", "exposure", "toolExposure", "oauth", "auth"};

const json_file::ReadRules kRules{.syntax_error = "Invalid Pi MCP JSON"};

bool is_transport_key(std::string_view key) {
  return std::find(std::begin(kTransportKeys), std::end(kTransportKeys), key) != std::end(kTransportKeys);
}

// The empty test is needed because all_of is true for an empty range. The spelled-out ranges do
// not depend on the locale and refuse the bytes of non-ASCII letters.
bool valid_name(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Folds a name for comparison, so "my-server" and "my_server" both give "my_server". The folded
// form is not written to the file.
std::string name_key(std::string_view id) {
  std::string key(id);
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

// The file as read, refusing what Pi itself could not use.
Result<json_file::File> read_file(const fs::path& path) {
  VZ_TRY(json_file::File file, json_file::read(path, kRules));
  const auto* root = file.value.if_object();
  const auto* servers = root ? root->if_contains("mcpServers") : nullptr;
  // A missing "mcpServers" is accepted, but a null or other non-object value is refused. Callers
  // rely on this when they take the root as an object without testing it again.
  if (root == nullptr || (servers != nullptr && !servers->is_object())) {
    return std::unexpected(AppError::config("Invalid Pi mcpServers object"));
  }
  return file;
}

}  // namespace

Result<boost::json::object> read(const fs::path& path) {
  VZ_TRY(json_file::File file, read_file(path));
  boost::json::object root = std::move(file.value.as_object());
  // Applies to a missing file; an existing {"k":1} comes back without "mcpServers", so callers
  // must allow for its absence.
  if (!file.existed) json_file::servers(root);
  return root;
}

Result<std::optional<fs::path>> installed_config_path() {
  VZ_TRY(fs::path dir, pi_config::get_pi_agent_dir());
  std::error_code ec;
  // With the error_code overload a failed lookup gives false instead of throwing, so it counts as
  // not installed.
  if (!fs::is_directory(dir, ec)) return std::optional<fs::path>();
  return std::optional<fs::path>(dir / "mcp.json");
}

Result<void> validate_entry(std::string_view id, const boost::json::value& spec) {
  if (!valid_name(id)) {
    return std::unexpected(
        AppError::mcp_validation(fmt::format("Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -：{}", id)));
  }
  // Runs the whole conversion for its errors and drops the result, which keeps the SSE rule in one
  // place.
  VZ_TRY_VOID(native_transport(spec));
  return {};
}

Result<boost::json::object> native_transport(const boost::json::value& spec) {
  // Must come first: get_object below does not check the kind, and this call has already refused
  // non-objects.
  VZ_TRY_VOID(validation::validate_server_spec(spec));
  const boost::json::object& fields = spec.get_object();
  // "sse" passes the shared validation, so it has to be refused here.
  if (const auto* type = fields.if_contains("type"); type && type->is_string() && type->get_string() == "sse") {
    return std::unexpected(AppError::mcp_validation(
        "Pi 不支持 SSE 连接方式的 MCP 服务器，请改用 HTTP（streamable HTTP）"));
  }
  boost::json::object transport;
  for (const auto& member : fields) {
    if (is_transport_key(member.key())) transport[member.key()] = member.value();
  }
  return transport;
}

boost::json::object pi_fields(const boost::json::value& spec) {
  boost::json::object fields;
  if (const auto* object = spec.if_object()) {
    for (std::string_view key : kPiFields) {
      if (const auto* value = object->if_contains(key)) fields[key] = *value;
    }
  }
  return fields;
}

// Any present "type" blocks the filling, even a non-string one. With both "url" and "command" and
// no "type", the result is "http". sync_file does not apply this, so a "streamable-http" spec is
// refused there.
boost::json::value unified_spec(const boost::json::value& value) {
  boost::json::value copy = value;
  auto* object = copy.if_object();
  if (object == nullptr) return copy;
  if (auto* type = object->if_contains("type")) {
    if (type->is_string() && type->get_string() == "streamable-http") *type = "http";
  } else if (object->contains("url")) {
    (*object)["type"] = "http";
  } else if (object->contains("command")) {
    (*object)["type"] = "stdio";
  }
  return copy;
}

// When disable is false, spec must hold a value, because it is dereferenced untested; sync derives
// the flag from spec and so keeps the two in step.
Result<void> sync_file(const fs::path& path, std::string_view id, bool disable,
                       const std::optional<boost::json::value>& spec) {
  VZ_TRY(json_file::File file, read_file(path));
  boost::json::value wanted = file.value;
  // This refers into wanted, so the edits below land in the value that is written.
  boost::json::object& servers = json_file::servers(wanted.as_object());

  if (disable) {
    auto* entry = servers.if_contains(id);
    // Returning before the write means that an absent id creates no file and a text entry stays as
    // it is.
    if (entry == nullptr || !entry->is_object()) return {};
    entry->as_object()["enabled"] = false;
  } else {
    VZ_TRY_VOID(validate_entry(id, *spec));
    const std::string key = name_key(id);
    for (const auto& member : servers) {
      // The entry's own id is skipped, or updating an existing server would clash with itself.
      if (member.key() != id && name_key(member.key()) == key) {
        return std::unexpected(AppError::mcp_validation(fmt::format(
            "Pi 把只差 - 和 _ 的服务器名视为同一个：{} 与已有的 {} 冲突", id, std::string_view(member.key()))));
      }
    }
    VZ_TRY(boost::json::object transport, native_transport(*spec));
    const auto* existing = servers.if_contains(id);
    // An existing entry is the base as it stands, so its "timeout" of 5 survives a spec that says
    // 9. The spec's Pi fields are taken for a new entry.
    boost::json::value base = existing ? *existing : boost::json::value(pi_fields(*spec));
    if (!base.is_object()) return std::unexpected(AppError::config("Invalid Pi MCP entry"));
    boost::json::object& entry = base.as_object();
    // Clearing comes before putting; otherwise a server changed from "command" to "url" would keep
    // both.
    for (std::string_view k : kTransportKeys) json_file::remove_member(entry, k);
    json_file::put_members(entry, transport);
    // Also turns an entry back on that an earlier sync disabled.
    entry["enabled"] = true;
    servers[id] = std::move(base);
  }
  return json_file::write(std::move(file), std::move(wanted), {.final_newline = false, .mode = json_file::Mode::kPrivate});
}

Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec) {
  // Held until return, so two threads cannot both read the old file and lose one of the edits.
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  VZ_TRY(std::optional<fs::path> path, installed_config_path());
  if (!path) {
    if (spec) return validate_entry(id, *spec);
    return {};
  }
  return sync_file(*path, id, !spec.has_value(), spec);
}

}  // namespace vevodaz::mcp::pi
