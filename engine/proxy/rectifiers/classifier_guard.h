// The classifier guard: recognises a Claude conversation stuck answering "the safety classifier is
// unavailable" tool results, so the forwarder can refuse it without spending an upstream call.
//
//   if (classifier_guard::classifier_retry_loop(body)) return refuse(...);
//
// Pure; never fails.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::classifier_guard {

namespace unavailable_classifier_result {
// Whether a tool-result text reports the auto-mode safety classifier as unavailable.
bool matches_error(std::string_view text);
}  // namespace unavailable_classifier_result

// True exactly when the request declares tools and its last three user turns (counted backwards
// over any assistant turns between them) consist only of error tool results whose text reports the
// unavailable classifier. Any other role, or any other block in such a turn, ends the check false.
bool classifier_retry_loop(const boost::json::value& body);

}  // namespace vevodaz::proxy::classifier_guard
