// Header lists of the loopback fakes' requests: (name, value) pairs kept as received, in order, and
// looked up by name with ASCII case ignored, as HTTP names compare.
//
//   const HttpHeaders headers{{"Content-Type", "application/json"}};
//   find_header(headers, "content-type");   // "application/json"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vevodaz::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether two header names are the same name: equal but for ASCII case.
bool same_header_name(std::string_view a, std::string_view b);

// The value of the first header called `name`; none when there is none.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

}  // namespace vevodaz::testing
