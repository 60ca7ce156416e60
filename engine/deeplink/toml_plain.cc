/*
 * Copies parsed TOML items while clearing the written form level by level, and reads trimmed
 * strings from them.
 */
#include "engine/deeplink/toml_plain.h"

#include "engine/core/unicode_text.h"

namespace vevodaz::deeplink {

using formats::tomldoc::Item;

Item plain_copy(const Item& item) {
  if (item.is_array_of_tables()) return item;
  Item out = item;
  out.set_repr(std::nullopt);
  if (out.is_array()) {
    for (auto& element : out.elements()) element = plain_copy(element);
  } else if (out.is_table_like()) {
    // Keys come from the source item, not from the copy whose members are being replaced. Each
    // child is stripped by the same function, so nested tables are covered.
    for (const auto& key : item.keys()) *out.get_mut(key) = plain_copy(*item.get(key));
  }
  return out;
}

Item plain_entry(const Item& item) {
  Item out = plain_copy(item);
  if (out.is_table()) out.set_origin(Item::Origin::kExplicit);
  return out;
}

std::optional<std::string> trimmed_string(const Item* item) {
  const std::string* s = item ? item->as_string() : nullptr;
  if (!s) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace vevodaz::deeplink
