/*
 * Converts a tree of YAML values to boost::json and back by recursion over the kind of each node.
 * On the way to JSON, the first value with no JSON form ends the walk: its error is handed up
 * unchanged through the enclosing calls, and the partly built containers are dropped. The way back
 * has no error path. The two are not exact inverses: a tagged value turns into a one-member object
 * and returns as a mapping, and an integer or boolean key returns as a string.
 */
#include "engine/formats/yaml/json_convert.h"

#include <cmath>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/formats/json/helpers.h"

namespace vevodaz::formats::yaml {
namespace {

// Writes the JSON member name for a scalar key and returns true, or returns false with `out`
// untouched when the kind has none. Different keys can give one text, the integer 1 and the string
// "1" for example, so the caller has to check for collisions.
bool key_text(const Value& key, std::string& out) {
  switch (key.kind()) {
    case Value::Kind::kString: out = *key.as_string(); return true;
    case Value::Kind::kBool: out = *key.as_bool() ? "true" : "false"; return true;
    case Value::Kind::kInt:
      if (auto i = key.as_i64()) out = fmt::format("{}", *i);
      else out = fmt::format("{}", *key.as_u64());
      return true;
    default: return false;
  }
}

}  // namespace

YamlResult<boost::json::value> to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return boost::json::value(nullptr);
    case Value::Kind::kBool: return boost::json::value(*value.as_bool());
    case Value::Kind::kInt:
      // The signed form is tried first; an integer above the int64 range, such as
      // 18446744073709551615, is carried as uint64 instead.
      if (auto i = value.as_i64()) return boost::json::value(*i);
      return boost::json::value(*value.as_u64());
    case Value::Kind::kDouble: {
      double d = *value.as_double();
      if (!std::isfinite(d)) return std::unexpected(YamlError{"a non-finite float has no JSON form"});
      return boost::json::value(d);
    }
    case Value::Kind::kString: return boost::json::value(*value.as_string());
    case Value::Kind::kSequence: {
      boost::json::array out;
      out.reserve(value.as_sequence()->size());
      for (const Value& item : *value.as_sequence()) {
        auto converted = to_json(item);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return boost::json::value(std::move(out));
    }
    case Value::Kind::kMapping: {
      boost::json::object out;
      out.reserve(value.as_mapping()->size());
      for (const auto& [key, item] : *value.as_mapping()) {
        std::string text;
        if (!key_text(key, text)) {
          return std::unexpected(YamlError{fmt::format("a mapping key of kind {} has no JSON form", key.kind_name())});
        }
        // `emplace` leaves an existing member alone, so without this check the second of the keys
        // 1 and "1" would vanish silently.
        if (out.contains(text)) {
          return std::unexpected(YamlError{"two mapping keys have the same JSON form " + json::debug_quote(text)});
        }
        auto converted = to_json(item);
        if (!converted) return converted;
        out.emplace(text, std::move(*converted));
      }
      return boost::json::value(std::move(out));
    }
    case Value::Kind::kTagged: {
      const Tagged& t = *value.as_tagged();
      auto converted = to_json(t.value());
      if (!converted) return converted;
      boost::json::object out;
      out.emplace(t.tag(), std::move(*converted));
      return boost::json::value(std::move(out));
    }
  }
  return boost::json::value(nullptr);
}

Value from_json(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(value.get_bool());
    case boost::json::kind::int64: return Value(value.get_int64());
    case boost::json::kind::uint64: return Value(value.get_uint64());
    case boost::json::kind::double_: return Value(value.get_double());
    case boost::json::kind::string: return Value(std::string_view(value.get_string()));
    case boost::json::kind::array: {
      Sequence out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(from_json(item));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Mapping out;
      out.entries().reserve(value.get_object().size());
      // Member names in a JSON object are already unique, so entries are appended without a search
      // for repeats.
      for (const auto& kv : value.get_object()) out.append(Value(std::string_view(kv.key())), from_json(kv.value()));
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace vevodaz::formats::yaml
