// The application/x-www-form-urlencoded reader of the URL standard, as a name-to-value map.
//
//   auto params = decode_form_urlencoded("resource=provider&name=My+Relay&name=b%zz");
//   params.at("name");   // "b%zz": the last duplicate wins, a bad escape is kept
//
// Pairs are separated by "&" (empty pieces skipped), name and value split at the first "=" (a
// piece without one has the empty value), "+" decodes to a space, "%XX" to its byte, and the
// bytes are read as UTF-8 with every ill-formed sequence replaced by one U+FFFD (maximal
// subparts). Names are case-sensitive. Never fails.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vevodaz::formats::url {

using FormParams = std::map<std::string, std::string, std::less<>>;

FormParams decode_form_urlencoded(std::string_view input);

}  // namespace vevodaz::formats::url
