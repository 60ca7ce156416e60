// The body filter: strips private parameters (object members whose names begin with "_") from a
// JSON request body before it goes upstream, at every depth, while leaving alone what the client
// chose itself: property names inside JSON Schema definitions, the input of tool calls and the
// arguments of named function calls.
//
//   body = body_filter::filter_private_params_with_whitelist(std::move(body), {});
//
// Member order is kept. Never fails.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::body_filter {

enum class FilterMode {
  Normal,     // private members are removed
  KeepNames,  // member names are the client's (schema properties): kept, their values filtered
  Untouched,  // passed on exactly as sent
};

// Filters `body` and returns it. Names in `whitelist` are never removed. The removed names are
// logged at debug level ("[BodyFilter] 过滤私有参数: [...]"), collected only while debug logging is on.
boost::json::value filter_private_params_with_whitelist(boost::json::value body, const std::vector<std::string>& whitelist);

// The recursive step. `removed`, when given, receives the removed names in order.
void filter_recursive_with_whitelist(boost::json::value& value, FilterMode mode, std::vector<std::string>* removed,
                                     const std::set<std::string, std::less<>>& whitelist);

}  // namespace vevodaz::proxy::body_filter
