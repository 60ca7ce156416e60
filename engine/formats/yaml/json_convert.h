// Conversions between YAML values and boost::json values.
//
//   auto node = to_json(yaml_value);          // fails where JSON has no form for the value
//   Value back = from_json(boost::json::parse(R"({"a": [1, 2.5]})"));
//
// `to_json` maps scalars to scalars, sequences to arrays and mappings to objects in their order;
// a tagged value becomes a one-member object keyed by its tag ("!foo": value). A mapping key must
// be a string, an integer (written in decimal) or a boolean ("true", "false"). Refused: any other
// key (null, float, sequence, mapping, tagged), two keys that come out as the same text, and a
// float that is infinite or NaN.
//
// `from_json` never fails: objects become mappings with string keys in member order, integers
// stay integers and doubles floats (1 and 1.0 stay apart).
#pragma once

#include <boost/json/value.hpp>

#include "engine/formats/yaml/value.h"
#include "engine/formats/yaml/yaml_error.h"

namespace vevodaz::formats::yaml {

[[nodiscard]] YamlResult<boost::json::value> to_json(const Value& value);

Value from_json(const boost::json::value& value);

}  // namespace vevodaz::formats::yaml
