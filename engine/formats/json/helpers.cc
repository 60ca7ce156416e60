/*
 * Compares, sorts, trims down and names JSON values, and quotes text for error messages. Quoting a
 * list goes through the single-text quoting, which walks the input one code point at a time, so
 * escapes are chosen per character and other characters are copied byte for byte. No state is
 * shared, and only the two erase functions change their argument.
 */
#include "engine/formats/json/helpers.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <vector>

#include <fmt/format.h>

namespace vevodaz::formats::json {

namespace {

// Decodes one UTF-8 sequence at s[i] and advances i; a malformed sequence yields some value but
// never reads past the end.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and break
  // the range checks. The caller must pass i < s.size().
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80 || i + 1 >= s.size()) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C2 85 that gives 2, and (2 << 6) | 5 is 0x85.
  std::uint32_t cp = c & (0x3F >> (len - 1));
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len) && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // Advances by the bytes actually read, which is fewer than `len` when the text ends early.
  i += k;
  return cp;
}

}  // namespace

bool equal(const boost::json::value& a, const boost::json::value& b) { return a == b; }

boost::json::value sort_keys(const boost::json::value& v) {
  if (const auto* obj = v.if_object()) {
    // Sorting pointers avoids copying whole values; they stay valid because `v` is not changed.
    // Keys are unique within an object, so no ties arise.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(obj->size());
    for (const auto& kv : *obj) members.push_back(&kv);
    // std::string_view compares bytes as unsigned char: "B" < "a" < "aa" < "b".
    std::sort(members.begin(), members.end(), [](const auto* x, const auto* y) {
      return std::string_view(x->key()) < std::string_view(y->key());
    });
    // The copy uses the source's memory resource. Members are added in sorted order, and the
    // object keeps that insertion order.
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
  // Closing the gap shifts the later members, so this costs more than swap_erase on large objects.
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
    // The three numeric kinds share one name, since a JSON document does not tell them apart.
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "null";
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // Remembers where the character began, so that its original bytes can be copied instead of
    // being encoded again.
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives [].
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace vevodaz::formats::json
