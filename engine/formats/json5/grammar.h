// The one JSON5 grammar behind both the plain reader and the layout-keeping tree, so the two can
// never disagree about what a text means. Internal to this module.
//
//   auto r = parse_json5(text, {.build_tree = true, .build_value = true});
//   r->tree;   // for editing
//   r->value;  // for reading
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string_view>

#include "engine/formats/json5/round_trip.h"

namespace vevodaz::formats::json5 {

// Containers nest at most this deep (the outermost counts as the first), as in the strict reader.
inline constexpr int kMaxDepth = 127;

struct GrammarOptions {
  bool build_tree = false;
  bool build_value = false;
  // When false, a NaN or Infinity value fails with kNonFiniteMessage at its position.
  bool allow_non_finite = true;
  // Where the value's containers and strings are allocated (a monotonic resource for a value
  // that is read once and dropped).
  boost::json::storage_ptr storage = {};
};

inline constexpr std::string_view kNonFiniteMessage = "NaN and Infinity are not supported";

struct GrammarResult {
  RtText tree;               // filled when build_tree
  boost::json::value value;  // filled when build_value
};

[[nodiscard]] std::expected<GrammarResult, TreeError> parse_json5(std::string_view text,
                                                                  const GrammarOptions& options);

}  // namespace vevodaz::formats::json5
