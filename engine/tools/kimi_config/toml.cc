/*
 * Converts between TOML document items and JSON values by walking the tree recursively in either
 * direction. Reading cannot fail: toml_to_json and to_json call each other for nested tables.
 * Writing can fail, so to_item carries the path of the current value along and the first error
 * ends the whole conversion with that path in its message. The depth passed down decides which
 * objects become header tables and which are written inline.
 */
#include "engine/tools/kimi_config/toml.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vevodaz::kimi_config {
namespace {

namespace json = boost::json;
using formats::tomldoc::Item;

json::value to_json(const Item& item) {
  switch (item.type()) {
    case Item::Type::kString: return json::value(*item.as_string());
    case Item::Type::kInteger: return json::value(*item.as_integer());
    case Item::Type::kFloat: return json::value(*item.as_float());
    case Item::Type::kBoolean: return json::value(*item.as_bool());
    // JSON has no date type, so the text stands in. Converted back, it becomes a TOML string,
    // because to_item sees only a string.
    case Item::Type::kOffsetDateTime:
    case Item::Type::kLocalDateTime:
    case Item::Type::kLocalDate:
    case Item::Type::kLocalTime: return json::value(item.datetime_text());
    case Item::Type::kArray:
    case Item::Type::kArrayOfTables: {
      json::array out;
      for (const Item& e : item.elements()) out.push_back(to_json(e));
      return out;
    }
    case Item::Type::kInlineTable:
    case Item::Type::kTable: return toml_to_json(item);
    case Item::Type::kNone: break;
  }
  // An item without a value becomes JSON null, which to_item would refuse on the way back.
  return nullptr;
}

// `depth` 0 is the root; tables at depth 1 and 2 get headers, deeper ones are inline.
std::expected<Item, std::string> to_item(const json::value& value, int depth, const std::string& where) {
  switch (value.kind()) {
    case json::kind::null: return std::unexpected(fmt::format("TOML cannot hold a null value at {}", where));
    case json::kind::bool_: return Item::boolean(value.get_bool());
    case json::kind::int64: return Item::integer(value.get_int64());
    case json::kind::uint64:
      // The range is checked before the cast, since a larger value would turn negative:
      // 9223372036854775808 is refused rather than written as a negative number.
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(fmt::format("integer out of range at {}", where));
      }
      return Item::integer(static_cast<std::int64_t>(value.get_uint64()));
    case json::kind::double_: return Item::floating(value.get_double());
    case json::kind::string: return Item::string(std::string(value.get_string()));
    case json::kind::array: {
      std::vector<Item> elements;
      for (std::size_t i = 0; i < value.get_array().size(); ++i) {
        // Any depth above 2 would do; it forces objects inside an array to be inline tables. The
        // index goes into the path, so a null in {"a":{"b":[1,null]}} is reported at a.b[1].
        auto e = to_item(value.get_array()[i], 99, fmt::format("{}[{}]", where, i));
        if (!e) return std::unexpected(std::move(e).error());
        elements.push_back(std::move(*e));
      }
      return Item::array(std::move(elements));
    }
    case json::kind::object: {
      // In providers.gw.env the depths are 1, 2 and 3, so the first two become tables with headers
      // and env is written as env = { A = "b" }.
      Item table = depth <= 2 ? Item::table() : Item::inline_table();
      for (const auto& member : value.get_object()) {
        const std::string key(member.key());
        auto child = to_item(member.value(), depth + 1, where.empty() ? key : where + "." + key);
        if (!child) return std::unexpected(std::move(child).error());
        table.set(key, std::move(*child));
      }
      return table;
    }
  }
  return std::unexpected(fmt::format("unsupported value at {}", where));
}

}  // namespace

json::object toml_to_json(const Item& root) {
  json::object out;
  // Members are inserted in the order of keys(), and a JSON object keeps insertion order, so the
  // file's order carries over.
  for (std::size_t i = 0; i < root.keys().size(); ++i) out[root.keys()[i]] = to_json(*root.get(root.keys()[i]));
  return out;
}

std::expected<Item, std::string> json_to_toml(const json::object& root) {
  Item table = Item::table();
  for (const auto& member : root) {
    const std::string key(member.key());
    // The root table is built here, so its members start at depth 1 with their bare key as the
    // path.
    auto child = to_item(member.value(), 1, key);
    if (!child) return std::unexpected(std::move(child).error());
    table.set(key, std::move(*child));
  }
  return table;
}

}  // namespace vevodaz::kimi_config
