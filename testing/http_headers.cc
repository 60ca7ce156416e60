/*
 * Finds a header by a linear scan that stops at the first match, so later duplicates of a name are
 * not seen.
 */
#include "testing/http_headers.h"

#include <boost/beast/core/string.hpp>

namespace vevodaz::testing {

bool same_header_name(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (same_header_name(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace vevodaz::testing
