// Helpers shared by the import-link tests.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"

namespace vevodaz::deeplink::testing {

// Standard padded Base64, as a link's config parameter carries it.
inline std::string b64(std::string_view text) {
  return formats::text::base64_encode(text, formats::text::Base64Alphabet::kStandard, true);
}

// The same, escaped for a query ("+" and "/" and "=" percent-encoded).
inline std::string b64_param(std::string_view text) {
  std::string out;
  for (char c : b64(text)) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

// Compact JSON text: member order exact.
inline std::string json_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// "ok" for success, else the error's display text.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace vevodaz::deeplink::testing
