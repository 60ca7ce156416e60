/*
 * Turns a provider plan into one model group and keeps it in VS Code's list of groups. Write,
 * written and remove each load the whole list through groups(), pick out this layer's entries with
 * is_ours, and the two that change something hand the full list to save. Nothing is cached or
 * locked between the read and the write. Notes are only read here; storing and clearing them is
 * left to the caller.
 */
#include "tool-config/own/vscode.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "tool-config/files.h"
#include "tool-config/install.h"
#include "tool-config/own/json_file.h"
#include "tool-config/own/notes.h"

namespace vevodaz::tool_config::own::vscode {
namespace {

constexpr std::string_view kVendor = "customendpoint";
constexpr std::int64_t kMaxOutputTokens = 32000;

// Both vendor and name must match as strings. The type checks come before get_string, so a group
// of odd shape counts as someone else's instead of raising an error.
bool is_ours(const boost::json::value& group, std::string_view name) {
  const auto* obj = group.if_object();
  if (obj == nullptr) return false;
  const auto* vendor = obj->if_contains("vendor");
  const auto* group_name = obj->if_contains("name");
  return vendor != nullptr && vendor->is_string() && vendor->get_string() == kVendor && group_name != nullptr &&
         group_name->is_string() && group_name->get_string() == name;
}

std::string chat_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

ToolResult<void> save(const std::vector<boost::json::value>& list) {
  boost::json::array array(list.begin(), list.end());
  // The key sits in a request header: the file is the user's alone, whatever it was before.
  return write_json(path(), array, files::Permissions::Private);
}

}  // namespace

std::filesystem::path user_dir_in(const std::filesystem::path& home, bool windows) {
  if (windows) return home / "AppData" / "Roaming" / "Code" / "User";
  return app_support_in(home) / "Code" / "User";
}

std::filesystem::path path() { return user_dir_in(home_dir(), false) / "chatLanguageModels.json"; }

ToolResult<std::vector<boost::json::value>> groups() {
  const auto file = path();
  VZ_TRY(auto value, read_json(file));
  if (!value) return std::vector<boost::json::value>();
  if (!value->is_array()) {
    return std::unexpected(ToolConfigError::failed(fmt::format("{} is not a list of groups", path_display(file))));
  }
  auto& array = value->get_array();
  return std::vector<boost::json::value>(array.begin(), array.end());
}

boost::json::value group_for(const ProviderSpec& spec) {
  const auto url = chat_url(spec.base_url);
  boost::json::array models;
  // One entry per listed model, in plan order and without removing duplicates; each entry carries
  // its own copy of the key header.
  for (const auto& m : spec.models) {
    boost::json::object headers;
    headers["Authorization"] = "Bearer " + spec.api_key;
    boost::json::object entry;
    entry["id"] = m;
    entry["name"] = m;
    entry["toolCalling"] = true;
    entry["vision"] = true;
    entry["maxInputTokens"] = spec.context_windows.window_of(m);
    entry["maxOutputTokens"] = kMaxOutputTokens;
    entry["url"] = url;
    entry["requestHeaders"] = std::move(headers);
    models.emplace_back(std::move(entry));
  }
  boost::json::object group;
  group["name"] = spec.name;
  group["vendor"] = kVendor;
  group["apiType"] = "chat-completions";
  group["models"] = std::move(models);
  return group;
}

ToolResult<void> write(const ProviderSpec& spec) {
  const auto dir = user_dir_in(home_dir(), false);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(ToolConfigError::failed(
        fmt::format("VS Code's user directory {} is missing; start VS Code once", path_display(dir))));
  }
  auto group = group_for(spec);
  // A file that is not a list, or not JSON, ends the write here with its content intact.
  VZ_TRY(auto list, groups());
  bool replaced = false;
  for (auto& g : list) {
    if (is_ours(g, spec.name)) {
      g = std::move(group);
      replaced = true;
      // Stopping here is required: group has been moved from, so a second match would receive an
      // emptied value. Later groups of the same name therefore stay as they were.
      break;
    }
  }
  if (!replaced) list.push_back(std::move(group));
  return save(list);
}

ToolResult<std::optional<Written>> written(std::string_view name) {
  VZ_TRY(auto list, groups());
  for (const auto& g : list) {
    if (is_ours(g, name)) return std::optional<Written>(Written{notes::get(Tool::VsCode), true});
  }
  return std::optional<Written>();
}

ToolResult<void> remove(std::string_view name) {
  VZ_TRY(auto list, groups());
  const auto before = list.size();
  std::erase_if(list, [&](const boost::json::value& g) { return is_ours(g, name); });
  // With no match the file is not rewritten, so its formatting and permissions stay as they are.
  if (list.size() == before) return {};
  return save(list);
}

}  // namespace vevodaz::tool_config::own::vscode
