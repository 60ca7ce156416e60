/*
 * Walks a JSON body depth first and drops members whose names begin with an underscore, unless
 * they are whitelisted. On the way down, the name of each member and two facts about the object
 * around it choose the mode for the value below. An object loses its private members before its
 * remaining ones are visited, so nothing under a removed member is visited or reported.
 */
#include "engine/proxy/rectifiers/body_filter.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/formats/json/helpers.h"

namespace vevodaz::proxy::body_filter {
namespace {

namespace json = boost::json;

// The mode depends on the parent object but not on the parent's mode, so KeepNames lasts for one
// level of objects: in {"properties":{"_id":{"_x":1}}} "_id" stays and "_x" goes.
FilterMode child_mode(std::string_view name, bool type_ends_tool_use, bool has_name) {
  if (name == "$defs" || name == "properties" || name == "definitions" || name == "patternProperties") {
    return FilterMode::KeepNames;
  }
  if (name == "input") return type_ends_tool_use ? FilterMode::Untouched : FilterMode::Normal;
  if (name == "arguments" || name == "args") return has_name ? FilterMode::Untouched : FilterMode::Normal;
  return FilterMode::Normal;
}

}  // namespace

void filter_recursive_with_whitelist(json::value& value, FilterMode mode, std::vector<std::string>* removed,
                                     const std::set<std::string, std::less<>>& whitelist) {
  if (mode == FilterMode::Untouched) return;
  if (auto* array = value.if_array()) {
    // Elements take the mode of the array itself, since they have no name to choose one by.
    for (auto& element : *array) filter_recursive_with_whitelist(element, mode, removed, whitelist);
    return;
  }
  auto* object = value.if_object();
  if (!object) return;
  bool type_ends_tool_use = false;
  if (const auto* type = object->if_contains("type"); type && type->is_string()) {
    // A suffix match, so "server_tool_use" counts as well as "tool_use".
    type_ends_tool_use = std::string_view(type->get_string()).ends_with("tool_use");
  }
  const bool has_name = object->contains("name");
  if (mode == FilterMode::Normal) {
    bool any_private = false;
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      if (key.starts_with('_') && !whitelist.contains(key)) {
        any_private = true;
        break;
      }
    }
    // The new object uses the old one's storage, which lets the final move assignment take over
    // its contents instead of copying them.
    if (any_private) {
      // Rebuilt rather than erased one by one, so the remaining members keep their order.
      json::object kept(object->storage());
      kept.reserve(object->size());
      for (auto& member : *object) {
        const std::string_view key = member.key();
        if (key.starts_with('_') && !whitelist.contains(key)) {
          if (removed) removed->emplace_back(key);
          continue;
        }
        kept.emplace(key, std::move(member.value()));
      }
      *object = std::move(kept);
    }
  }
  for (auto& member : *object) {
    filter_recursive_with_whitelist(member.value(), child_mode(member.key(), type_ends_tool_use, has_name), removed,
                                    whitelist);
  }
}

json::value filter_private_params_with_whitelist(json::value body, const std::vector<std::string>& whitelist) {
  // The transparent comparator lets the walk look up string views without building a string for
  // each key.
  const std::set<std::string, std::less<>> allowed(whitelist.begin(), whitelist.end());
  auto logger = log::get("proxy::body_filter");
  const bool collect = logger->should_log(spdlog::level::debug);
  std::vector<std::string> removed;
  filter_recursive_with_whitelist(body, FilterMode::Normal, collect ? &removed : nullptr, allowed);
  if (!removed.empty()) logger->debug("[BodyFilter] 过滤私有参数: {}", formats::json::debug_list(removed));
  return body;
}

}  // namespace vevodaz::proxy::body_filter
