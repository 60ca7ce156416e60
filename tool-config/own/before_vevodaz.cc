/*
 * Finds and removes the model entries in WorkBuddy's file that name the given vendor but carry no
 * owner tag. Clearing holds the engine's lock across reading, filtering and writing, and takes the
 * removed ids out of the list of available models in the same write; the query applies the same
 * match without changing anything. A file that yields no value or has no model list counts as
 * having no such entries.
 */
#include "tool-config/own/before_vevodaz.h"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/tools/workbuddy_config.h"
#include "tool-config/files.h"
#include "tool-config/own/json_file.h"
#include "tool-config/own/notes.h"

namespace vevodaz::tool_config::own::before_vevodaz {
namespace {

constexpr std::string_view kOwnerTag = "vantrelProviderId";

// The file's model list: the value itself when it is an array, else its "models" array.
boost::json::array* model_list(boost::json::value& file) {
  // The pointer leads into `file`, so assigning through it changes the document that is later
  // written.
  if (file.is_array()) return &file.get_array();
  if (auto* obj = file.if_object()) {
    if (auto* models = obj->if_contains("models"); models != nullptr && models->is_array()) {
      return &models->get_array();
    }
  }
  return nullptr;
}

bool is_earlier(const boost::json::value& entry, std::string_view name) {
  const auto* obj = entry.if_object();
  // The tag counts by its presence, not its value: an entry with `"vantrelProviderId": null` is
  // not an earlier one.
  if (obj == nullptr || obj->contains(kOwnerTag)) return false;
  const auto* vendor = obj->if_contains("vendor");
  // The comparison is exact: "VANTREL" does not match "vantrel".
  return vendor != nullptr && vendor->is_string() && vendor->get_string() == name;
}

// Ids are compared as JSON values and not as strings, since an id may be null or of another type.
bool contains_equal(const std::vector<boost::json::value>& ids, const boost::json::value& v) {
  return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return formats::json::equal(id, v); });
}

}  // namespace

std::filesystem::path workbuddy_models() { return home_dir() / ".workbuddy" / "models.json"; }

ToolResult<void> clear(Tool tool, std::string_view name) {
  if (tool != Tool::WorkBuddy) return {};
  // The engine's WorkBuddy writer edits the same file: one read-merge-write at a time.
  auto guard = sync_utils::lock_file_operation(workbuddy_config::MODELS_LOCK);
  const auto file = workbuddy_models();
  VZ_TRY(auto value, read_json(file));
  if (!value) return {};
  auto* list = model_list(*value);
  if (list == nullptr) return {};

  std::vector<boost::json::value> removed_ids;
  boost::json::array kept;
  for (auto& entry : *list) {
    if (is_earlier(entry, name)) {
      const auto* id = entry.get_object().if_contains("id");
      // An entry without an id is recorded as null. This keeps `removed_ids` non-empty whenever
      // something was removed, and also takes a null out of "availableModels".
      removed_ids.push_back(id != nullptr ? *id : boost::json::value(nullptr));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  // Nothing matched, so neither the file nor the note is touched.
  if (removed_ids.empty()) return {};
  *list = std::move(kept);

  // Collected from the kept entries, since two entries may share an id: if "shared" is removed for
  // one vendor and kept for another, it must stay available.
  std::vector<boost::json::value> remaining_ids;
  for (const auto& entry : *list) {
    if (const auto* obj = entry.if_object()) {
      if (const auto* id = obj->if_contains("id")) remaining_ids.push_back(*id);
    }
  }
  if (auto* obj = value->if_object()) {
    if (auto* available = obj->if_contains("availableModels"); available != nullptr && available->is_array()) {
      boost::json::array left;
      for (auto& id : available->get_array()) {
        if (contains_equal(removed_ids, id) && !contains_equal(remaining_ids, id)) continue;
        left.push_back(std::move(id));
      }
      *available = std::move(left);
    }
  }
  // The note goes only after the write has succeeded; a failed write returns here and leaves it in
  // place.
  VZ_TRY_VOID(write_json(file, *value, files::Permissions::PrivateWhenNew));
  return notes::set(Tool::WorkBuddy, std::nullopt);
}

ToolResult<std::optional<Written>> written(Tool tool, std::string_view name) {
  if (tool != Tool::WorkBuddy) return std::optional<Written>();
  VZ_TRY(auto value, read_json(workbuddy_models()));
  if (!value) return std::optional<Written>();
  const auto* list = model_list(*value);
  if (list == nullptr) return std::optional<Written>();
  bool any = std::any_of(list->begin(), list->end(), [&](const auto& e) { return is_earlier(e, name); });
  if (!any) return std::optional<Written>();
  return std::optional<Written>(Written{notes::get(Tool::WorkBuddy), true});
}

}  // namespace vevodaz::tool_config::own::before_vevodaz
