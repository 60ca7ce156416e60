// Small operations on boost::json values that the engine needs in many places.
//
//   if (!equal(a, b)) ...;                        // member order ignored, 1 and 1.0 differ
//   auto sorted = sort_keys(doc);                  // byte-wise key order, recursive
//   swap_erase(obj, "vendor");                     // last member moves into the gap
//   stable_erase(obj, "vendor");                   // the others keep their order
//   kind_name(v);                                  // "object", "string", ...
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::formats::json {

// JSON equality: same kind and same content; objects compare without regard to member order;
// an integer and a double never compare equal (1 vs 1.0), while int64 and uint64 holding the same
// number do (as boost's operator==).
bool equal(const boost::json::value& a, const boost::json::value& b);

// A copy of `v` whose objects have their keys in ascending byte-wise order ("B" < "a" < "aa" < "b"),
// recursively; arrays keep their element order.
boost::json::value sort_keys(const boost::json::value& v);

// Removes `key` from `obj`, moving the last member into its place. False when `key` is absent.
bool swap_erase(boost::json::object& obj, std::string_view key);

// Removes `key` from `obj`; the remaining members keep their order. False when `key` is absent.
bool stable_erase(boost::json::object& obj, std::string_view key);

// "null", "bool", "int64", "uint64", "double", "string", "array" or "object".
std::string_view kind_name(const boost::json::value& v);

// The value's kind as a JSON document would call it: "null", "boolean", "number", "string",
// "array" or "object".
std::string_view json_type_name(const boost::json::value& v);

// A text as a debug listing shows it: in double quotes, with the quote, the backslash, tab, CR, LF
// and NUL escaped ("\\t", "\\0", ...) and every other control character (C0, DEL, C1) written as
// "\\u{hex}"; everything else stays as it is. Error texts quote what they met this way.
std::string debug_quote(std::string_view s);

// Texts as a debug listing shows a list of them: ["a", "b\\"c"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace vevodaz::formats::json
