/*
 * Converts between TOML text and JSON values by walking the toml++ or Boost.JSON tree recursively.
 * Both walks carry the path of the current value, and the first one without a counterpart stops
 * the walk with a message naming that path. The two public functions add the text side, parsing
 * before one walk and formatting after the other, and turn exceptions thrown there into error
 * results.
 */
#include "engine/deeplink/toml_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

namespace vevodaz::deeplink {
namespace {

namespace json = boost::json;

// Keys are joined unquoted, so a key "a.b" reads the same as "b" inside "a". Paths serve only for
// messages and are never looked up.
std::string child_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string element_path(const std::string& parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

// An empty path means the document root, which has no key to quote.
std::string shown(const std::string& path) { return path.empty() ? std::string("the top level") : "'" + path + "'"; }

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Expects the root with an empty path. Kinds are tried in turn, as each as_ call gives null for
// another kind. A port in the second of several servers is reported as 'servers[1].port'.
std::expected<json::value, std::string> node_to_json(const toml::node& node, const std::string& path) {
  if (const auto* t = node.as_table()) {
    json::object obj;
    for (const auto& [key, child] : *t) {
      auto v = node_to_json(child, child_path(path, key.str()));
      if (!v) return v;
      obj.insert_or_assign(key.str(), std::move(*v));
    }
    return obj;
  }
  if (const auto* a = node.as_array()) {
    json::array arr;
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto v = node_to_json(*a->get(i), element_path(path, i));
      if (!v) return v;
      arr.push_back(std::move(*v));
    }
    return arr;
  }
  if (const auto* s = node.as_string()) return json::value(s->get());
  if (const auto* i = node.as_integer()) return json::value(i->get());
  if (const auto* f = node.as_floating_point()) {
    // TOML allows inf and nan as floats, so they can arrive from a valid document.
    if (!std::isfinite(f->get())) {
      return std::unexpected(fmt::format("{} is {}, which JSON cannot hold", shown(path), streamed(*f)));
    }
    return json::value(f->get());
  }
  if (const auto* b = node.as_boolean()) return json::value(b->get());
  // Dates and times become strings, so converting back gives a TOML string, not a date.
  if (const auto* d = node.as_date()) return json::value(streamed(*d));
  if (const auto* t = node.as_time()) return json::value(streamed(*t));
  if (const auto* dt = node.as_date_time()) return json::value(streamed(*dt));
  return std::unexpected(fmt::format("{} has no JSON form", shown(path)));
}

// Exactly one of into_array and into_table is set, and key matters only for the table. On failure,
// siblings handled earlier have already been placed, so the caller must discard the container.
std::expected<void, std::string> json_to_node(const json::value& v, const std::string& path, toml::array* into_array,
                                              toml::table* into_table, std::string_view key) {
  auto place = [&](auto&& node) {
    if (into_array) {
      into_array->push_back(std::forward<decltype(node)>(node));
    } else {
      into_table->insert_or_assign(key, std::forward<decltype(node)>(node));
    }
  };
  switch (v.kind()) {
    case json::kind::null:
      return std::unexpected(fmt::format("{} is null, which TOML cannot hold", shown(path)));
    case json::kind::bool_:
      place(v.get_bool());
      return {};
    case json::kind::int64:
      place(v.get_int64());
      return {};
    case json::kind::uint64:
      // 9223372036854775807 still fits and is cast; 9223372036854775808 is refused, since the cast
      // would make it negative.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(
            fmt::format("{} is {}, beyond TOML's 64-bit signed integers", shown(path), v.get_uint64()));
      }
      place(static_cast<std::int64_t>(v.get_uint64()));
      return {};
    case json::kind::double_:
      place(v.get_double());
      return {};
    case json::kind::string:
      place(std::string(v.get_string()));
      return {};
    case json::kind::array: {
      toml::array arr;
      const auto& a = v.get_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        auto r = json_to_node(a[i], element_path(path, i), &arr, nullptr, {});
        if (!r) return r;
      }
      // Placed only once complete, so a refused element never leaves a partial array in the
      // parent.
      place(std::move(arr));
      return {};
    }
    case json::kind::object: {
      toml::table table;
      for (const auto& member : v.get_object()) {
        const std::string_view k(member.key().data(), member.key().size());
        auto r = json_to_node(member.value(), child_path(path, k), nullptr, &table, k);
        if (!r) return r;
      }
      place(std::move(table));
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<json::value, TomlToJsonError> toml_text_to_json(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(TomlToJsonError{
        TomlToJsonError::Kind::kParse,
        fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column)});
  } catch (const std::exception& e) {
    // Other exceptions carry no source position, so only their text is passed on.
    return std::unexpected(TomlToJsonError{TomlToJsonError::Kind::kParse, e.what()});
  }
  auto converted = node_to_json(table, "");
  if (!converted) return std::unexpected(TomlToJsonError{TomlToJsonError::Kind::kConvert, converted.error()});
  return std::move(*converted);
}

std::expected<std::string, std::string> json_to_toml_text(const json::value& value) {
  // Also keeps null and scalars out, which have no key to be stored under.
  if (!value.is_object()) return std::unexpected(std::string("a TOML document must be a table"));
  toml::table root;
  for (const auto& member : value.get_object()) {
    const std::string_view k(member.key().data(), member.key().size());
    // Members go straight into the root, so paths start at the first key, without a leading dot.
    auto r = json_to_node(member.value(), std::string(k), nullptr, &root, k);
    if (!r) return std::unexpected(std::move(r).error());
  }
  try {
    std::ostringstream out;
    out << toml::toml_formatter(root);
    return out.str();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vevodaz::deeplink
