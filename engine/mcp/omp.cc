/*
 * Edits Oh My Pi's MCP file as one read, change and commit. The two public operations take
 * WRITE_LOCK and meet in sync_locked, with a spec for a write and none for a removal. The bytes
 * read there serve twice: parse_file turns them into the editable file, and the commit gets them
 * as the state the edit was based on. All changes go into a copy of the parsed value, so every
 * check can fail before anything reaches the disk.
 */
#include "engine/mcp/omp.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json5/jsonc_document.h"
#include "engine/formats/text/try.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/pi.h"
#include "engine/mcp/validation.h"
#include "engine/tools/omp_config/commit.h"
#include "engine/tools/omp_config/models_text.h"
#include "engine/tools/omp_config/paths.h"

namespace vevodaz::mcp::omp {
namespace {

// Returns a reference to one function-local object, so the setter and sync_locked see the same
// hook.
std::function<void(const std::filesystem::path&)>& before_write_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

AppError invalid_mcp() { return AppError::config("omp.errors.invalidMcp"); }

// The entry or spec as its connection: transport made explicit, transport keys only.
boost::json::value connection_view(const boost::json::value& value) {
  boost::json::value unified = pi::unified_spec(value);
  const auto* object = unified.if_object();
  // A value that is no object has no members to pick and is compared whole.
  if (object == nullptr) return unified;
  boost::json::object view;
  for (std::string_view key : pi::kTransportKeys) {
    if (const auto* member = object->if_contains(key)) view[key] = *member;
  }
  return view;
}

// The bytes read once (with Oh My Pi's size limit) as the editable file.
Result<json_file::File> parse_file(const std::filesystem::path& path, const std::optional<std::string>& bytes) {
  json_file::File file;
  file.path = path;
  // Leaves `existed` unset, which makes sync_locked write a new file even for a removal.
  if (!bytes) return file;
  file.existed = true;
  auto value = formats::json::parse(*bytes);
  if (!value || !value->is_object()) return std::unexpected(invalid_mcp());
  // A missing "mcpServers" passes; only one of another type is refused.
  if (const auto* servers = value->as_object().if_contains("mcpServers"); servers && !servers->is_object()) {
    return std::unexpected(invalid_mcp());
  }
  // The same bytes are parsed a second time for their layout: the value is what gets edited and
  // compared, the document lets render keep the untouched text.
  auto doc = formats::json5::JsoncDocument::parse(*bytes);
  if (!doc) return std::unexpected(AppError::config(doc.error().message));
  file.value = std::move(*value);
  file.doc = std::move(*doc);
  return file;
}

}  // namespace

Result<void> update_list(boost::json::object& doc, std::string_view list, std::string_view id, bool add) {
  if (!doc.contains(list)) {
    // Must come before doc[list], which would insert a null member for an absent list.
    if (!add) return {};
    doc[list] = boost::json::array();
  }
  boost::json::value& member = doc[list];
  if (!member.is_array()) {
    return std::unexpected(AppError::config(fmt::format("Oh My Pi MCP '{}' must be an array", list)));
  }
  boost::json::array& names = member.as_array();
  // Drops every matching string and keeps elements of other types. For "f", ["f","other"] becomes
  // ["other"], and ["other","f"] with `add`, so an id is never listed twice.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const boost::json::value& name) { return name.is_string() && name.get_string() == id; }),
              names.end());
  if (add) names.emplace_back(id);
  return {};
}

Result<void> sync_locked(std::string_view id, const std::optional<boost::json::value>& spec) {
  auto guard = sync_utils::lock_file_operation(omp_config::MCP_LOCK);
  VZ_TRY(std::filesystem::path path, omp_config::get_omp_mcp_path());
  VZ_TRY(std::optional<std::string> previous, omp_config::read_bytes(path));
  VZ_TRY(json_file::File file, parse_file(path, previous));

  // A copy, because file.value must stay as read for the comparison that decides whether to write.
  boost::json::value wanted = file.value;
  boost::json::object& doc = wanted.as_object();
  boost::json::object& servers = json_file::servers(doc);
  if (spec) {
    const boost::json::value unified = pi::unified_spec(*spec);
    VZ_TRY_VOID(validation::validate_server_spec(unified));
    const auto* existing = servers.if_contains(id);
    // A non-object entry counts as a conflict too. An entry {"command":"npx"} matches a spec
    // {"type":"stdio","command":"npx"}, as both views get an explicit type; "old" against "new" as
    // command does not.
    if (existing != nullptr && (!existing->is_object() || connection_view(*existing) != connection_view(*spec))) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "Oh My Pi MCP '{}' conflicts with an independently configured server; native configuration preserved", id)));
    }
    // Starting from the existing entry keeps its other keys, such as "timeout". Its transport keys
    // are cleared first, so those in the result come from the normalized spec alone.
    boost::json::value base = existing ? *existing : unified;
    boost::json::object& entry = base.as_object();
    for (std::string_view key : pi::kTransportKeys) json_file::remove_member(entry, key);
    json_file::put_members(entry, unified.as_object());
    // Set after the spec's members, so an "enabled" in the spec cannot win.
    entry["enabled"] = true;
    servers[id] = std::move(base);
  } else {
    json_file::remove_member(servers, id);
  }
  // Runs for writes and removals alike. A list of the wrong type ends the edit here, before
  // anything is written.
  VZ_TRY_VOID(update_list(doc, "disabledServers", id, false));
  VZ_TRY_VOID(update_list(doc, "enabledServers", id, false));

  // Object comparison ignores member order, so a file that differs only in order or layout is left
  // alone.
  if (file.existed && wanted == file.value) return {};
  VZ_TRY(std::string bytes, json_file::render(std::move(file), std::move(wanted), {.final_newline = true}));
  if (const auto& hook = before_write_hook()) hook(path);
  return omp_config::write_and_commit<void>(path, previous, bytes, nullptr);
}

Result<void> sync_single_server_to_omp(std::string_view id, const boost::json::value& spec) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  return sync_locked(id, spec);
}

void set_before_write_hook_for_tests(std::function<void(const std::filesystem::path&)> hook) {
  before_write_hook() = std::move(hook);
}

Result<void> remove_server_from_omp(std::string_view id) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  return sync_locked(id, std::nullopt);
}

}  // namespace vevodaz::mcp::omp
