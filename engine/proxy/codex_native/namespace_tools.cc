#include "engine/proxy/codex_native/namespace_tools.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/tool_names.h"

namespace vevodaz::proxy::providers::transform_codex_responses_namespace {
namespace {

namespace json = boost::json;
using codex::NamespacedToolName;
using transform_codex_chat::flatten_namespace_tool_name;

const json::string* text_member(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member ? member->if_string() : nullptr;
}

std::string_view trimmed(const json::string& s) { return trim_unicode_whitespace(std::string_view(s)); }

bool is_namespace_tool(const json::value& tool) {
  const json::object* object = tool.if_object();
  const json::string* type = object ? text_member(*object, "type") : nullptr;
  return type != nullptr && *type == "namespace";
}

// The children of a namespace tool: "tools", or "children" when there is no "tools" key; only an
// array counts.
const json::array* children_of(const json::object& tool) {
  const json::value* children = tool.contains("tools") ? tool.if_contains("tools") : tool.if_contains("children");
  return children ? children->if_array() : nullptr;
}

// The trimmed name of a child that is flattened: a "function" with a non-blank name.
std::optional<std::string_view> flattened_child_name(const json::value& child) {
  const json::object* object = child.if_object();
  if (object == nullptr) return std::nullopt;
  const json::string* type = text_member(*object, "type");
  const json::string* name = text_member(*object, "name");
  if (type == nullptr || *type != "function" || name == nullptr || trimmed(*name).empty()) return std::nullopt;
  return trimmed(*name);
}

std::string json_quoted(std::string_view text) {
  std::string out;
  formats::json::append_string_literal(out, text);
  return out;
}

}  // namespace

std::expected<bool, ProxyError> flatten_request_namespaces(json::value& body) {
  json::object* object = body.if_object();
  json::value* tools_value = object ? object->if_contains("tools") : nullptr;
  json::array* tools = tools_value ? tools_value->if_array() : nullptr;
  if (tools == nullptr) return false;
  bool any_namespace = false;
  for (const json::value& tool : *tools) any_namespace |= is_namespace_tool(tool);
  if (!any_namespace) return false;

  std::set<std::string, std::less<>> top_level;
  for (const json::value& tool : *tools) {
    const json::object* t = tool.if_object();
    const json::string* type = t ? text_member(*t, "type") : nullptr;
    const json::string* name = t ? text_member(*t, "name") : nullptr;
    if (type != nullptr && (*type == "function" || *type == "custom") && name != nullptr && !trimmed(*name).empty()) {
      top_level.emplace(trimmed(*name));
    }
  }

  NamespaceRestoreMap registered;
  for (const json::value& tool : *tools) {
    if (!is_namespace_tool(tool)) continue;
    const json::object& t = tool.get_object();
    const json::string* ns_name = text_member(t, "name");
    if (ns_name == nullptr || trimmed(*ns_name).empty()) continue;
    const json::array* children = children_of(t);
    if (children == nullptr) continue;
    const std::string_view ns = trimmed(*ns_name);
    for (const json::value& child : *children) {
      const auto child_name = flattened_child_name(child);
      if (!child_name) continue;
      std::string flat = flatten_namespace_tool_name(ns, *child_name);
      if (top_level.contains(flat)) {
        return std::unexpected(ProxyError::transform(fmt::format(
            "namespace tool {}/{} flattens to {} which collides with a top-level tool of the same name; rename one of "
            "them",
            json_quoted(ns), json_quoted(*child_name), json_quoted(flat))));
      }
      if (auto it = registered.find(flat); it != registered.end()) {
        if (it->second.namespace_name != ns || it->second.name != *child_name) {
          return std::unexpected(ProxyError::transform(
              fmt::format("namespace tools {}/{} and {}/{} both flatten to {}; rename one of them",
                          json_quoted(it->second.namespace_name), json_quoted(it->second.name), json_quoted(ns), json_quoted(*child_name),
                          json_quoted(flat))));
        }
        continue;
      }
      registered.emplace(std::move(flat), NamespacedToolName{std::string(ns), std::string(*child_name)});
    }
  }

  json::array flattened;
  flattened.reserve(tools->size());
  std::set<std::string, std::less<>> added;
  for (json::value& tool : *tools) {
    if (!is_namespace_tool(tool)) {
      flattened.push_back(std::move(tool));
      continue;
    }
    const json::object& t = tool.get_object();
    const json::string* ns_name = text_member(t, "name");
    const json::array* children = children_of(t);
    if (ns_name == nullptr || children == nullptr) continue;
    const std::string_view ns = trimmed(*ns_name);
    for (const json::value& child : *children) {
      const auto child_name = flattened_child_name(child);
      if (!child_name) continue;
      std::string flat = flatten_namespace_tool_name(ns, *child_name);
      if (!added.insert(flat).second) continue;
      json::value copy = child;
      copy.as_object()["name"] = flat;
      flattened.push_back(std::move(copy));
    }
  }
  *tools_value = std::move(flattened);

  if (json::value* input = object->if_contains("input")) rewrite_namespace_qualified_calls(*input, registered);
  if (json::value* choice = object->if_contains("tool_choice")) {
    const json::object* c = choice->if_object();
    const json::string* type = c ? text_member(*c, "type") : nullptr;
    if (type != nullptr && *type == "namespace") {
      *choice = "auto";
    } else {
      rewrite_namespace_qualified_call(*choice, registered);
    }
  }
  return true;
}

NamespaceRestoreMap namespace_restore_map(const json::value& body) {
  NamespaceRestoreMap map;
  const json::object* object = body.if_object();
  const json::value* tools_value = object ? object->if_contains("tools") : nullptr;
  const json::array* tools = tools_value ? tools_value->if_array() : nullptr;
  if (tools == nullptr) return map;
  for (const json::value& tool : *tools) {
    if (!is_namespace_tool(tool)) continue;
    const json::object& t = tool.get_object();
    const json::string* ns_name = text_member(t, "name");
    const json::array* children = children_of(t);
    if (ns_name == nullptr || trimmed(*ns_name).empty() || children == nullptr) continue;
    const std::string_view ns = trimmed(*ns_name);
    for (const json::value& child : *children) {
      if (const auto child_name = flattened_child_name(child)) {
        map.try_emplace(flatten_namespace_tool_name(ns, *child_name),
                        NamespacedToolName{std::string(ns), std::string(*child_name)});
      }
    }
  }
  return map;
}

bool restore_value(json::value& value, const NamespaceRestoreMap& map) {
  if (json::array* array = value.if_array()) {
    bool changed = false;
    for (json::value& element : *array) changed |= restore_value(element, map);
    return changed;
  }
  json::object* object = value.if_object();
  if (object == nullptr) return false;
  bool changed = false;
  const json::string* type = text_member(*object, "type");
  const json::string* name = text_member(*object, "name");
  if (type != nullptr && *type == "function_call" && name != nullptr) {
    if (auto it = map.find(std::string_view(*name)); it != map.end()) {
      (*object)["name"] = it->second.name;
      (*object)["namespace"] = it->second.namespace_name;
      changed = true;
    }
  }
  for (auto& member : *object) changed |= restore_value(member.value(), map);
  return changed;
}

void rewrite_namespace_qualified_calls(json::value& value, const NamespaceRestoreMap& map) {
  if (json::array* array = value.if_array()) {
    for (json::value& element : *array) rewrite_namespace_qualified_calls(element, map);
    return;
  }
  json::object* object = value.if_object();
  if (object == nullptr) return;
  const json::string* type = text_member(*object, "type");
  if (type != nullptr && *type == "function_call") {
    rewrite_namespace_qualified_call(value, map);
    return;
  }
  for (auto& member : *object) rewrite_namespace_qualified_calls(member.value(), map);
}

void rewrite_namespace_qualified_call(json::value& value, const NamespaceRestoreMap& map) {
  json::object* object = value.if_object();
  if (object == nullptr) return;
  const json::string* ns_text = text_member(*object, "namespace");
  const json::string* name_text = text_member(*object, "name");
  const std::string_view ns = ns_text ? trimmed(*ns_text) : std::string_view();
  const std::string_view name = name_text ? trimmed(*name_text) : std::string_view();
  if (ns.empty() || name.empty()) return;
  std::string flat = flatten_namespace_tool_name(ns, name);
  auto it = map.find(std::string_view(flat));
  if (it == map.end() || it->second.namespace_name != ns || it->second.name != name) return;
  (*object)["name"] = std::move(flat);
  object->erase("namespace");
}

}  // namespace vevodaz::proxy::providers::transform_codex_responses_namespace
