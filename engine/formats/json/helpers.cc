#include "engine/formats/json/helpers.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <vector>

namespace vevodaz::formats::json {

bool equal(const boost::json::value& a, const boost::json::value& b) { return a == b; }

boost::json::value sort_keys(const boost::json::value& v) {
  if (const auto* obj = v.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(obj->size());
    for (const auto& kv : *obj) members.push_back(&kv);
    // std::string_view compares bytes as unsigned char: "B" < "a" < "aa" < "b".
    std::sort(members.begin(), members.end(), [](const auto* x, const auto* y) {
      return std::string_view(x->key()) < std::string_view(y->key());
    });
    boost::json::object out(obj->storage());
    out.reserve(members.size());
    for (const auto* kv : members) out.emplace(kv->key(), sort_keys(kv->value()));
    return out;
  }
  if (const auto* arr = v.if_array()) {
    boost::json::array out(arr->storage());
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(sort_keys(e));
    return out;
  }
  return v;
}

bool swap_erase(boost::json::object& obj, std::string_view key) {
  return obj.erase(key) != 0;
}

bool stable_erase(boost::json::object& obj, std::string_view key) {
  return obj.stable_erase(key) != 0;
}

std::string_view kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int64";
    case boost::json::kind::uint64: return "uint64";
    case boost::json::kind::double_: return "double";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "null";
}

std::string_view json_type_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "null";
}

}  // namespace vevodaz::formats::json
