#include "engine/proxy/codex_chat/moonshot_schema.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat_moonshot_schema {
namespace {

namespace bj = boost::json;

constexpr std::array<std::string_view, 6> kSchemaMaps = {"$defs",           "definitions",      "properties",
                                                         "patternProperties", "dependentSchemas", "dependencies"};
constexpr std::array<std::string_view, 4> kSchemaLists = {"allOf", "anyOf", "oneOf", "prefixItems"};
// One schema, or an array of schemas.
constexpr std::array<std::string_view, 12> kSingleSchemas = {
    "items",     "additionalItems",       "contains",      "propertyNames", "additionalProperties", "unevaluatedItems",
    "unevaluatedProperties", "contentSchema", "not", "if", "then", "else"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::size_t wrap_each(bj::array& schemas) {
  std::size_t changed = 0;
  for (bj::value& schema : schemas) changed += wrap_ref_siblings(schema);
  return changed;
}

}  // namespace

std::size_t wrap_ref_siblings_in_chat_tools(bj::value& body) {
  bj::object* fields = body.if_object();
  bj::value* tools = fields != nullptr ? fields->if_contains("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return 0;
  std::size_t changed_tools = 0;
  for (bj::value& tool : tools->get_array()) {
    bj::object* tool_fields = tool.if_object();
    bj::value* function = tool_fields != nullptr ? tool_fields->if_contains("function") : nullptr;
    bj::value* parameters = function != nullptr && function->is_object()
                                ? function->get_object().if_contains("parameters")
                                : nullptr;
    if (parameters != nullptr && wrap_ref_siblings(*parameters) > 0) ++changed_tools;
  }
  return changed_tools;
}

std::size_t wrap_ref_siblings(bj::value& schema) {
  bj::object* fields = schema.if_object();
  if (fields == nullptr) return 0;
  std::size_t changed = 0;
  if (const bj::value* ref = fields->if_contains("$ref"); fields->size() >= 2 && ref != nullptr && ref->is_string()) {
    bj::object wrapped{{"$ref", ref->get_string()}};
    fields->erase("$ref");  // the last member moves into the gap
    if (bj::value* all_of = fields->if_contains("allOf"); all_of != nullptr && all_of->is_array()) {
      all_of->get_array().emplace_back(std::move(wrapped));
    } else {
      bj::array single;
      single.emplace_back(std::move(wrapped));
      (*fields)["allOf"] = std::move(single);
    }
    changed = 1;
  }
  for (bj::key_value_pair& member : *fields) {
    const std::string_view key = member.key();
    bj::value& value = member.value();
    if (one_of(kSchemaMaps, key)) {
      if (bj::object* map = value.if_object()) {
        for (bj::key_value_pair& entry : *map) changed += wrap_ref_siblings(entry.value());
      }
    } else if (one_of(kSchemaLists, key)) {
      if (bj::array* list = value.if_array()) changed += wrap_each(*list);
    } else if (one_of(kSingleSchemas, key)) {
      if (bj::array* list = value.if_array()) {
        changed += wrap_each(*list);
      } else {
        changed += wrap_ref_siblings(value);
      }
    }
  }
  return changed;
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat_moonshot_schema
