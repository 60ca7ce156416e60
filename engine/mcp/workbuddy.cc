/*
 * Writes or removes one server in WorkBuddy's JSON config and undoes the write if the file cannot
 * be read afterwards. Under the lock, sync notes the link target and the earlier bytes, lets
 * sync_file edit the file, then reads it back. If that read fails, restore uses the two noted
 * values, so both must be taken before the edit. The read-back hook is shared by the whole process
 * and replaces the real read when set.
 */
#include "engine/mcp/workbuddy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config_write.h"
#include "engine/formats/text/try.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/validation.h"
#include "engine/platform/read_file.h"
#include "engine/tools/workbuddy_config.h"

namespace vevodaz::mcp::workbuddy {
namespace {

namespace fs = std::filesystem;

// Byte order marks are skipped at the very start only: two marks before blank text read as a
// missing file, but a space before a mark is a syntax error.
const json_file::ReadRules kRules{.skip_boms = true, .blank_is_missing = true,
                                  .syntax_error = "Invalid WorkBuddy MCP JSON"};

// Returns a reference to one static function, so the setter can assign to it and read_back sees
// the change. Access is not locked.
std::function<Result<void>(const fs::path&)>& read_back_hook() {
  static std::function<Result<void>(const fs::path&)> hook;
  return hook;
}

Result<json_file::File> read_file(const fs::path& path) {
  VZ_TRY(json_file::File file, json_file::read(path, kRules));
  const auto* root = file.value.if_object();
  const auto* servers = root ? root->if_contains("mcpServers") : nullptr;
  // A missing "mcpServers" passes while null does not; later code takes the servers as an object
  // on the strength of this test.
  if (root == nullptr || (servers != nullptr && !servers->is_object())) {
    return std::unexpected(AppError::config("Invalid WorkBuddy mcpServers object"));
  }
  return file;
}

Result<void> read_back(const fs::path& path) {
  if (const auto& hook = read_back_hook()) return hook(path);
  // The content is dropped: success means that the file could be read, not that it parses.
  VZ_TRY_VOID(platform::read_file_if_present(path));
  return {};
}

// Puts the file back as it was before the write: its earlier bytes, or no file.
Result<void> restore(const fs::path& path, const fs::path& target, const std::optional<std::string>& previous) {
  if (!previous) {
    // Unlinks the target and not the path, so a symbolic link stays. A file that is already gone
    // counts as restored.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(AppError::io(target, IoError::from_errno(errno)));
    }
    return {};
  }
  struct stat st {};
  const bool target_exists = ::stat(target.c_str(), &st) == 0;
  std::optional<mode_t> mode;
  // With the target gone there is no file to take a mode from, so the new one is made private.
  if (!target_exists) mode = 0600;
  VZ_TRY(auto staged, config::stage_write(path, *previous, mode, false));
  return std::move(staged).commit();
}

}  // namespace

Result<boost::json::object> read(const fs::path& path) {
  VZ_TRY(json_file::File file, read_file(path));
  boost::json::object root = std::move(file.value.as_object());
  // A blank file exists but has no parsed document, so it needs the second test to get its empty
  // "mcpServers".
  if (!file.existed || !file.doc) json_file::servers(root);
  return root;
}

boost::json::value unified_spec(const boost::json::value& value) {
  boost::json::value copy = value;
  auto* object = copy.if_object();
  if (object == nullptr) return copy;
  auto* type = object->if_contains("type");
  // A non-string "type" is overwritten, while an unknown text such as "ws" stays for validation to
  // refuse. "command" is tried before "url", so a spec with both becomes "stdio".
  if (type != nullptr && type->is_string()) {
    const auto& name = type->get_string();
    if (name == "remote" || name == "streamableHttp" || name == "streamable-http") *type = "http";
  } else if (object->contains("command")) {
    (*object)["type"] = "stdio";
  } else if (object->contains("url")) {
    (*object)["type"] = "http";
  }
  return copy;
}

Result<void> sync_file(const fs::path& path, std::string_view id, const std::optional<boost::json::value>& spec) {
  VZ_TRY(json_file::File file, read_file(path));
  boost::json::value wanted = file.value;
  boost::json::object& root = wanted.as_object();
  if (!spec) {
    const auto* servers = root.if_contains("mcpServers");
    // Leaves before "mcpServers" or a folder is created, so removing an absent id from {"k":1}
    // changes nothing.
    if (servers == nullptr || !servers->get_object().contains(id)) return {};
  }
  boost::json::object& servers = json_file::servers(root);
  if (const auto* existing = servers.if_contains(id); existing && existing->is_object()) {
    const auto* managed = existing->get_object().if_contains("managedBy");
    // Guards writes and removals alike. The match is exact, so "Connector" does not protect an
    // entry.
    if (managed && managed->is_string() && managed->get_string() == "connector") {
      return std::unexpected(
          AppError::invalid_input(fmt::format("WorkBuddy MCP server '{}' is managed by a WorkBuddy connector", id)));
    }
  }
  if (spec) {
    const boost::json::value unified = unified_spec(*spec);
    // Checks the normalized form; the raw spec would be refused for a type such as "remote".
    VZ_TRY_VOID(validation::validate_server_spec(unified));
    const auto* existing = servers.if_contains(id);
    boost::json::value base = existing ? *existing : boost::json::value(boost::json::object());
    if (!base.is_object()) return std::unexpected(AppError::config("Invalid WorkBuddy MCP entry"));
    // Dropped before the new members go in, so no old transport key lingers. An entry with
    // "timeout" 30 and "disabled" true keeps the first and loses the second.
    json_file::remove_keys(base.as_object(), {"type", "command", "args", "env", "cwd", "url", "headers", "disabled"});
    json_file::put_members(base.as_object(), unified.as_object());
    servers[id] = std::move(base);
  } else {
    json_file::remove_member(servers, id);
  }
  const fs::path parent = path.parent_path();
  std::error_code ec;
  // Comes after the checks above, so a refused edit leaves no new folder. An existing folder is
  // not an error.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(AppError::io(parent, ec));
  return json_file::write(std::move(file), std::move(wanted), {.final_newline = true, .mode = json_file::Mode::kPrivate});
}

Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  const fs::path path = workbuddy_config::data_dir() / "mcp.json";
  // Resolved before the write, so that restore can act on the file behind a link.
  const fs::path target = config::resolve_symlink_target(path);
  VZ_TRY(std::optional<std::string> previous, platform::read_file_if_present(path));
  // A failure here returns at once without a restore; undoing is for a write that went through but
  // cannot be read back.
  VZ_TRY_VOID(sync_file(path, id, spec));
  auto checked = read_back(path);
  if (checked) return {};
  auto restored = restore(path, target, previous);
  // A successful restore still reports the read-back failure, so the caller learns that the edit
  // did not take.
  if (restored) return checked;
  return std::unexpected(AppError::message(fmt::format("Config update failed ({}); restoring {} also failed: {}",
                                                       checked.error().to_string(), path.string(),
                                                       restored.error().to_string())));
}

// Passing nullptr empties the hook and brings the real read back.
void set_read_back_hook_for_tests(std::function<Result<void>(const fs::path&)> hook) {
  read_back_hook() = std::move(hook);
}

}  // namespace vevodaz::mcp::workbuddy
