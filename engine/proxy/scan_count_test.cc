// The counting wrappers of the proxy's test program (scan_count_test_support.h): the link options in
// engine/proxy/CMakeLists.txt send each call of these functions from another file here. Each calls
// the real function, then charges the running meter with what the call looked at.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "engine/formats/json/json_error.h"
#include "engine/proxy/scan_count_test_support.h"

// The symbols' names are fixed by their labels: the namespace only keeps the C++ names apart from a
// neighbour's in a combined compile step.
namespace vevodaz::proxy::scan_count {

std::string_view real_trim_unicode_whitespace_start(std::string_view text) __asm__(
    "__real__ZN7vevodaz29trim_unicode_whitespace_startESt17basic_string_viewIcSt11char_traitsIcEE");
std::string_view counted_trim_unicode_whitespace_start(std::string_view text) __asm__(
    "__wrap__ZN7vevodaz29trim_unicode_whitespace_startESt17basic_string_viewIcSt11char_traitsIcEE");

std::string_view real_trim_unicode_whitespace(std::string_view text) __asm__(
    "__real__ZN7vevodaz23trim_unicode_whitespaceESt17basic_string_viewIcSt11char_traitsIcEE");
std::string_view counted_trim_unicode_whitespace(std::string_view text) __asm__(
    "__wrap__ZN7vevodaz23trim_unicode_whitespaceESt17basic_string_viewIcSt11char_traitsIcEE");

std::expected<boost::json::value, formats::json::JsonError> real_json_parse(
    std::string_view text, boost::json::storage_ptr storage) __asm__(
    "__real__ZN7vevodaz7formats4json5parseESt17basic_string_viewIcSt11char_traitsIcEEN5boost4json11storage_ptrE");
std::expected<boost::json::value, formats::json::JsonError> counted_json_parse(
    std::string_view text, boost::json::storage_ptr storage) __asm__(
    "__wrap__ZN7vevodaz7formats4json5parseESt17basic_string_viewIcSt11char_traitsIcEEN5boost4json11storage_ptrE");

std::string_view counted_trim_unicode_whitespace_start(std::string_view text) {
  Meter::Call call(Seam::kTrimStart);
  const std::string_view rest = real_trim_unicode_whitespace_start(text);
  // The white space, and the character that stopped the scan.
  call.charge(text.size() - rest.size() + (rest.empty() ? 0 : 1));
  return rest;
}

std::string_view counted_trim_unicode_whitespace(std::string_view text) {
  Meter::Call call(Seam::kTrim);
  const std::string_view kept = real_trim_unicode_whitespace(text);
  // The white space at both ends, and the characters that stopped the scans.
  call.charge(text.size() - kept.size() + std::min<std::size_t>(kept.size(), 2));
  return kept;
}

std::expected<boost::json::value, formats::json::JsonError> counted_json_parse(
    std::string_view text, boost::json::storage_ptr storage) {
  Meter::Call call(Seam::kParse);
  auto parsed = real_json_parse(text, std::move(storage));
  call.charge(text.size());
  return parsed;
}

}  // namespace vevodaz::proxy::scan_count
